#include "test_support.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "orvane/log.hpp"

namespace orvane::testing {

TempDir::TempDir() {
  std::string pattern = "/tmp/orvane-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so on success the buffer holds the created directory's
  // name.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every filesystem call here takes this error code, so a missing or half-removed tree never
  // makes the destructor throw.
  std::error_code ec;
  // Make everything removable again (tests chmod things).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // permissions follows symlinks, so links are skipped to leave their targets, which may lie
    // outside the tree, untouched.
    if (!it->is_symlink())
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The stream closes at the end of this block, before the mode is applied, so a mode without
    // the write bit, such as 0444, still gets its content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

LogCapture::LogCapture(bool verbose) {
  // The file is truncated and sits in the capture's own TempDir, so Text returns only what this
  // capture saw.
  fd_ = ::open((dir_ / "log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  log::ResetForTest();
  log::InitLogging(verbose);
  log::SetOutputForTest(fd_, false);
}

LogCapture::~LogCapture() {
  log::ResetForTest();
  ::close(fd_);
}

// Reading by path also picks up lines a forked child wrote through its inherited copy of fd_.
std::string LogCapture::Text() const { return ReadFile(dir_ / "log"); }

std::string SourceDir() { return ORVANE_SOURCE_DIR; }

const Certs& TestCerts() {
  // The function-local static is built once per process; if the script fails the exception
  // propagates and the next call tries again.
  static const Certs certs = [] {
    const std::string dir = ORVANE_TEST_CERTS_DIR;
    const std::string cmd = "bash " + SourceDir() + "/tests/standin/make_certs.sh " + dir;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");
    return Certs{dir};
  }();
  return certs;
}

namespace {
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // Returning the full count tells libcurl every byte was taken; any other value aborts the
  // transfer.
  return size * n;
}
}  // namespace

StandIn::StandIn() {
  const Certs& certs = TestCerts();
  const std::string ready = dir_ / "ready.json";
  pid_ = fork();
  if (pid_ == 0) {
    const std::string script = SourceDir() + "/tests/standin/standin.py";
    const std::string cert = certs.dir + "/server.pem";
    const std::string key = certs.dir + "/server.key";
    execl("/usr/bin/python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
          "--ready-file", ready.c_str(), "--lifetime", "1800", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the atexit handlers and stream flushes copied from
    // the parent.
    _exit(127);
  }
  // Waits at most 200 × 50 ms = 10 s for the ready file; if it never appears, the read below is
  // empty and the JSON parse throws.
  for (int i = 0; i < 200 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto info = nlohmann::json::parse(ReadFile(ready));
  api_port_ = info.at("api_port").get<int>();
  collector_port_ = info.at("collector_port").get<int>();
  control_port_ = info.at("control_port").get<int>();
}

StandIn::~StandIn() {
  // fork returns -1 on failure, so only a started child is signalled and then reaped.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string StandIn::Control(const std::string& method, const std::string& path, const std::string& body) {
  CURL* easy = curl_easy_init();
  std::string out;
  const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return out;
}

void StandIn::Reset() { Control("POST", "/reset", ""); }
void StandIn::Script(const nlohmann::json& rules) { Control("POST", "/script", rules.dump()); }
nlohmann::json StandIn::Requests() { return nlohmann::json::parse(Control("GET", "/requests", "")); }
nlohmann::json StandIn::Stats() { return nlohmann::json::parse(Control("GET", "/stats", "")); }

}  // namespace orvane::testing
