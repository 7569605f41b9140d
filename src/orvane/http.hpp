#pragma once
// Adapter: the HTTP transport on libcurl, and a TCP connect with a time limit.
// It knows nothing of the installation API; it sends one request (following
// redirects) and hands back the status text and the body.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/netpolicy.hpp"
#include "orvane/result.hpp"

namespace orvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Told each piece of an answer's body as it arrives; true once the caller
// has all of the body it needs.
using BodyEnd = std::function<bool(std::string_view piece)>;

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Makes a BodyEnd for each answer. Once it says true, the rest of the body
  // is neither waited for nor kept (nor counted against max_body_bytes), and
  // the answer is complete with what has arrived. Unset: the whole body.
  std::function<BodyEnd()> body_end;
};

struct Response {
  // "200 OK": the HTTP/1.x status line after the version, or over HTTP/2
  // the code and its standard reason phrase.
  std::string status_text;
  std::string body;
  // Set when the headers arrived but the body could not be read whole.
  std::optional<std::string> body_error;
  // Whether the server picked HTTP/2.
  bool http2 = false;
};

// What a call needs of a client; the real one is CurlClient.
class Transport {
 public:
  virtual ~Transport() = default;
  // A transport error (no response) is the Error alternative.
  virtual Result<Response> Send(const Request& request) = 0;
  // Opens a TCP connection to "host:port" within `limit` and closes it at
  // once without sending anything (DialTcp).
  virtual Status Dial(const std::string& address, std::chrono::milliseconds limit) = 0;
};

struct ClientSettings {
  std::chrono::milliseconds total_limit{60000};
  // Opening the connection, then the TLS handshake, each within its limit.
  std::chrono::milliseconds connect_limit{30000};
  std::chrono::milliseconds handshake_limit{10000};
  // Trust store; empty means the one FindTrustStore finds. Only tests set it.
  std::string ca_file;
  // Bodies past this size (counted after decompression) fail to read, so a
  // huge or bomb body stays bounded. The API's answers are a few hundred
  // bytes. A body is held whole, and the JSON reader holds one string of it
  // at a time (twice, while it reads it): at this limit a whole run stays
  // under 40 MiB whatever the answer holds.
  std::size_t max_body_bytes = 4u << 20;
  int max_redirects = 10;
  // Looks up environment variables (proxies); defaults to getenv.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

class CurlClient final : public Transport {
 public:
  explicit CurlClient(ClientSettings settings = {});
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<Response> Send(const Request& request) override;
  Status Dial(const std::string& address, std::chrono::milliseconds limit) override;

 private:
  // The libcurl handle, made (and the trust store looked up) at the first
  // request; null when libcurl could not start.
  void* Handle();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens a TCP connection to "host:port" (or "[v6]:port") within `limit`,
// name resolution included, and closes it at once without sending anything.
Status DialTcp(const std::string& address, std::chrono::milliseconds limit);

}  // namespace orvane::http
