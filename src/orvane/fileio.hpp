#pragma once
// Whole-file reading shared by the loaders.
#include <cstdint>
#include <string>

#include "orvane/result.hpp"

namespace orvane::fileio {

// The file's bytes; the error reads "open PATH: reason" or "read PATH: reason".
// A file past `max_bytes` is an error rather than a memory hog, and anything
// but a regular file (a FIFO, a device such as /dev/zero) is an error too.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t max_bytes);

}  // namespace orvane::fileio
