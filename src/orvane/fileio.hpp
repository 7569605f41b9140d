#pragma once
// Whole-file reading shared by the loaders.
#include <string>

#include "orvane/result.hpp"

namespace orvane::fileio {

// The file's bytes; the error reads "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace orvane::fileio
