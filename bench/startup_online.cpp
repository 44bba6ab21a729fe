// Start-up to an idle window, with the web service answering, refusing
// connections, and accepting but never answering, against the same start-up
// with no service to ask (the address names no protocol the client speaks,
// so it fails before any network I/O). Rounds alternate between the cases;
// medians.
//
//   tests/support/with_xvfb.sh build/bench/startup_online [ROUNDS]

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/video_encoder_app.h"
#include "bench/bench_support.h"
#include "tests/support/https_test_server.h"
#include "tk/tk_bridge.h"

namespace qev::bench {
namespace {

double start_once(const fs::path& app_dir) {
  const auto start = Clock::now();
  auto tk = std::make_unique<TkBridge>();
  auto app = std::make_unique<VideoEncoderApp>(*tk, app_dir.string());
  tk->eval("update");  // shown and drawn, nothing left to do: idle
  const double took = ms_since(start);
  app.reset();
  tk.reset();
  return took;
}

}  // namespace
}  // namespace qev::bench

int main(int argc, char** argv) {
  using namespace qev::bench;
  using qev::test::HttpsTestServer;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;

  std::string pattern = (fs::temp_directory_path() / "qev-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "home");
  fs::create_symlink("/usr/bin/ffprobe", dir / "app/ffprobe");
  fs::create_symlink("/usr/bin/ffmpeg", dir / "app/ffmpeg");
  setenv("HOME", (dir / "home").c_str(), 1);
  unsetenv("DO_NOT_TRACK");

  HttpsTestServer answering;
  answering.answer("/latest/linux/current_version.txt", HttpsTestServer::reply(200, "9.9.9\n"));
  answering.answer("/api/log_usage.php", HttpsTestServer::reply(200, "ok"));
  HttpsTestServer silent(HttpsTestServer::Mode::Silent);
  setenv("QEV_CA_BUNDLE", answering.ca_bundle().c_str(), 1);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no service (baseline)", "none:"},
      {"service answering", answering.base_url()},
      {"service refusing connections", qev::test::refused_https_url()},
      {"service never answering", silent.base_url()},
  };
  std::map<std::string, std::vector<double>> times;
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [name, url] : cases) {
      setenv("QEV_SERVICE_BASE_URL", url.c_str(), 1);
      times[name].push_back(start_once(dir / "app"));
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double baseline = median(times[cases[0].first]);
  std::cout << fmt::format("start-up to an idle window, median of {} rounds\n", rounds);
  for (const auto& [name, url] : cases) {
    const double m = median(times[name]);
    std::cout << fmt::format("  {:30} {:8.1f} ms  x{:.2f}  (+{:.0f} ms)\n", name, m, m / baseline, m - baseline);
  }
  // The silent service costs the version check's one 2 s wait (no usage
  // record follows an offline check); what the start-up adds beyond it:
  std::cout << fmt::format("  never answering, beyond the baseline and the 2 s wait: {:+.0f} ms\n",
                           median(times[cases[3].first]) - baseline - 2000.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
