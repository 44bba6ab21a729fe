// The updater's window against a service that replays the genuine signed
// version text and serves 800 MB as the archive, with the limits a release
// build has.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/https_test_server.h"
#include "tests/updater/updater_window_fixture.h"
#include "updater/update_flow.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::HttpsTestServer;
using test::UpdaterWindowFlowTest;
using Box = UpdaterWindowFlowTest::Box;

std::uint64_t used_bytes(const fs::path& disk) {
  struct statvfs info {};
  if (statvfs(disk.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
}

TEST_F(UpdaterWindowFlowTest, An800MbArchiveIsRefusedAt512MibAndNothingIsWrittenBeyondIt) {
  // A disk with room for 512 MiB and a little: writing on past the limit
  // would end in "No space left on device", not in the refusal.
  fs::create_directories(portable());
  if (mount("tmpfs", portable().c_str(), "tmpfs", 0, "size=520m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
  }
  mounted_.push_back(portable());
  put_old_portable();
  serve_signed("/latest/linux/current_version.txt", "2.0");
  const std::vector<std::string> before = entries(portable());
  const std::uint64_t used_before = used_bytes(portable());
  UpdaterEnvironment env = portable_environment();
  env.limits = DownloadLimits{};  // a release build's
  const std::uint64_t served = std::uint64_t{800} * 1000 * 1000;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked, without a length" : "announced");
    HttpsTestServer::Response huge = HttpsTestServer::generated(served, chunked);
    huge.chunk_size = std::size_t{256} * 1024;
    server_.answer(kZipPath, huge);
    EXPECT_EQ(run_flow(env), std::vector<Box>{Box("Download Error", "Failed to download the update.")});
    EXPECT_EQ(status(), "Download failed: The download is larger than 512 MiB, more than any release of this program");
    EXPECT_TRUE(window_exists());
    EXPECT_EQ(entries(portable()), before);
    EXPECT_EQ(used_bytes(portable()), used_before) << "the partial download is gone";
  }
}

}  // namespace
}  // namespace qev
