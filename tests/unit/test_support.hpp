#pragma once
// Shared helpers for the unit tests: a per-test temporary directory, log
// capture, and the stand-in installation API as a child process.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace orvane::testing {

// A fresh directory under /tmp, removed when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string ReadFile(const std::string& path);

// Sends the console log to a file for the life of the object and gives back
// what was written; the log is reset to its default state afterwards.
class LogCapture {
 public:
  explicit LogCapture(bool verbose = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;

 private:
  TempDir dir_;
  int fd_ = -1;
};

// Where the source tree's test helpers live.
std::string SourceDir();

// Certificates for the stand-in, made once per test binary run.
struct Certs {
  std::string dir;
  std::string ca() const { return dir + "/ca.pem"; }
  std::string other_ca() const { return dir + "/other-ca.pem"; }
};
const Certs& TestCerts();

// The stand-in installation API and log collector, started as a child process
// and ended when the object goes.
class StandIn {
 public:
  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string ApiUrl() const { return "https://127.0.0.1:" + std::to_string(api_port_) + "/"; }
  int api_port() const { return api_port_; }
  int collector_port() const { return collector_port_; }

  void Reset();
  void Script(const nlohmann::json& rules);
  nlohmann::json Requests();
  nlohmann::json Stats();

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body);
  TempDir dir_;
  pid_t pid_ = -1;
  int api_port_ = 0;
  int collector_port_ = 0;
  int control_port_ = 0;
};

}  // namespace orvane::testing
