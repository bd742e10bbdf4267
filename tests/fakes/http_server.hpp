// A small scripted HTTP/1.1 server on 127.0.0.1 for tests of code that
// fetches over the network. It runs on its own thread, so the code under test
// talks to it over real sockets from its own io_context; nothing leaves the
// machine.
//
//   velk::testing::HttpTestServer server;
//   server.route("/a.png", {.headers = {{"Content-Type", "image/png"}}, .body = png});
//   server.route("/old", {.status = 302, .headers = {{"Location", "/a.png"}}});
//   fetch(server.url("/old"));
//   EXPECT_EQ(server.requests().size(), 2u);
//
// Routes match the request target's path (the part before "?"); an unknown
// path answers 404. With TLS, the server presents the certificate it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::testing {

struct HttpRoute {
  int status = 200;
  // Sent as given, in order. Content-Length, Transfer-Encoding and
  // Connection are added by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waits this long before sending anything.
  std::chrono::milliseconds delay{0};
  // Sends the body in pieces of this many bytes (0: at once), waiting
  // `piece_interval` before each piece.
  std::size_t piece_bytes = 0;
  std::chrono::milliseconds piece_interval{0};
  // Body framing: chunked, or ended by closing the connection; otherwise a
  // Content-Length header.
  bool chunked = false;
  bool close_delimited = false;
  // Announces this Content-Length instead of the body's own (0: the real one).
  std::uint64_t declared_length = 0;
  // Never answers; the connection stays open until the server stops.
  bool hang = false;
  // Sent as the whole head instead of the one the server builds (it must end
  // with the blank line); the body then goes out in pieces as given, with no
  // framing of the server's own. For malformed or hostile answers.
  std::string raw_head;
  // Keeps the connection open after the answer, until the server stops.
  bool hold_open = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The server name the client sent in its TLS hello ("" for none or plain HTTP).
  std::string sni;

  // The first value of header `name` (letter case ignored); "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// A certificate and its private key, in PEM.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate (its own issuer, usable as a trust anchor) for
// the given DNS names and IP addresses, valid from an hour ago for a day.
TestCertificate make_self_signed_certificate(const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_addresses);

class HttpTestServer {
 public:
  struct Options {
    // Serve HTTPS with this certificate when set.
    std::shared_ptr<TestCertificate> tls;
  };

  HttpTestServer();
  explicit HttpTestServer(Options options);
  // Stops the server; open connections are dropped.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Adds or replaces the answer for `path`.
  void route(const std::string& path, HttpRoute route);
  // Answers the requests for `path` with `routes` in turn; the last one then
  // answers every later request.
  void route_sequence(const std::string& path, std::vector<HttpRoute> routes);

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https).
  std::string origin() const;
  // origin() + path_and_query.
  std::string url(std::string_view path_and_query) const;

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
