/*
 * Decides request policy from a URL and the environment: which proxy a URL goes through, when
 * credentials may be sent or kept across a redirect, and where CA certificates are looked for. The
 * environment and the filesystem are reached only through function arguments, so callers and tests
 * supply them. ChooseProxy parses the URL, exempts loopback hosts, reads the scheme's proxy
 * variable and then checks NO_PROXY entries, which match as a wildcard, a CIDR block or a host or
 * domain suffix with an optional port. Status-line parsing and status texts complete the helpers.
 */
#include "orvane/netpolicy.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace orvane::http {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Each byte is cast to unsigned char before tolower so that bytes above 127 are not passed as
  // negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs are stripped; other whitespace is kept.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

namespace {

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
  // A prefix wider than the address, such as /33 for IPv4 or /129 for IPv6, matches nothing.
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
  // The bound is inclusive so the last entry is read; after it, start becomes size + 1 and the
  // loop ends.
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
    // Without a closing bracket the entry is kept whole, bracket included.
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
      // A URL without a port uses its scheme's default, so "example.com:443" matches an https URL
      // that names no port.
      const std::string port = url.port.empty() ? (url.scheme == "https" ? "443" : "80") : url.port;
      if (port != entry_port) continue;
    }
    if (entry == host) return true;
    // Suffix matching requires a dot boundary: "example.com" and ".example.com" both match
    // "api.example.com", but neither matches "badexample.com".
    const std::string suffix = entry.front() == '.' ? entry : "." + entry;
    if (host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
    // A leading-dot entry also matches the bare domain: ".example.com" matches "example.com".
    if (entry.front() == '.' && host == entry.substr(1)) return true;
  }
  return false;
}

// The uppercase name is tried first; an empty value counts as unset, so an empty HTTPS_PROXY still
// lets https_proxy apply.
std::optional<std::string> LookupEnv(
    const std::function<std::optional<std::string>(const std::string&)>& getenv, const std::string& upper) {
  if (auto v = getenv(upper); v && !v->empty()) return v;
  if (auto v = getenv(Lower(upper)); v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

// For example "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found"; a line with no space gives "".
std::string StatusFromLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return "";
  line.remove_prefix(space + 1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return std::string(line);
}

std::string ChooseProxy(std::string_view url,
                        const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  auto parsed = ParseUrl(url);
  if (!parsed) return "";
  const ParsedUrl& u = parsed.value();
  // Loopback hosts never go through a proxy, whatever the environment says.
  if (IsLoopbackHost(u.host)) return "";
  const auto proxy = LookupEnv(getenv, u.scheme == "https" ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (!proxy) return "";
  // NO_PROXY is only consulted once a proxy is set.
  if (const auto no_proxy = LookupEnv(getenv, "NO_PROXY"); no_proxy && NoProxyMatches(*no_proxy, u))
    return "";
  // A proxy given without a scheme is an http proxy.
  if (proxy->find("://") == std::string::npos) return "http://" + *proxy;
  return *proxy;
}

// Only plain http to a non-loopback host is refused; every other scheme is allowed.
bool MaySendCredentials(const ParsedUrl& url) { return url.scheme != "http" || IsLoopbackHost(url.host); }

bool KeepAuthorizationOnRedirect(const ParsedUrl& first, const ParsedUrl& to) {
  if (first.scheme == "https" && to.scheme != "https") return false;
  const std::string a = Lower(first.host);
  const std::string b = Lower(to.host);
  if (a == b) return true;
  return b.size() > a.size() && b.compare(b.size() - a.size(), a.size(), a) == 0 &&
         b[b.size() - a.size() - 1] == '.';
}

// The table is searched in order; an unlisted code keeps a trailing space, as in "299 ".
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
  // A non-empty SSL_CERT_FILE replaces the built-in list even when the file is missing, in which
  // case file stays empty.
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
    // Entries are separated by colons and empty ones are skipped, so "/a::/b" yields "/a" and
    // "/b".
    while (start <= named->size()) {
      const std::size_t colon = std::min(named->find(':', start), named->size());
      if (colon > start) dirs.push_back(named->substr(start, colon - start));
      start = colon + 1;
    }
  } else {
    dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  }
  // Every existing directory is kept, not just the first, and each one tried is recorded in looked
  // with a trailing slash.
  for (const std::string& dir : dirs) {
    out.looked.push_back(dir + "/");
    if (exists(dir, true)) out.dirs.push_back(dir);
  }
  return out;
}

}  // namespace orvane::http
