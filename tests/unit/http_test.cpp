/*
 * Tests for the HTTP client layer: proxy choice from environment variables, keeping Authorization
 * across redirects, reason phrases, URL parsing, finding the CA trust store, and which URLs may
 * receive credentials. They also cover the time limits of CurlClient and DialTcp against loopback
 * sockets. The pure functions get environment lookups and file checks through lambdas built from
 * each case's map and list, so no real variables or paths are read. The socket helpers hold
 * loopback ports for the life of a test, and the last test runs an HTTP/2 server in a child
 * process.
 */
#include "orvane/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace orvane::http {
namespace {

// env supplies the variables that ChooseProxy sees through its getenv callback; proxy is the
// expected choice, empty for a direct connection.
struct ProxyCase {
  std::string url;
  std::map<std::string, std::string> env;
  std::string proxy;
};

TEST(ChooseProxy, EnvironmentRules) {
  const ProxyCase cases[] = {
      {"https://api.example/ping", {}, ""},
      {"https://api.example/ping", {{"HTTPS_PROXY", "http://proxy:3128"}}, "http://proxy:3128"},
      {"https://api.example/ping", {{"https_proxy", "http://lower:3128"}}, "http://lower:3128"},
      {"https://api.example/ping",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "http://upper:1"},
      {"https://api.example/ping", {{"HTTP_PROXY", "http://plain:1"}}, ""},
      {"http://api.example/ping", {{"HTTP_PROXY", "http://plain:1"}}, "http://plain:1"},
      {"http://api.example/ping", {{"HTTPS_PROXY", "http://secure:1"}}, ""},
      {"https://api.example/ping", {{"HTTPS_PROXY", "proxy:3128"}}, "http://proxy:3128"},
      {"https://localhost:8443/ping", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://LOCALHOST/ping", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://127.0.0.1/ping", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://127.9.9.9/ping", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://[::1]:8443/ping", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://api.example/ping", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
      {"https://api.example/ping", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other, api.example"}}, ""},
      {"https://sub.api.example/ping", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".api.example"}}, ""},
      {"https://sub.api.example/ping", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example"}}, ""},
      {"https://notapi.example/ping",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example"}},
       "http://p:1"},
      {"https://api.example:8443/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example:443"}},
       "http://p:1"},
      {"https://api.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "api.example:443"}}, ""},
      {"https://10.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"https://11.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p:1"},
      // A block whose length is not a number is no block: it matches nothing.
      {"https://11.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/"}}, "http://p:1"},
      {"https://11.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/x"}}, "http://p:1"},
      {"https://11.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/-0"}}, "http://p:1"},
      {"https://11.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/33"}}, "http://p:1"},
      {"https://11.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "0.0.0.0/0"}}, ""},
      {"https://[2001:db8::5]/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}}, ""},
  };
  for (const auto& c : cases) {
    // Looks the name up in the case's map; a name that is absent gives nullopt, which differs from
    // a set but empty value.
    const auto getenv = [&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ChooseProxy(c.url, getenv), c.proxy) << c.url;
  }
}

// Authorization is kept only over https, when the new host equals the first host or ends in a dot
// followed by it. Letter case and port are ignored. evilapi.example merely ends in the same text
// and does not count, and neither does the parent domain.
TEST(KeepAuthorizationOnRedirect, SameHostOrSubdomainOverHttpsOnly) {
  const ParsedUrl first{"https", "api.example", ""};
  EXPECT_TRUE(KeepAuthorizationOnRedirect(first, {"https", "api.example", "8443"}));
  EXPECT_TRUE(KeepAuthorizationOnRedirect(first, {"https", "v2.api.example", ""}));
  EXPECT_TRUE(KeepAuthorizationOnRedirect(first, {"https", "API.example", ""}));
  EXPECT_FALSE(KeepAuthorizationOnRedirect(first, {"https", "evilapi.example", ""}));
  EXPECT_FALSE(KeepAuthorizationOnRedirect(first, {"https", "example", ""}));
  EXPECT_FALSE(KeepAuthorizationOnRedirect(first, {"http", "api.example", ""}));
}

// Known codes get their standard reason phrase; a code without one, such as 599, gives the number
// and a trailing space.
TEST(StatusTextForCode, StandardReasonPhrases) {
  EXPECT_EQ(StatusTextForCode(200), "200 OK");
  EXPECT_EQ(StatusTextForCode(402), "402 Payment Required");
  EXPECT_EQ(StatusTextForCode(204), "204 No Content");
  EXPECT_EQ(StatusTextForCode(599), "599 ");
}

// A bracketed IPv6 host comes back without its brackets. An unclosed bracket, a port above 65535
// and empty text all fail.
TEST(ParseUrl, FailsOnlyOnTextThatIsNoUrl) {
  EXPECT_TRUE(ParseUrl("https://api.example/ping").ok());
  EXPECT_EQ(ParseUrl("https://[::1]:8443/").value().host, "::1");
  EXPECT_FALSE(ParseUrl("https://[::1/ping").ok());
  EXPECT_FALSE(ParseUrl("https://api.example:99999/").ok());
  EXPECT_FALSE(ParseUrl("").ok());
}

// One trust-store lookup: env may set SSL_CERT_FILE or SSL_CERT_DIR, present lists the paths that
// exist, and file and dirs are what FindTrustStore should return.
struct TrustCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::vector<std::string> present;  // directories end in "/"
  std::string file;
  std::vector<std::string> dirs;
};

// The first known bundle found is used, with its matching certificate directory when that exists.
// SSL_CERT_FILE replaces the search, and when it names a missing file no other bundle is picked.
// SSL_CERT_DIR is split on ':' and replaces the default directory; empty entries and directories
// that do not exist are dropped.
TEST(FindTrustStore, LooksWhereEachDistributionKeepsIt) {
  const TrustCase cases[] = {
      {"Debian",
       {},
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/"},
       "/etc/ssl/certs/ca-certificates.crt",
       {"/etc/ssl/certs"}},
      {"RHEL",
       {},
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs/", "/etc/ssl/cert.pem"},
       "/etc/pki/tls/certs/ca-bundle.crt",
       {"/etc/pki/tls/certs"}},
      {"SUSE", {}, {"/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem", {}},
      {"RHEL 7 extracted",
       {},
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       {}},
      {"Alpine", {}, {"/etc/ssl/cert.pem", "/etc/ssl/certs/"}, "/etc/ssl/cert.pem", {"/etc/ssl/certs"}},
      {"SSL_CERT_FILE wins",
       {{"SSL_CERT_FILE", "/x/ca.pem"}},
       {"/x/ca.pem", "/etc/ssl/cert.pem"},
       "/x/ca.pem",
       {}},
      {"SSL_CERT_FILE missing is not replaced",
       {{"SSL_CERT_FILE", "/x/ca.pem"}},
       {"/etc/ssl/cert.pem"},
       "",
       {}},
      {"SSL_CERT_DIR list",
       {{"SSL_CERT_DIR", "/a:/b::/c"}},
       {"/a/", "/c/", "/etc/ssl/certs/"},
       "",
       {"/a", "/c"}},
      {"nothing", {}, {}, "", {}},
  };
  for (const auto& c : cases) {
    const auto getenv = [&](const std::string& name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // Directories are listed in present with a trailing '/', so a directory query appends one. A
    // file with the same name therefore never counts as a directory.
    const auto exists = [&](const std::string& path, bool directory) {
      return std::find(c.present.begin(), c.present.end(), directory ? path + "/" : path) != c.present.end();
    };
    const TrustStore t = FindTrustStore(getenv, exists);
    EXPECT_EQ(t.file, c.file) << c.name;
    EXPECT_EQ(t.dirs, c.dirs) << c.name;
    // looked, the record of places examined, is expected to be non-empty in every case, even when
    // nothing was found.
    EXPECT_FALSE(t.looked.empty()) << c.name;
  }
}

// https may always carry credentials. Plain http may do so only to localhost, 127.x addresses or
// ::1, with the scheme matched in any case. Subdomains of localhost and private addresses do not
// qualify.
TEST(MaySendCredentials, PlainHttpOnlyToLoopback) {
  const std::pair<std::string, bool> cases[] = {
      {"https://api.example/", true},   {"http://api.example/", false}, {"HTTP://api.example/", false},
      {"http://localhost:8080/", true}, {"http://127.0.0.2/", true},    {"http://[::1]:80/", true},
      {"http://sub.localhost/", false}, {"http://10.0.0.1/", false},
  };
  for (const auto& [url, may] : cases) {
    auto parsed = ParseUrl(url);
    ASSERT_TRUE(parsed.ok()) << url;
    EXPECT_EQ(MaySendCredentials(parsed.value()), may) << url;
  }
}

// A loopback listener that never accepts, with the given queue length.
struct SilentListener {
  // Binding port 0 lets the kernel pick a free port, and getsockname reads the chosen port back
  // into addr for port().
  explicit SilentListener(int backlog) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  // Closes the queued client sockets before the listener itself.
  ~SilentListener() {
    for (const int c : queued) ::close(c);
    ::close(fd);
  }
  // Fills the queue: the kernel then drops every further SYN.
  void Fill() {
    // Nonblocking, so connect returns at once; the sockets stay in queued until destruction so the
    // queue stays full.
    for (int i = 0; i < 3; ++i) {
      queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(queued.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  // sin_port is in network byte order, so ntohs converts it before it becomes text.
  std::string port() const { return std::to_string(ntohs(addr.sin_port)); }
  int fd;
  sockaddr_in addr{};
  std::vector<int> queued;
};

// Opening the connection and the TLS handshake each have their own limit
// (1 s here): a listener that never accepts completes TCP and leaves the
// handshake unanswered; one whose queue is full never lets TCP open.
TEST(CurlClient, ConnectionPhaseLimits) {
  struct Case {
    bool fill_queue;
    std::string reason;
  };
  const Case cases[] = {{false, "TLS handshake timeout"}, {true, "no connection within 1 s"}};
  for (const Case& c : cases) {
    SilentListener listener(c.fill_queue ? 0 : 4);
    if (c.fill_queue) listener.Fill();
    ClientSettings settings;
    // The 20 s total limit is far above the 1 s phase limits, so only a phase limit can end the
    // request inside the 5 s bound.
    settings.total_limit = std::chrono::seconds(20);
    settings.connect_limit = std::chrono::seconds(1);
    settings.handshake_limit = std::chrono::seconds(1);
    // With no environment variables, no proxy is chosen and the request goes straight to the
    // listener.
    settings.getenv = [](const std::string&) { return std::nullopt; };
    CurlClient client(settings);
    const auto started = std::chrono::steady_clock::now();
    const auto r = client.Send({"GET", "https://127.0.0.1:" + listener.port() + "/ping", {}, {}, {}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok()) << c.reason;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().message;
    // The 900 ms floor allows for timer slack while still showing that the phase limit ended the
    // request, not an immediate error.
    EXPECT_GE(took, std::chrono::milliseconds(900)) << c.reason;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.reason;
  }
}

// A socket bound to a loopback port and not listening: connections to the
// port are refused, and no other process can take the port meanwhile.
struct ClosedPort {
  ClosedPort() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = std::to_string(ntohs(addr.sin_port));
  }
  ~ClosedPort() { ::close(fd); }
  int fd;
  std::string port;
};

// The braces close the listener before the refused case. A dial to a listener that never accepts
// still succeeds, because the kernel completes TCP from its queue. A refused dial's message starts
// with "dial tcp", the address and the connect error. An empty port, doubled brackets, user info
// and a name under the reserved .invalid domain all fail.
TEST(DialTcp, ConnectsAndRefuses) {
  {
    SilentListener listener(4);
    EXPECT_TRUE(DialTcp("127.0.0.1:" + listener.port(), std::chrono::seconds(1)).ok());
    EXPECT_TRUE(DialTcp("localhost:" + listener.port(), std::chrono::seconds(1)).ok());
  }
  const ClosedPort closed;
  const std::string& port = closed.port;
  const Status refused = DialTcp("127.0.0.1:" + port, std::chrono::seconds(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message.rfind(
                "dial tcp 127.0.0.1:" + port + ": Failed to connect to 127.0.0.1 port " + port, 0),
            0u)
      << refused.error().message;
  EXPECT_FALSE(DialTcp("127.0.0.1:", std::chrono::seconds(1)).ok());
  EXPECT_FALSE(DialTcp("[[::1]]:" + port, std::chrono::seconds(1)).ok());
  EXPECT_FALSE(DialTcp("user@127.0.0.1:" + port, std::chrono::seconds(1)).ok());
  EXPECT_FALSE(DialTcp("name.invalid:1514", std::chrono::seconds(1)).ok());
}

// A collector whose queue is full drops every SYN: the dial gives up at its
// limit, not at the kernel's minutes of retries.
TEST(DialTcp, GivesUpAtItsLimit) {
  SilentListener listener(0);
  listener.Fill();
  const auto started = std::chrono::steady_clock::now();
  const Status s = DialTcp("127.0.0.1:" + listener.port(), std::chrono::seconds(1));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s.ok());
  // Leaves off the first letter so that both "Timed out" and "timed out" match.
  EXPECT_NE(s.error().message.find("imed out"), std::string::npos) << s.error().message;
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace orvane::http

namespace orvane::http {
namespace {

// A loopback port held for a server that binds it itself: a socket bound
// with SO_REUSEADDR and not listening keeps every other process off the
// port (and the kernel from handing it out) while the server, which sets
// SO_REUSEADDR too, binds and listens on it.
class ReservedPort {
 public:
  // SO_REUSEADDR is set before bind so that the server's own bind to this port can succeed while
  // this socket still holds it.
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ReservedPort() { ::close(fd_); }
  // Not copyable, because a copy would close the same descriptor a second time.
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A real HTTP/2 server: nghttpd serving a directory over TLS.
TEST(CurlClient, Http2StatusTextComesFromTheCode) {
  // Without the server binary the test is skipped, except when CI is "true", where it fails so
  // that a missing package is noticed.
  if (::access("/usr/sbin/nghttpd", X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "nghttpd (nghttp2-server) is not installed";
    GTEST_SKIP() << "nghttpd (nghttp2-server) is not installed";
  }
  testing::TempDir docs;
  testing::WriteFile(docs / "ping", "pong");
  const testing::Certs& certs = testing::TestCerts();
  const ReservedPort reserved;
  const std::string port = std::to_string(reserved.port());
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string key = certs.dir + "/server.key", cert = certs.dir + "/server.pem";
    const std::string htdocs = "--htdocs=" + docs.path().string();
    execl("/usr/sbin/nghttpd", "nghttpd", "-a", "127.0.0.1", htdocs.c_str(), port.c_str(), key.c_str(),
          cert.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  // Polls up to 100 times, 50 ms apart, until a TCP dial succeeds. up is asserted only after the
  // child is stopped.
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = DialTcp("127.0.0.1:" + port, std::chrono::seconds(1)).ok();
  }
  ClientSettings settings;
  // Trusts the test CA so that the server's certificate verifies.
  settings.ca_file = certs.ca();
  settings.total_limit = std::chrono::seconds(10);
  CurlClient client(settings);
  const auto ok =
      client.Send({"GET", "https://127.0.0.1:" + port + "/ping", {{"X-Consumer-Custom-Id", "1-1"}}, {}, {}});
  // This path is not under docs, so the server answers 404.
  const auto missing = client.Send({"GET", "https://127.0.0.1:" + port + "/v1/agents/x", {}, {}, {}});
  // The child is stopped and reaped before any assertion, because a failed ASSERT returns from the
  // test and would leave the server running.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  // HTTP/2 responses carry no reason phrase, so the expected status text is built from the numeric
  // code alone.
  EXPECT_TRUE(ok.value().http2);
  EXPECT_EQ(ok.value().status_text, "200 OK");
  EXPECT_EQ(ok.value().body, "pong");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing.value().status_text, "404 Not Found");
}

}  // namespace
}  // namespace orvane::http
