// The updater's resident peak while it downloads a release archive and
// checks its signature, and while it refuses an archive of 800 MB, each in a
// process of its own against the loopback service: the download goes to the
// disk as it arrives and the check maps the file. The peak of a verified
// download counts the mapping's pages, file pages the kernel may drop at any
// time; a refused one stays at the program's own size.
//
//   build/bench/updater_download_memory [MEGABYTES]   (the archive's size, 200 by default)

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "net/https_client.h"
#include "net/release_signature.h"
#include "tests/support/https_test_server.h"
#include "tests/support/in_child.h"
#include "tests/support/release_signing.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qev::test::HttpsTestServer;

// The process's resident peak, in kB, as the kernel counts it.
std::string resident_peak() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return line.substr(6);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const std::uint64_t size = megabytes * 1000 * 1000;
  HttpsTestServer server;
  const qev::test::ReleaseKeyPair key = qev::test::make_release_key_pair();
  {
    // Signed once, as the release script does; the bytes are the server's own 'x's.
    const std::string archive(size, 'x');
    server.answer("/release.zip.sig", HttpsTestServer::reply(200, qev::test::sign_release(key.private_pem, archive)));
  }
  HttpsTestServer::Response release = HttpsTestServer::generated(size, false);
  release.chunk_size = std::size_t{256} * 1024;
  server.answer("/release.zip", release);
  server.answer("/huge.zip", HttpsTestServer::generated(std::uint64_t{800} * 1000 * 1000, true));
  const qev::ServiceSettings service{server.base_url(), server.ca_bundle()};
  const qev::test::TempDir dir;
  const std::string destination = (dir / "QEVEncoderPortable_Update.zip").string();

  const auto measure = [&](const std::string& path) {
    return qev::test::run_in_child(
        [] { return true; },
        [&] {
          const qev::Expected<qev::HttpResponse> signature =
              qev::safe_urlopen(service, server.base_url() + path + ".sig");
          const qev::DownloadCheck check = [&](const std::string& whole) -> qev::Expected<void> {
            if (!signature) return qev::failure(signature.error());
            return qev::verify_release_signature_of_file(key.public_pem, whole, signature->body);
          };
          const qev::Expected<void> done =
              qev::download_file(service, server.base_url() + path, destination, {}, {}, check);
          return fmt::format("{}: {}; resident peak{}", path, done ? "downloaded and verified" : done.error(),
                             resident_peak());
        });
  };
  std::cout << fmt::format("archive of {} MB\n", megabytes);
  for (const char* path : {"/release.zip", "/huge.zip"}) std::cout << measure(path).value_or("the child died") << '\n';
  return 0;
}
