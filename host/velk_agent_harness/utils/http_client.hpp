// [INPUT]
// - velk async (Awaitable) and errors.
// [OUTPUT]
// - HttpClient: one-shot asynchronous GET (and any request with a body, such
//   as a JSON POST) over HTTP/1.1 and TLS, with redirects, time limits, a
//   body cap and a private-network guard.
// - HttpClientOptions, HttpRequest, HttpResponse, the HttpError family.
// - is_public_address: the guard's address rule.
// - parse_target, Target: a URL read as a request reads it, for callers
//   that check a URL ahead of the first request.
// [POS]
// Host HTTP client used to fetch images for the context pipeline and to call
// model servers.
//
// Every fetch opens its own connection per hop and closes it on every path,
// cancellation included. TLS verifies the peer's certificate chain and its
// host name (or IP address) and sends SNI for host names. URLs are parsed
// strictly, so text with CR, LF or blanks never reaches a request line. The
// request carries Host, Accept, User-Agent and "Connection: close" only: no
// Accept-Encoding (bodies arrive unencoded), no credentials (user
// information in a URL is dropped), no cookies, no proxy.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::utils::http_client {

struct HttpClientOptions {
  // Seconds allowed for each network wait: resolving the host, connecting,
  // the TLS handshake, sending the request, each wait for response data.
  double timeout = 10.0;
  // Seconds allowed for the whole fetch, redirects included.
  double deadline = 30.0;
  // Redirects followed (301, 302, 303, 307, 308); one more is an error.
  int max_redirects = 5;
  // Largest body accepted, in bytes; the body is read as it arrives and
  // abandoned as soon as it grows past this.
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // When false, addresses that are not public (see is_public_address) are
  // refused, checked on the resolved addresses of every hop.
  bool allow_private_networks = false;
  // An origin ("http://127.0.0.1:8000") exempt from that guard: a fixed,
  // trusted endpoint of the host itself. Hops to any other origin are
  // checked. Empty: none.
  std::string trusted_origin;
  // A PEM file of trusted certificates; empty: the system's store.
  std::string ca_file;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  // The URL that gave this response, after redirects.
  std::string url;
  // In the order received; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header `name` (letter case ignored); "" when absent.
  std::string header(std::string_view name) const;
};

// Every failure of a fetch other than a time-out (velk::TimeoutError) and
// cancellation. Messages never show the URL, which may carry credentials or
// signed query parameters.
class HttpError : public velk::Error {
 public:
  using velk::Error::Error;
  std::string_view type_name() const noexcept override { return "HTTPError"; }
};

// A URL that is not an absolute http(s) URL with a usable host and port.
// part() names the piece at fault, for callers that tell a person what to
// change: the host, the port, or the URL as a whole (its scheme, its bytes,
// its shape).
class InvalidUrlError : public HttpError {
 public:
  enum class Part { url, host, port };
  explicit InvalidUrlError(const std::string& message, Part part = Part::url) : HttpError(message), part_(part) {}
  Part part() const noexcept { return part_; }
  std::string_view type_name() const noexcept override { return "InvalidURL"; }

 private:
  Part part_;
};

// A hop whose host resolves only to addresses that the guard refuses.
class BlockedAddressError : public HttpError {
 public:
  using HttpError::HttpError;
  std::string_view type_name() const noexcept override { return "BlockedAddressError"; }
};

// A final status outside 200..299. `get` does not read the body of such a
// response; `send` keeps the headers and reads the body (within the cap), so
// callers can show the server's own error and honour Retry-After.
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(int status, const std::string& message, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string body = {})
      : HttpError(message), status_(status), headers_(std::move(headers)), body_(std::move(body)) {}
  int status() const noexcept { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }
  // The first value of the header `name` (letter case ignored); "" when absent.
  std::string header(std::string_view name) const;
  std::string_view type_name() const noexcept override { return "HTTPStatusError"; }

 private:
  int status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// A body longer than max_body_bytes. `received` is the declared length when
// the response announced one, else the bytes received before giving up.
class ResponseTooLarge : public HttpError {
 public:
  ResponseTooLarge(std::uint64_t received, const std::string& message) : HttpError(message), received_(received) {}
  std::uint64_t received() const noexcept { return received_; }
  std::string_view type_name() const noexcept override { return "ResponseTooLarge"; }

 private:
  std::uint64_t received_;
};

// True for a globally reachable unicast address. False for unspecified,
// loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared
// (100.64/10), link-local (169.254/16, fe80::/10), site-local (fec0::/10),
// benchmark (198.18/15), IETF (192.0.0/24), documentation (192.0.2/24,
// 198.51.100/24, 203.0.113/24, 2001:db8::/32), discard (100::/64),
// multicast, reserved (240/4) and broadcast addresses; for IPv6 forms that
// embed such an IPv4 address (mapped, compatible, NAT64 64:ff9b::/96, 6to4
// 2002::/16) and the local-use NAT64 prefix 64:ff9b:1::/48; and for text that
// is no IP address.
bool is_public_address(std::string_view ip);

// An http or https URL as the client reads it for a request.
struct Target {
  bool https = false;
  std::string host;  // lower-case name, or IP address text (IPv6 without brackets)
  bool host_is_ip = false;
  std::uint16_t port = 0;  // the scheme's own when the URL names none
  std::string host_header;
  std::string request_target;  // the path ("/" when empty) and the query
  std::string origin;          // scheme://host:port
  // What the URL holds that a request never sends (user information, a
  // fragment) or sends as given (a query), for callers that refuse them.
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
};

// Reads `url` as every request of the client does: an http or https URL
// with a host name (letters, digits, '-', '.', '_') or an IP address, a port
// from 1 to 65535 or none, and a path that is empty or begins with "/".
// Text the URL parser cannot take never reaches it (velk/url.hpp). Throws
// InvalidUrlError for anything else, so a caller that checks a URL ahead
// with this function refuses exactly what a request would.
Target parse_target(std::string_view url);

// One request for HttpClient::send.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, after Host, User-Agent, Accept and Connection (a header
  // named here replaces the client's own). Names and values holding CR, LF
  // or NUL are refused.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with a Content-Length when not empty (or when the method is not
  // GET or HEAD).
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // GETs `url` and follows redirects. Gives the final response when its
  // status is 2xx, with the whole body. Throws InvalidUrlError,
  // BlockedAddressError, HttpStatusError, ResponseTooLarge or HttpError, and
  // velk::TimeoutError when a wait or the whole fetch runs out of time.
  velk::Awaitable<HttpResponse> get(std::string url) const;

  // Sends `request`. Redirects are followed only within the request's own
  // origin (scheme, host and port): a 307 or 308 repeats the method and
  // body, a 301, 302 or 303 after anything but GET or HEAD becomes a GET
  // without a body; a redirect to another origin is an HttpError. Otherwise
  // as `get`, except that an HttpStatusError carries the response's headers
  // and body. Throws velk::ValueError for a header that would break the
  // request's framing.
  velk::Awaitable<HttpResponse> send(HttpRequest request) const;

  const HttpClientOptions& options() const noexcept { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace velk_agent_harness::utils::http_client
