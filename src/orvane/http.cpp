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
  // The caller's end of the body, and whether it has said the body is whole.
  BodyEnd body_end;
  bool body_complete = false;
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
  if (t->body_complete) return n;  // what follows the part the caller needs
  // The limit counts what is read up to where the caller's part ends.
  const std::size_t kept = std::min(n, t->max_body - t->body.size());
  t->body.append(data, kept);
  if (t->body_end && t->body_end(std::string_view(data, kept))) {
    t->body_complete = true;
    return n;
  }
  if (kept < n) {
    t->body_too_large = true;
    return 0;  // aborts the transfer
  }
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
int OnProgress(void* user, curl_off_t download_total, curl_off_t downloaded, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // The caller has its part of the body: the rest is not waited for, unless
  // it has all arrived already (the connection then stays open for reuse).
  if (t->body_complete) return download_total > 0 && downloaded >= download_total ? 0 : 1;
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

namespace {

// One hop of a request: where it goes and what it sends.
struct Hop {
  std::string method;
  std::string url;
  std::optional<std::string> body;
  bool keep_authorization = true;
};

// What libcurl reported for one hop.
struct HopOutcome {
  CURLcode rc = CURLE_OK;
  long code = 0;
  long version = 0;
};

std::string Where(const Hop& hop) { return hop.method + " \"" + hop.url + "\""; }

// The request as a whole: a URL of http or https, header values on one line.
Result<ParsedUrl> CheckRequest(const Request& request) {
  auto first = ParseUrl(request.url);
  if (!first) return first.error();
  if (first.value().scheme != "http" && first.value().scheme != "https") {
    return Fail(request.method + " \"" + request.url + "\": unsupported protocol scheme \"" +
                first.value().scheme + "\"");
  }
  for (const auto& [name, value] : request.headers) {
    if (!ValidHeaderValue(value)) return Fail("net/http: invalid header field value for \"" + name + "\"");
  }
  return first;
}

// Before a hop goes out: the token only where it may go, TLS only with roots.
Status CheckHop(const Request& request, const Hop& hop, const ParsedUrl& current, const TrustStore& trust) {
  const bool sends_token =
      hop.keep_authorization && std::any_of(request.headers.begin(), request.headers.end(),
                                            [](const auto& h) { return Lower(h.first) == "authorization"; });
  if (sends_token && !MaySendCredentials(current)) {
    return Fail(Where(hop) +
                ": refusing to send the Authorization token over plain http to a host that is not loopback");
  }
  if (current.scheme == "https" && trust.empty()) {
    return Fail(Where(hop) + ": no trust store found (looked at " + Join(trust.looked, ", ") +
                "); set SSL_CERT_FILE or SSL_CERT_DIR");
  }
  return Ok();
}

// The header lines of a hop; "Authorization" only while it may follow.
curl_slist* HeaderList(const Request& request, const Hop& hop) {
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!hop.keep_authorization && Lower(name) == "authorization") continue;
    // "Name;" is how libcurl sends a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip: the body goes with the request.
  return curl_slist_append(headers, "Expect:");
}

// Sets every option of one hop on a freshly reset handle.
void PrepareHop(CURL* easy, const Hop& hop, const ClientSettings& s, const TrustStore& trust,
                const std::string& cert_dirs, const std::string& proxy, std::chrono::milliseconds remaining,
                curl_slist* headers, Transfer& t) {
  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Only the trust store found here: never a path compiled into libcurl.
  curl_easy_setopt(easy, CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, cert_dirs.empty() ? nullptr : cert_dirs.c_str());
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
  if (hop.body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// Runs the prepared hop; afterwards nothing on the handle points into it.
HopOutcome PerformHop(CURL* easy, curl_slist* headers) {
  HopOutcome out;
  out.rc = curl_easy_perform(easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.code);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &out.version);
  return out;
}

// The origin's answer to a hop. Without its headers the hop failed in
// transport; a body cut short after them is the body's error.
Result<Response> ReadResponse(const Hop& hop, const HopOutcome& o, Transfer& t) {
  if (o.rc != CURLE_OK && !t.headers_done) return Fail(Where(hop) + ": " + TransportReason(t, o.rc));
  Response response;
  // HTTP/2 carries no reason phrase: the code's standard one stands in.
  response.http2 = o.version == CURL_HTTP_VERSION_2_0 || o.version == CURL_HTTP_VERSION_3;
  response.status_text = response.http2 ? StatusTextForCode(o.code) : StatusFromLine(t.status_line);
  if (o.rc != CURLE_OK) {
    response.body_error =
        t.body_too_large ? std::string("http: response body too large") : TransportReason(t, o.rc);
  }
  response.body = std::move(t.body);
  return response;
}

// Whether the answer sends the request on, and where: nothing when it is
// the final answer; 301, 302 and 303 turn a request with a body into GET.
Result<std::optional<Hop>> NextHop(const Hop& hop, const HopOutcome& o, const Transfer& t, int hops_so_far,
                                   int max_redirects) {
  const long code = o.code;
  const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (!redirect || !t.location || o.rc != CURLE_OK) return std::optional<Hop>();
  if (hops_so_far + 1 > max_redirects) {
    return Fail(Where(hop) + ": stopped after " + std::to_string(max_redirects) + " redirects");
  }
  auto location = ResolveLocation(hop.url, *t.location);
  if (!location) return Fail(Where(hop) + ": " + location.error().message);
  Hop next = hop;
  next.url = std::move(location.value());
  if ((code == 301 || code == 302 || code == 303) && hop.method != "GET" && hop.method != "HEAD") {
    next.method = "GET";
    next.body.reset();
  }
  return std::optional<Hop>(std::move(next));
}

}  // namespace

CURL* CurlClient::Handle() {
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
  return impl_->easy;
}

Result<Response> CurlClient::Send(const Request& request) {
  CURL* easy = Handle();
  if (easy == nullptr) return Fail("http: client could not be created");
  const ClientSettings& s = impl_->settings;
  const auto deadline = std::chrono::steady_clock::now() + s.total_limit;
  auto first = CheckRequest(request);
  if (!first) return first.error();

  Hop hop{request.method, request.url, request.body, true};
  for (int hops = 0;; ++hops) {
    auto current = ParseUrl(hop.url);
    if (!current) return current.error();
    hop.keep_authorization =
        hop.keep_authorization && KeepAuthorizationOnRedirect(first.value(), current.value());
    if (Status ok = CheckHop(request, hop, current.value(), impl_->trust); !ok) return ok.error();

    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return Fail(Where(hop) +
                  ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
    }
    curl_easy_reset(easy);
    Transfer t;
    t.max_body = s.max_body_bytes;
    if (request.body_end) t.body_end = request.body_end();
    t.https = current.value().scheme == "https";
    t.started = std::chrono::steady_clock::now();
    t.connect_limit = s.connect_limit;
    t.handshake_limit = s.handshake_limit;
    curl_slist* headers = HeaderList(request, hop);
    PrepareHop(easy, hop, s, impl_->trust, impl_->cert_dirs, ChooseProxy(hop.url, s.getenv), remaining,
               headers, t);
    HopOutcome outcome = PerformHop(easy, headers);
    // Stopped, or cut short, after the part of the body the caller needs:
    // the answer is whole for it.
    if (t.body_complete) outcome.rc = CURLE_OK;

    auto response = ReadResponse(hop, outcome, t);
    if (!response) return response;
    auto next = NextHop(hop, outcome, t, hops, s.max_redirects);
    if (!next) return next.error();
    if (!next.value()) return response;
    hop = std::move(*next.value());
  }
}

Status CurlClient::Dial(const std::string& address, std::chrono::milliseconds limit) {
  return DialTcp(address, limit);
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
