/*
 * POSIX file helpers: a size-bounded whole-file reader, a descriptor owner that closes on reset or
 * destruction, and a full-write loop. Each function closes what it opened on every return path,
 * and interrupted system calls are retried rather than reported.
 */
#include "orvane/fileio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "orvane/text.hpp"

namespace orvane::fileio {

Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes) {
  // Never blocks on a FIFO or a device: only a regular file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail("open " + path + ": " + text::ErrnoText(errno));
  struct stat st {};
  // Opening with O_NONBLOCK only keeps open from waiting; this fstat check then refuses anything
  // but a regular file before any read happens.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("read " + path + ": not a regular file");
  }
  std::string out;
  std::array<char, 65536> buf{};
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + text::ErrnoText(err));
    }
    if (n == 0) break;
    // The size is checked before appending, so a file of exactly max_bytes is accepted and one
    // byte more is refused.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return Fail("read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void Fd::Reset(int fd) {
  // The old descriptor is closed before the new one is taken; Reset() with no argument just closes
  // it and leaves -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool WriteAll(int fd, std::string_view data, int* error) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that moves nothing would loop for ever: it is a failure too.
      if (error != nullptr) *error = n < 0 ? errno : EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace orvane::fileio
