#include <csignal>

#include "orvane/cli.hpp"
#include "orvane/http.hpp"
#include "orvane/setup.hpp"

int main(int argc, char** argv) {
  // A Wazuh tool that closes its input early, or a closed console, must not
  // kill the installer: writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  orvane::http::InitHttpClient();
  return orvane::cli::Entry(argc, argv, orvane::setup::setupWazuhAgent);
}
