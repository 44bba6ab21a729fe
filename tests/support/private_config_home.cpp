// Compiled into every test program: before any test runs, the process gets a
// configuration folder ($XDG_CONFIG_HOME) and a state folder
// ($XDG_STATE_HOME) of its own, removed when it ends. ctest runs each case in
// a process of its own, many at once, so no case sees a queue another one
// saved or the records of another one's temporary outputs, and none writes
// into the user's ~/.config or ~/.local/state. Programs a test starts inherit
// the folders, so a program killed and started again by one test finds what
// it saved and recorded.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

class PrivateFolder {
 public:
  PrivateFolder(const char* variable, const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp failed for ") + variable);
    path_ = pattern;
    owner_ = getpid();
    setenv(variable, path_.c_str(), 1);
  }
  ~PrivateFolder() {
    // A forked child that ends normally leaves the folder to its parent.
    if (getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const PrivateFolder private_config_home("XDG_CONFIG_HOME", "qev-config");
const PrivateFolder private_state_home("XDG_STATE_HOME", "qev-state");

}  // namespace
