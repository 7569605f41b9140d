#pragma once
// The network policy of the installer's HTTP client, with no libcurl in it:
// where the trusted roots are, which proxy a URL goes through, where the
// token may be sent and may follow a redirect, how a redirect's Location
// resolves, and how a status line reads. The transport (http) applies it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/result.hpp"

namespace orvane::http {

// Where TLS finds its trusted roots, looked up at run time the way Go's
// standard library does on Linux, so that one binary serves every
// distribution: the file named by SSL_CERT_FILE, else the first bundle that
// exists of the distributions' usual places; and the hashed directories named
// by SSL_CERT_DIR (colon-separated), else /etc/ssl/certs and
// /etc/pki/tls/certs where present.
struct TrustStore {
  std::string file;               // empty: none
  std::vector<std::string> dirs;  // may be empty
  // The places looked at, for the reason when nothing was found.
  std::vector<std::string> looked;
  bool empty() const { return file.empty() && dirs.empty(); }
};
inline constexpr const char* kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, CentOS, Fedora
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
inline constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};
TrustStore FindTrustStore(const std::function<std::optional<std::string>(const std::string&)>& getenv,
                          const std::function<bool(const std::string&, bool directory)>& exists);

// A URL split into what the client needs; fails when the text is not a URL.
// ParseUrl and ResolveLocation read URLs with libcurl's URL parser: they are
// defined in url.cpp, beside the transport.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // empty when not given
};
Result<ParsedUrl> ParseUrl(std::string_view url);

// A redirect's Location resolved against the URL that answered; fails when
// either is no URL.
Result<std::string> ResolveLocation(std::string_view base, std::string_view location);

// The proxy for `url`, or empty for a direct connection: HTTPS_PROXY for
// https and HTTP_PROXY for http (upper case looked up first), NO_PROXY
// exceptions, never for localhost or loopback addresses.
std::string ChooseProxy(std::string_view url,
                        const std::function<std::optional<std::string>(const std::string&)>& getenv);

// Whether "Authorization" may follow a redirect from `from` to `to`: only to
// the first host or its sub-domains, and never from https down to http.
bool KeepAuthorizationOnRedirect(const ParsedUrl& first, const ParsedUrl& to);

// Whether a request to `url` carrying "Authorization" may be sent: the token
// never travels in clear text, so plain http is only for loopback hosts.
bool MaySendCredentials(const ParsedUrl& url);

// HTTP/2 status text: the code and its standard reason phrase.
std::string StatusTextForCode(long code);

// "HTTP/1.1 200 OK\r\n" -> "200 OK": the rest of the status line after the
// version, spaces after the version skipped, the line end dropped.
std::string StatusFromLine(std::string_view line);

// ASCII lower case (header names, host names), and `s` without the spaces
// and tabs around it.
std::string Lower(std::string_view s);
std::string Trim(std::string_view s);

}  // namespace orvane::http
