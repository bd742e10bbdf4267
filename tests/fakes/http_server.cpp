/*
 * Runs a scripted HTTP or HTTPS server on a loopback port with one background thread. The accept
 * loop starts a coroutine per connection, which does the TLS handshake if configured, reads one
 * request, records it, picks the scripted answer for its path and writes that out with the
 * asked-for delays and framing. The test's thread sets routes and reads recorded requests while
 * the server thread uses both, so a mutex guards them. The constructor returns with the port
 * already listening, and the destructor stops the loop and joins the thread.
 */
#include "fakes/http_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

namespace velk::testing {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes awaited operations return their error code as a value instead of throwing, so a dropped
// connection just ends its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: passing tolower a negative char is undefined behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string reason_of(int status) {
  return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// Turns a C free function into a stateless deleter type, so unique_ptr can own OpenSSL objects and
// release them on every exit, throws included.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return {};
}

// Tells an absent header from one sent with an empty value, which header() cannot.
bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return true;
  }
  return false;
}

TestCertificate make_self_signed_certificate(const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_addresses) {
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  std::unique_ptr<X509, Deleter<X509, X509_free>> cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // This pointer belongs to the certificate and must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velk test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  // Appended piece by piece: a `"," + std::string(...)` chain trips a false -Wrestrict in GCC 12 at -O3.
  const auto add_name = [&san](std::string_view kind, const std::string& value) {
    if (!san.empty()) san += ',';
    san += kind;
    san += value;
  };
  for (const auto& d : dns_names) add_name("DNS:", d);
  for (const auto& ip : ip_addresses) add_name("IP:", ip);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("certificate extension failed");
    // The certificate takes its own copy, so `ext` still has to be freed.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!san.empty()) add(NID_subject_alt_name, san);
  add(NID_basic_constraints, "critical,CA:TRUE");
  // Signing comes last because the signature covers the fields and extensions set above.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) throw std::runtime_error("certificate signing failed");

  auto to_pem = [](auto write) {
    std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
    write(bio.get());
    char* data = nullptr;
    // `data` points into memory the BIO owns, so the bytes are copied into a string before the BIO
    // is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  TestCertificate out;
  out.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

// Holds the state shared by the test's thread and the server thread. `mutex` covers `routes` and
// `requests`; `tls` and `port` are set before the thread starts and only read afterwards.
struct HttpTestServer::Impl {
  // Declared first so that it outlives the streams still held by io.
  std::unique_ptr<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  // Per path, the answers still to give; the last one stays.
  std::map<std::string, std::vector<HttpRoute>> routes;
  std::vector<RecordedRequest> requests;

  // Picks the answer by path, so "/a?x=1" looks up "/a". With answers A and B queued, the first
  // request takes A and removes it, and B then stays for later ones. Returns a copy, so the lock
  // is not held while the answer is sent. An empty sequence gives 404, like an unknown path.
  HttpRoute route_for(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mutex);
    auto it = routes.find(path);
    if (it != routes.end() && !it->second.empty()) {
      HttpRoute route = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return route;
    }
    HttpRoute missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
  }

  template <class Stream>
  asio::awaitable<void> answer(Stream& stream, std::string sni) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
    // A client that leaves before sending a full request is not recorded.
    if (ec) co_return;
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& f : request) recorded.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    recorded.body = request.body();
    recorded.sni = std::move(sni);
    {
      // Recording comes before any delay or hang, so a test can see a request that is still
      // unanswered. The block releases the lock before route_for() takes the same non-recursive
      // mutex.
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
    }
    const HttpRoute route = route_for(recorded.target);
    asio::steady_timer timer(io);
    if (route.hang) {
      // An hour stands in for "never"; stopping the server ends the wait earlier.
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(kTuple);
      co_return;
    }
    if (route.delay.count() > 0) {
      timer.expires_after(route.delay);
      co_await timer.async_wait(kTuple);
    }
    const bool raw = !route.raw_head.empty();
    const bool chunked = route.chunked && !raw;
    std::string head = route.raw_head;
    if (!raw) {
      head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason_of(route.status) + "\r\n";
      for (const auto& [k, v] : route.headers) head += k + ": " + v + "\r\n";
      // Chunked framing wins over `close_delimited`, and neither form sends a Content-Length.
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!route.close_delimited) {
        // A declared 10 for a 5-byte body leaves the client expecting five bytes that never come.
        const std::uint64_t length = route.declared_length ? route.declared_length : route.body.size();
        head += "Content-Length: " + std::to_string(length) + "\r\n";
      }
      // answer() reads a single request per connection, so the client is told not to reuse it.
      head += "Connection: close\r\n\r\n";
    }
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
    if (wec) co_return;

    // A 10-byte body with `piece_bytes` 4 goes out as 4, 4 and 2 bytes. The minimum of 1 keeps the
    // step above zero; an empty body skips the loop.
    const std::size_t piece = route.piece_bytes ? route.piece_bytes : std::max<std::size_t>(route.body.size(), 1);
    for (std::size_t at = 0; at < route.body.size(); at += piece) {
      if (route.piece_interval.count() > 0) {
        timer.expires_after(route.piece_interval);
        co_await timer.async_wait(kTuple);
      }
      const std::string part = route.body.substr(at, piece);
      std::string wire = part;
      if (chunked) {
        char size[32];
        // Chunk sizes are written in hexadecimal, so a 26-byte piece is announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        wire = size + part + "\r\n";
      }
      auto [pec, pn] = co_await asio::async_write(stream, asio::buffer(wire), kTuple);
      if (pec) co_return;
    }
    if (chunked) {
      // A chunk of size zero marks the end of a chunked body; without it the client would see a
      // truncated answer.
      std::string last = "0\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(last), kTuple);
    }
    if (route.hold_open) {
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(kTuple);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      co_await answer(socket, "");
      boost::system::error_code ignored;
      // The client may already have closed its end, so an error here is expected and dropped.
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    // A client that rejects the certificate during the handshake leaves no recorded request.
    if (ec) co_return;
    // Null when the client sent no server name, which is then recorded as "".
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await answer(stream, name ? name : "");
    boost::system::error_code ignored;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a hanging or slow route does not hold up the
      // others.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

HttpTestServer::HttpTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
    impl_->tls->use_private_key(asio::buffer(options.tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so servers can run side by side; the real number is
  // read back after binding.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, as run() would return at once if the context had no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Makes run() return without waiting for open sessions. The join must follow before `impl_` is
  // destroyed, because the thread uses it through a raw pointer.
  impl_->io.stop();
  impl_->thread.join();
}

void HttpTestServer::route(const std::string& path, HttpRoute route) {
  std::lock_guard lock(impl_->mutex);
  // Also drops whatever is left of an earlier sequence for this path.
  impl_->routes[path] = {std::move(route)};
}

void HttpTestServer::route_sequence(const std::string& path, std::vector<HttpRoute> routes) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(routes);
}

std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpTestServer::url(std::string_view path_and_query) const { return origin() + std::string(path_and_query); }

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, so the caller's list does not change as more requests
  // arrive.
  return impl_->requests;
}

}  // namespace velk::testing
