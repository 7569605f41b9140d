#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "orvane/cli.hpp"
#include "orvane/http.hpp"
#include "orvane/process.hpp"
#include "orvane/setup.hpp"

int main(int argc, char** argv) {
  // A standard stream started closed would hand its number to the next file
  // or socket opened, and the console lines would be written into it: it is
  // held by /dev/null instead.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  // A Wazuh tool that closes its input early, or a closed console, must not
  // kill the installer: writes report EPIPE instead.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // The one HTTP client of the run. libcurl and TLS start with its first
  // request, so a run that sends none costs nothing of them.
  orvane::http::CurlClient client;
  orvane::process::PosixRunner runner;
  const orvane::setup::Effects effects{
      client, runner, [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }, ""};
  return orvane::cli::Entry(
      argc, argv,
      [&effects](const std::string& token, const std::string& hosting_type, bool threat_response,
                 const std::string& friendly_name, std::int64_t server_id) {
        orvane::setup::setupWazuhAgent(token, hosting_type, threat_response, friendly_name, server_id,
                                       effects);
      });
}
