// File descriptors owned by one object.
//
// UniqueFd closes the descriptor it holds when it is destroyed or reset, on
// every way out of the scope that opened it. It is move-only; one thread at a
// time may use a given UniqueFd (the descriptor itself may be shared by
// handing out get()).
#ifndef TARNWICK_INTERNAL_BASE_FD_H_
#define TARNWICK_INTERNAL_BASE_FD_H_

#include <utility>

namespace tarnwick::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (a negative value holds nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; returns the descriptor.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports close(2)'s result: 0, or the errno value. For
  // writers that must know that their data reached the file.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::base

#endif  // TARNWICK_INTERNAL_BASE_FD_H_
