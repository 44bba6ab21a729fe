#pragma once
// A file descriptor closed when it goes out of scope; `close()` for callers
// to whom the outcome of the close matters (a file whose last write may
// fail there).

#include <unistd.h>

#include <utility>

namespace qev {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int close() { return ::close(std::exchange(fd_, -1)); }
  // Hands the descriptor to an owner of another kind (fdopendir's stream).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace qev
