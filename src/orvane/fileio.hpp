#pragma once
// Whole-file reading shared by the loaders.
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/result.hpp"

namespace orvane::fileio {

// The file's bytes; the error reads "open PATH: reason" or "read PATH: reason".
// A file past `max_bytes` is an error rather than a memory hog, and anything
// but a regular file (a FIFO, a device such as /dev/zero) is an error too.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes);

// Owns one descriptor: closed when the owner goes, or at Reset.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying interrupted and short writes. False
// on failure, with the error number in `error` when given.
bool WriteAll(int fd, std::string_view data, int* error = nullptr);

}  // namespace orvane::fileio
