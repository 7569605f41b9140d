/*
 * Parses URLs and resolves redirect targets with libcurl's URL API, where each call makes its own
 * CURLU handle and frees it on every return path. Both functions set the text with
 * CURLU_NON_SUPPORT_SCHEME, so libcurl accepts schemes it cannot fetch itself. ParseUrl copies the
 * scheme (passed through Lower), the host and the port out of the handle. ResolveLocation sets the
 * base and then the Location on the same handle and reads the joined URL back.
 */
#include <curl/curl.h>

#include "orvane/netpolicy.hpp"

namespace orvane::http {

// URLs are read with libcurl's own URL parser, which needs no global start.
Result<ParsedUrl> ParseUrl(std::string_view url) {
  // c_str() would end the text at a NUL, so libcurl would parse only the part before it. Such a
  // URL is refused here instead.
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
  // libcurl returns an IPv6 host in brackets, so "[::1]" becomes "::1" here. A one-character host
  // such as "[" is left as it is.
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
  // An empty result means that a set or the get failed. Every failure reports the same message.
  if (out.empty()) return Fail(fail);
  return out;
}

}  // namespace orvane::http
