#include "orvane/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace orvane::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool IsLoopbackHost(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Whether `host` (an IP literal) lies in the CIDR block `cidr`.
bool InCidr(const std::string& host, const std::string& cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  const std::string net = cidr.substr(0, slash);
  // The prefix length is decimal digits only: "10.0.0.0/", "/x" or "/-1" is
  // no block at all (it would otherwise read as /0 and match every address).
  const std::string_view length = std::string_view(cidr).substr(slash + 1);
  if (length.empty() || length.size() > 3 ||
      length.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  int bits = 0;
  for (const char c : length) bits = bits * 10 + (c - '0');
  unsigned char a[16]{}, b[16]{};
  int len = 0;
  if (inet_pton(AF_INET, host.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool NoProxyMatches(const std::string& no_proxy, const ParsedUrl& url) {
  const std::string host = Lower(url.host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    const std::size_t comma = std::min(no_proxy.find(',', start), no_proxy.size());
    std::string entry = Lower(Trim(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (InCidr(host, entry)) return true;
      continue;
    }
    // An optional port: "host:port" or "[v6]:port".
    std::string entry_port;
    if (entry.front() == '[') {
      const auto close = entry.find(']');
      if (close != std::string::npos) {
        if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
        entry = entry.substr(1, close - 1);
      }
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      const auto colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entry_port.empty()) {
      const std::string port = url.port.empty() ? (url.scheme == "https" ? "443" : "80") : url.port;
      if (port != entry_port) continue;
    }
    if (entry == host) return true;
    const std::string suffix = entry.front() == '.' ? entry : "." + entry;
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
    if (entry.front() == '.' && host == entry.substr(1)) return true;
  }
  return false;
}

std::optional<std::string> LookupEnv(
    const std::function<std::optional<std::string>(const std::string&)>& getenv, const std::string& upper) {
  if (auto v = getenv(upper); v && !v->empty()) return v;
  if (auto v = getenv(Lower(upper)); v && !v->empty()) return v;
  return std::nullopt;
}

std::optional<std::string> RealGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Header values may not smuggle in further header lines.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct Transfer {
  // Each request goes out at most once: libcurl would silently send it again
  // on a fresh connection when a reused one dies before the answer.
  int attempts = 0;
  bool resend_refused = false;
  // The connection phase: until the request is about to be sent, opening the
  // connection and the TLS handshake each have their own limit.
  bool https = false;
  std::chrono::steady_clock::time_point started;
  // The sockets opened for this transfer, and when the first of them had its
  // TCP connection established.
  std::vector<int> sockets;
  std::optional<std::chrono::steady_clock::time_point> tcp_connected;
  std::chrono::milliseconds connect_limit{0};
  std::chrono::milliseconds handshake_limit{0};
  bool connect_timed_out = false;
  bool handshake_timed_out = false;
  char error[CURL_ERROR_SIZE] = {};
  std::string status_line;
  bool headers_done = false;
  std::string body;
  std::optional<std::string> location;
  std::size_t max_body = 0;
  bool body_too_large = false;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a 1xx, say) starts over.
    t->status_line = std::string(line);
    t->headers_done = false;
    t->location.reset();
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  } else if (line.size() > 9 && Lower(line.substr(0, 9)) == "location:") {
    std::string v = Trim(line.substr(9));
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    t->location = Trim(v);
  }
  return size * count;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->max_body) {
    t->body_too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts > 1) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Sockets are opened here, close-on-exec so that no tool inherits them, and
// remembered so that the connection phase can tell when TCP is up.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) t->sockets.push_back(fd);
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

bool AnySocketConnected(const std::vector<int>& sockets) {
  for (const int fd : sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// Runs at least once a second while a transfer is under way, also while it
// connects, and enforces the limits of the connection phase.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->attempts > 0) return 0;  // connected: the request is on its way
  const auto now = std::chrono::steady_clock::now();
  if (!t->tcp_connected && AnySocketConnected(t->sockets)) t->tcp_connected = now;
  if (!t->tcp_connected) {
    if (now - t->started > t->connect_limit) {
      t->connect_timed_out = true;
      return 1;
    }
    return 0;
  }
  if (t->https && now - *t->tcp_connected > t->handshake_limit) {
    t->handshake_timed_out = true;
    return 1;
  }
  return 0;
}

// The reason for a failed transfer: our own limits first, then libcurl's
// detailed message, then its generic text.
std::string TransportReason(const Transfer& t, CURLcode rc) {
  if (t.resend_refused)
    return "the connection closed before the response arrived; the request is not sent again";
  if (t.handshake_timed_out) return "TLS handshake timeout";
  if (t.connect_timed_out) {
    return "no connection within " + std::to_string(t.connect_limit.count() / 1000) + " s";
  }
  if (t.error[0] != '\0') return t.error;
  return curl_easy_strerror(rc);
}

// "HTTP/1.1 200 OK\r\n" -> "200 OK": the rest of the line after the version,
// spaces after the version skipped, the line end dropped.
std::string StatusFromLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return "";
  line.remove_prefix(space + 1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return std::string(line);
}

Transport* g_client = nullptr;

}  // namespace

Result<ParsedUrl> ParseUrl(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return Fail("parse URL: invalid control character in URL");
  CURLU* h = curl_url();
  if (h == nullptr) return Fail("parse " + std::string(url) + ": out of memory");
  const std::string text(url);
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(h);
    return Fail("parse " + text + ": " + curl_url_strerror(rc));
  }
  ParsedUrl out;
  auto part = [&](CURLUPart which) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(h, which, &v, 0) == CURLUE_OK && v != nullptr) s = v;
    curl_free(v);
    return s;
  };
  out.scheme = Lower(part(CURLUPART_SCHEME));
  out.host = part(CURLUPART_HOST);
  out.port = part(CURLUPART_PORT);
  curl_url_cleanup(h);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

Result<std::string> ResolveLocation(std::string_view base, std::string_view location) {
  const std::string fail = "failed to parse Location header " + std::string(location);
  // A header value holds no NUL; what follows one would be cut off unseen.
  if (location.find('\0') != std::string_view::npos || base.find('\0') != std::string_view::npos) {
    return Fail(fail);
  }
  CURLU* h = curl_url();
  if (h == nullptr) return Fail(fail);
  const std::string base_text(base), location_text(location);
  std::string out;
  if (curl_url_set(h, CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location_text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* next = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &next, 0) == CURLUE_OK && next != nullptr) out = next;
    curl_free(next);
  }
  curl_url_cleanup(h);
  if (out.empty()) return Fail(fail);
  return out;
}

std::string ChooseProxy(std::string_view url,
                        const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  auto parsed = ParseUrl(url);
  if (!parsed) return "";
  const ParsedUrl& u = parsed.value();
  if (IsLoopbackHost(u.host)) return "";
  const auto proxy = LookupEnv(getenv, u.scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (!proxy) return "";
  if (const auto no_proxy = LookupEnv(getenv, "NO_PROXY"); no_proxy && NoProxyMatches(*no_proxy, u))
    return "";
  // A proxy given without a scheme is an http proxy.
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

bool MaySendCredentials(const ParsedUrl& url) { return url.scheme != "http" || IsLoopbackHost(url.host); }

bool KeepAuthorizationOnRedirect(const ParsedUrl& first, const ParsedUrl& to) {
  if (first.scheme == "https" && to.scheme != "https") return false;
  const std::string a = Lower(first.host);
  const std::string b = Lower(to.host);
  if (a == b) return true;
  return b.size() > a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0 &&
         b[b.size() - a.size() - 1] == '.';
}

std::string StatusTextForCode(long code) {
  static const std::pair<long, const char*> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(code) + " ";
  for (const auto& [c, t] : kTexts) {
    if (c == code) return out + t;
  }
  return out;
}

TrustStore FindTrustStore(const std::function<std::optional<std::string>(const std::string&)>& getenv,
                          const std::function<bool(const std::string&, bool directory)>& exists) {
  TrustStore out;
  if (auto file = getenv("SSL_CERT_FILE"); file && !file->empty()) {
    out.looked.push_back(*file);
    if (exists(*file, false)) out.file = *file;
  } else {
    for (const char* candidate : kCertFiles) {
      out.looked.emplace_back(candidate);
      if (exists(candidate, false)) {
        out.file = candidate;
        break;
      }
    }
  }
  std::vector<std::string> dirs;
  if (auto named = getenv("SSL_CERT_DIR"); named && !named->empty()) {
    std::size_t start = 0;
    while (start <= named->size()) {
      const std::size_t colon = std::min(named->find(':', start), named->size());
      if (colon > start) dirs.push_back(named->substr(start, colon - start));
      start = colon + 1;
    }
  } else {
    dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  }
  for (const std::string& dir : dirs) {
    out.looked.push_back(dir + "/");
    if (exists(dir, true)) out.dirs.push_back(dir);
  }
  return out;
}

namespace {

bool RealExists(const std::string& path, bool directory) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// Starts OpenSSL and libcurl, once. OpenSSL reads no configuration file: what
// sits at the build machine's OpenSSL directory, or at OPENSSL_CONF, on a
// server must not change how the installer's TLS behaves.
//
// libcurl opens the file named by SSLKEYLOGFILE when it starts and writes the
// session keys of every connection to it, the one that carries the token
// included: the variable is hidden while the libraries start, and put back
// at once, so that the Wazuh tools still get the environment unchanged.
bool StartLibraries() {
  static const bool started = [] {
    const char* keylog = std::getenv("SSLKEYLOGFILE");
    const std::optional<std::string> saved =
        keylog != nullptr ? std::optional<std::string>(keylog) : std::nullopt;
    if (saved) ::unsetenv("SSLKEYLOGFILE");
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (saved) ::setenv("SSLKEYLOGFILE", saved->c_str(), 1);
    return ok;
  }();
  return started;
}

}  // namespace

struct CurlClient::Impl {
  ClientSettings settings;
  CURL* easy = nullptr;
  bool started = false;
  // Looked up once, at the first request.
  TrustStore trust;
  std::string cert_dirs;  // CURLOPT_CAPATH: the directories joined by ':'
};

CurlClient::CurlClient(ClientSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  if (!impl_->settings.getenv) impl_->settings.getenv = RealGetenv;
}

CurlClient::~CurlClient() {
  if (impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

Result<Response> CurlClient::Send(const Request& request) {
  if (!impl_->started) {
    impl_->started = true;
    if (StartLibraries()) impl_->easy = curl_easy_init();
    if (impl_->settings.ca_file.empty()) {
      impl_->trust = FindTrustStore(impl_->settings.getenv, RealExists);
    } else {
      impl_->trust.file = impl_->settings.ca_file;
    }
    impl_->cert_dirs = Join(impl_->trust.dirs, ":");
  }
  CURL* easy = impl_->easy;
  if (easy == nullptr) return Fail("http: client could not be created");
  const ClientSettings& s = impl_->settings;
  const auto deadline = std::chrono::steady_clock::now() + s.total_limit;

  auto first = ParseUrl(request.url);
  if (!first) return first.error();
  if (first.value().scheme != "http" && first.value().scheme != "https") {
    return Fail(request.method + " \"" + request.url + "\": unsupported protocol scheme \"" +
                first.value().scheme + "\"");
  }
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderValue(value)) return Fail("net/http: invalid header field value for \"" + name + "\"");
  }

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::string url = request.url;
  bool keep_authorization = true;

  for (int hop = 0;; ++hop) {
    auto current = ParseUrl(url);
    if (!current) return current.error();
    keep_authorization = keep_authorization && KeepAuthorizationOnRedirect(first.value(), current.value());

    const bool sends_token =
        keep_authorization && std::any_of(request.headers.begin(), request.headers.end(),
                                          [](const auto& h) { return Lower(h.first) == "authorization"; });
    if (sends_token && !MaySendCredentials(current.value())) {
      return Fail(
          method + " \"" + url +
          "\": refusing to send the Authorization token over plain http to a host that is not loopback");
    }

    if (current.value().scheme == "https" && impl_->trust.empty()) {
      return Fail(method + " \"" + url + "\": no trust store found (looked at " +
                  Join(impl_->trust.looked, ", ") + "); set SSL_CERT_FILE or SSL_CERT_DIR");
    }

    curl_easy_reset(easy);
    Transfer t;
    t.max_body = s.max_body_bytes;
    t.https = current.value().scheme == "https";
    t.started = std::chrono::steady_clock::now();
    t.connect_limit = s.connect_limit;
    t.handshake_limit = s.handshake_limit;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      if (!keep_authorization && Lower(name) == "authorization") continue;
      // "Name;" is how libcurl sends a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip: the body goes with the request.
    headers = curl_slist_append(headers, "Expect:");

    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      curl_slist_free_all(headers);
      return Fail(method + " \"" + url +
                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    const std::string proxy = ChooseProxy(url, s.getenv);

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Only the trust store found here: never a path compiled into libcurl.
    curl_easy_setopt(easy, CURLOPT_CAINFO, impl_->trust.file.empty() ? nullptr : impl_->trust.file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, impl_->cert_dirs.empty() ? nullptr : impl_->cert_dirs.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" disables libcurl's own env lookup
    // The proxy's answer to CONNECT never reaches OnHeader: only the origin
    // server's status line may count as the API's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // libcurl's connect limit covers TCP and TLS together; it backs up the
    // separate limits that OnProgress enforces.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, s.connect_limit + s.handshake_limit).count()));
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    if (body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = curl_easy_perform(easy);
    // Nothing may point into this hop's state once it is over.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    long code = 0;
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);

    if (rc != CURLE_OK && !t.headers_done) {
      return Fail(method + " \"" + url + "\": " + TransportReason(t, rc));
    }
    Response response;
    // HTTP/2 carries no reason phrase: the code's standard one stands in.
    response.http2 = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
    response.status_text = response.http2 ? StatusTextForCode(code) : StatusFromLine(t.status_line);
    if (rc != CURLE_OK) {
      response.body_error =
          t.body_too_large ? std::string("http: response body too large") : TransportReason(t, rc);
    }
    response.body = std::move(t.body);

    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect || !t.location || rc != CURLE_OK) return response;
    if (hop + 1 > s.max_redirects) {
      return Fail(method + " \"" + url + "\": stopped after " + std::to_string(s.max_redirects) +
                  " redirects");
    }
    auto next = ResolveLocation(url, *t.location);
    if (!next) return Fail(method + " \"" + url + "\": " + next.error().message);
    url = std::move(next.value());
    if ((code == 301 || code == 302 || code == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.reset();
    }
  }
}

void InitHttpClient() {
  static auto* client = new CurlClient();
  g_client = client;
}

Transport& httpClient() {
  if (g_client == nullptr) InitHttpClient();
  return *g_client;
}

Transport* SetHttpClientForTest(Transport* client) {
  Transport* previous = g_client;
  g_client = client;
  return previous;
}

Status DialTcp(const std::string& address, std::chrono::milliseconds limit) {
  // Characters that would turn the address into something other than a
  // host and port are refused rather than handed to the URL parser.
  if (address.find_first_of("/?#@\\ \t\r\n") != std::string::npos) {
    return Fail("dial tcp " + address + ": invalid address");
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return Fail("dial tcp " + address + ": missing port in address");
  }
  CURL* easy = StartLibraries() ? curl_easy_init() : nullptr;
  if (easy == nullptr) return Fail("dial tcp " + address + ": out of memory");
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  const std::string url = "http://" + address + "/";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);  // closes the connection at once
  if (rc != CURLE_OK) {
    return Fail("dial tcp " + address + ": " + (error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  return Ok();
}

}  // namespace orvane::http
