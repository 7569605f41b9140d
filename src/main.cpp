#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "orvane/cli.hpp"
#include "orvane/http.hpp"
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
  orvane::http::InitHttpClient();
  return orvane::cli::Entry(argc, argv, orvane::setup::setupWazuhAgent);
}
