// Compiled into every test program: before any test runs, the process gets a
// configuration folder of its own ($XDG_CONFIG_HOME), removed when it ends.
// ctest runs each case in a process of its own, many at once, so no case
// sees a queue another one saved, and none writes into the user's
// ~/.config. Programs a test starts inherit the folder, so a program killed
// and started again by one test finds what it saved.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

class PrivateConfigHome {
 public:
  PrivateConfigHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qev-config-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for the test's config folder");
    path_ = pattern;
    owner_ = getpid();
    setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
  }
  ~PrivateConfigHome() {
    // A forked child that ends normally leaves the folder to its parent.
    if (getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateConfigHome(const PrivateConfigHome&) = delete;
  PrivateConfigHome& operator=(const PrivateConfigHome&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const PrivateConfigHome private_config_home;

}  // namespace
