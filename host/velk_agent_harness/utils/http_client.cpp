/*
 * Fetches http and https URLs with Boost.Beast coroutines, opening a new connection for each hop.
 * get and send both run follow_redirects, which parses the current URL into a Target, lets
 * fetch_hop resolve, filter addresses and connect, and has exchange send the request and read the
 * answer. A hop yields either a redirect location, which is resolved and parsed again, or the
 * final response. One Limits object travels through all hops, so that the overall deadline spans
 * the whole fetch while each single wait gets its own shorter limit. Failures surface as
 * exceptions, mostly through fail.
 */
#include "velk_agent_harness/utils/http_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <system_error>

#include "velk/url.hpp"

namespace velk_agent_harness::utils::http_client {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Operations started with this token return their error code in a tuple instead of throwing, so
// that each caller can pass it to fail with the name of its step.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);

// ------------------------------------------------------------- addresses --

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

bool public_v4(std::uint32_t a) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  static constexpr Net kBlocked[] = {
      {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
      {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
      {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
  };
  for (const auto& n : kBlocked) {
    if (in_v4(a, n.net, n.bits)) return false;
  }
  return true;
}

std::uint32_t v4_at(const asio::ip::address_v6::bytes_type& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Forms that carry an IPv4 address are judged by that address, so a private one is refused in its
// IPv6 spelling too. An address that matches none of the tests counts as public, so a new range to
// refuse needs its own line here.
bool public_v6(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  auto zeros = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // ::/96 holds the unspecified and loopback addresses and the deprecated
  // IPv4-compatible form; ::ffff:0:0/96 the IPv4-mapped form.
  if (zeros(0, 12)) return v4_at(b, 12) > 1 && public_v4(v4_at(b, 12));
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return public_v4(v4_at(b, 12));
  // NAT64 well-known prefix 64:ff9b::/96 and its local-use 64:ff9b:1::/48.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zeros(4, 12)) return public_v4(v4_at(b, 12));
    if (b[4] == 0x00 && b[5] == 0x01) return false;
  }
  if (b[0] == 0x01 && b[1] == 0x00 && zeros(2, 8)) return false;                       // 100::/64 discard
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;      // documentation
  if (b[0] == 0x20 && b[1] == 0x02) return public_v4(v4_at(b, 2));                     // 6to4
  // The mask drops the lowest bit, so both fc and fd as first byte match.
  if ((b[0] & 0xfe) == 0xfc) return false;                                             // unique local
  // Only the top two bits of the second byte are compared, which covers fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                             // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                             // site-local
  if (b[0] == 0xff) return false;                                                      // multicast
  return true;
}

bool public_address(const asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4().to_uint());
  return public_v6(address.to_v6());
}

// ------------------------------------------------------------------ URLs --

bool host_name_char(char c) {
  // Capitals are missing because parse_target lowers them before it asks. The name it tests is
  // already percent-decoded, so an encoded "/" or space in a host is refused here as well.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

Target parse_target(std::string_view text) {
  using Part = InvalidUrlError::Part;
  // Only an http or https URL with an authority reaches the parser (velk/url.hpp).
  if (!velk::url_bytes_allowed(text)) throw InvalidUrlError("invalid URL");
  if (!velk::is_http_url(text)) throw InvalidUrlError("URL must begin with http:// or https://");
  auto parsed = urls::parse_uri(text);
  if (!parsed) throw InvalidUrlError("invalid URL");
  const urls::url_view u = *parsed;
  Target t;
  if (u.scheme_id() == urls::scheme::http) {
    t.https = false;
  } else if (u.scheme_id() == urls::scheme::https) {
    t.https = true;
  } else {
    throw InvalidUrlError("unsupported URL scheme");
  }
  if (!u.has_authority()) throw InvalidUrlError("URL has no host", Part::host);
  // The parser lets a path that does not begin with "/" follow the authority
  // ("http://u:p@ss@host/", "http://host:80x/", "http://[::1]x/"), which the
  // URL grammar does not: read so, it would reach another host or port than
  // the one meant. What is left over follows the port when there is one,
  // else the host.
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') {
    if (u.has_port()) throw InvalidUrlError("invalid port", Part::port);
    throw InvalidUrlError("invalid host", Part::host);
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      // This form has no square brackets, which suits address parsing and certificate checks; they
      // are added further down for the Host header and the origin.
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::name: {
      std::string name = u.host_name();
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!host_name_char(c)) throw InvalidUrlError("invalid host name", Part::host);
      }
      if (name.empty()) throw InvalidUrlError("URL has no host", Part::host);
      t.host = std::move(name);
      break;
    }
    default:
      throw InvalidUrlError("unsupported host", Part::host);
  }
  const std::uint16_t default_port = t.https ? 443 : 80;
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    unsigned long port = 0;
    for (char c : u.port()) {
      port = port * 10 + static_cast<unsigned long>(c - '0');  // the grammar admits digits only
      // Checked after each digit, so a long run of digits is refused before the number can
      // overflow. Leading zeros do no harm: "0080" gives 80.
      if (port > 65535) throw InvalidUrlError("invalid port", Part::port);
    }
    if (port == 0) throw InvalidUrlError("invalid port", Part::port);
    t.port = static_cast<std::uint16_t>(port);
  }
  const std::string bracketed = u.host_type() == urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == default_port ? bracketed : bracketed + ":" + std::to_string(t.port);
  t.origin = std::string(t.https ? "https" : "http") + "://" + bracketed + ":" + std::to_string(t.port);
  // Path and query stay percent-encoded as given, since decoding could change which resource they
  // name. The fragment is not sent; only its presence is recorded.
  t.request_target = std::string(u.encoded_path());
  if (t.request_target.empty()) t.request_target = "/";
  if (u.has_query()) {
    t.request_target += '?';
    t.request_target += std::string(u.encoded_query());
  }
  t.has_userinfo = u.has_userinfo();
  t.has_query = u.has_query();
  t.has_fragment = u.has_fragment();
  return t;
}

namespace {

std::string resolve_location(std::string_view current, std::string_view location) {
  if (!velk::url_bytes_allowed(location)) throw HttpError("invalid redirect location");
  // Only an http or https URL or a reference without a scheme reaches the
  // parser (velk/url.hpp); a redirect elsewhere fails as such a URL given to
  // get() does. `current` passed parse_target.
  if (!velk::is_http_url(location) && !velk::is_relative_url_reference(location)) {
    throw InvalidUrlError("redirect to a URL that is not http or https");
  }
  auto base = urls::parse_uri(current);
  auto ref = urls::parse_uri_reference(location);
  if (!base || !ref) throw HttpError("invalid redirect location");
  urls::url dest;
  if (!urls::resolve(*base, *ref, dest)) throw HttpError("invalid redirect location");
  return std::string(dest.buffer());
}

// ---------------------------------------------------------------- limits --

// The two time limits of one fetch: each wait, and the whole fetch.
struct Limits {
  Clock::duration wait;
  Clock::time_point deadline;
  bool bounded_by_deadline = false;  // the current wait ends at the deadline

  // Gives the end of the next wait, the earlier of now plus `wait` and the deadline, and throws
  // when the deadline has already passed. With a wait of 10 s and 4 s left, it returns the
  // deadline. Call it afresh before each operation: timed_out takes its message from the flag set
  // by the latest call.
  Clock::time_point next_wait_end() {
    const auto now = Clock::now();
    const auto end = now + wait;
    bounded_by_deadline = deadline <= end;
    if (bounded_by_deadline && deadline <= now) throw velk::TimeoutError("deadline exceeded");
    return bounded_by_deadline ? deadline : end;
  }
  [[noreturn]] void timed_out() const { throw velk::TimeoutError(bounded_by_deadline ? "deadline exceeded" : "timed out"); }
};

Clock::duration seconds(double s) {
  // Going through a floating-point duration keeps fractions: 0.25 becomes 250 ms instead of 0.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Cancellation passes as itself; a stream time-out becomes TimeoutError;
// anything else an HttpError naming the step.
[[noreturn]] void fail(const error_code& ec, std::string_view step, const Limits& limits) {
  // An aborted operation is how cancellation shows up; it keeps its own type so that callers do
  // not mistake it for a network failure.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == beast::error::timeout) limits.timed_out();
  throw HttpError(std::string(step) + ": " + ec.message());
}

// ------------------------------------------------------------------- TLS --

std::shared_ptr<ssl::context> make_tls_context(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  // Without peer verification the handshake would accept a certificate from any issuer. The host
  // name is checked separately, by the callback that fetch_hop installs.
  ctx->set_verify_mode(ssl::verify_peer);
  if (ca_file.empty()) {
    ctx->set_default_verify_paths();
  } else {
    ctx->load_verify_file(ca_file);
  }
  return ctx;
}

std::shared_ptr<ssl::context> tls_context(const std::string& ca_file) {
  // A context for a named CA file is built on each call, so the file is read again for each https
  // hop. The context for the system's store is built once, on first use, and shared from then on.
  if (!ca_file.empty()) return make_tls_context(ca_file);
  static const std::shared_ptr<ssl::context> system_store = make_tls_context("");
  return system_store;
}

// ------------------------------------------------------------------ hops --

struct Hop {
  // When this is set, the response holds nothing but the status, which follow_redirects needs to
  // choose the next method.
  std::optional<std::string> location;  // set for a redirect
  HttpResponse response;
};

std::string status_message(int status, std::string_view reason) {
  std::string message = "HTTP status " + std::to_string(status);
  if (!reason.empty()) message += " " + std::string(reason);
  return message;
}

bool is_redirect(int status) {
  // Other 3xx codes, such as 300 and 304, are not followed and end up as failed statuses in
  // exchange.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves the host within the wait limit. The system resolver cannot be
// interrupted, so on time-out the lookup is abandoned: it finishes on its own
// and its result is dropped.
velk::Awaitable<std::vector<tcp::endpoint>> resolve(const Target& t, Limits& limits) {
  error_code parse_ec;
  // A literal address needs no lookup and becomes the single endpoint.
  const auto literal = asio::ip::make_address(t.host, parse_ec);
  if (!parse_ec) {
    std::vector<tcp::endpoint> one;
    one.emplace_back(literal, t.port);
    co_return one;
  }
  // Shared between the coroutine and the resolver's handler, because after a time-out the handler
  // may still run when the coroutine has gone.
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  // The timer serves both as time limit and as wake-up signal: the handler cancels it once the
  // lookup is finished. An aborted wait therefore means a result when `done` is set, and
  // cancellation from outside when it is not.
  state->timer.expires_at(limits.next_wait_end());
  state->resolver.async_resolve(t.host, std::to_string(t.port), tcp::resolver::numeric_service,
                                [state](const error_code& ec, tcp::resolver::results_type results) {
                                  // The coroutine has already given up on this lookup; its late
                                  // result must not be stored.
                                  if (state->done) return;
                                  state->done = true;
                                  state->ec = ec;
                                  state->results = std::move(results);
                                  state->timer.cancel();
                                });
  auto [wait_ec] = co_await state->timer.async_wait(kUseAwaitable);
  if (!state->done) {
    // Set before leaving, so that the handler drops whatever still arrives.
    state->done = true;
    state->resolver.cancel();
    if (wait_ec == asio::error::operation_aborted) throw boost::system::system_error(wait_ec);
    limits.timed_out();
  }
  if (state->ec) fail(state->ec, "resolve", limits);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : state->results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// What goes out on one hop besides the target.
struct Outgoing {
  std::string method = "GET";
  // Borrowed, not owned: the list must live until the last hop is over, as each hop reads it
  // again.
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  std::string body;
  // Keep the head and read the body of a final status outside 2xx (send).
  bool read_error_body = false;
};

// Sends one request and reads one response. `stream` carries the data, while `tcp` is the layer
// that holds the timer: for http both are the same object, for https `tcp` lies beneath the TLS
// stream. The expiry is set anew before each operation, otherwise the time spent on earlier ones
// would count against it.
template <class Stream>
velk::Awaitable<Hop> exchange(Stream& stream, beast::tcp_stream& tcp, const Target& t, const HttpClientOptions& options,
                        Limits& limits, const Outgoing& out) {
  http::request<http::string_body> request(http::string_to_verb(out.method), t.request_target, 11);
  // A method that Beast has no verb for must be set as text.
  if (request.method() == http::verb::unknown) request.method_string(out.method);
  request.set(http::field::host, t.host_header);
  request.set(http::field::user_agent, "velk_agent_harness");
  request.set(http::field::accept, "*/*");
  // The connection serves this one exchange and is then dropped, so the server is asked not to
  // keep it open.
  request.set(http::field::connection, "close");
  if (out.headers != nullptr) {
    // set replaces a field of the same name, so the caller's headers override the defaults above,
    // and of a name given twice the last value is sent.
    for (const auto& [name, value] : *out.headers) request.set(name, value);
  }
  if (!out.body.empty() || (request.method() != http::verb::get && request.method() != http::verb::head)) {
    request.body() = out.body;
    // Runs after the caller's headers, so that the length sent is that of the actual body. A POST
    // with an empty body still announces a length of 0; a GET without a body skips this.
    request.prepare_payload();
  }

  tcp.expires_at(limits.next_wait_end());
  {
    auto [ec, n] = co_await http::async_write(stream, request, kUseAwaitable);
    if (ec) fail(ec, "send", limits);
  }

  // Bounded, so that framing that never ends (a chunk header or trailer that
  // goes on and on) fails instead of piling up in memory: the head and one
  // read fit with room to spare, body bytes go on into `chunk`.
  constexpr std::size_t kHeaderLimit = 64 * 1024;
  beast::flat_buffer buffer(4 * kHeaderLimit);
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(kHeaderLimit);
  // The parser's own limit is switched off because the cap is enforced below, where the error can
  // report the size received.
  parser.body_limit(boost::none);
  tcp.expires_at(limits.next_wait_end());
  {
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseAwaitable);
    if (ec) fail(ec, "receive", limits);
  }

  Hop hop;
  const auto& head = parser.get();
  const int status = static_cast<int>(head.result_int());
  // The body of a redirect is left unread. A redirect status without a Location header goes on and
  // counts as failed.
  if (is_redirect(status) && head.find(http::field::location) != head.end()) {
    hop.location = std::string(head[http::field::location]);
    hop.response.status = status;
    co_return hop;
  }
  const bool failed = status < 200 || status > 299;
  // get stops here with the status alone; send reads the body first and throws after the loop.
  if (failed && !out.read_error_body) throw HttpStatusError(status, status_message(status, head.reason()));
  HttpResponse& response = hop.response;
  response.status = status;
  response.reason = std::string(head.reason());
  for (const auto& field : head) response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

  const std::uint64_t cap = options.max_body_bytes;
  auto too_large = [cap](std::uint64_t received) {
    return ResponseTooLarge(received, "response body of " + std::to_string(received) + " bytes exceeds the limit of " +
                                          std::to_string(cap) + " bytes");
  };
  // A declared length above the cap is refused before the body is read. A chunked response
  // declares none, so the count in the loop has to catch it.
  if (const auto declared = parser.content_length(); declared && *declared > cap) throw too_large(*declared);

  std::array<char, 64 * 1024> chunk;
  while (!parser.is_done()) {
    // The parser is given the whole chunk again on each pass and lowers `size` to the space left
    // over. If 65036 of 65536 bytes remain free, 500 bytes have arrived.
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    tcp.expires_at(limits.next_wait_end());
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kUseAwaitable);
    // This code only says that the chunk is full; the next pass offers it empty again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) fail(ec, "receive", limits);
    const std::size_t got = chunk.size() - parser.get().body().size;
    // Tested before appending, so the stored body never grows past the cap.
    if (response.body.size() + got > cap) throw too_large(response.body.size() + got);
    response.body.append(chunk.data(), got);
  }
  if (failed) {
    throw HttpStatusError(status, status_message(status, response.reason), std::move(response.headers),
                          std::move(response.body));
  }
  co_return hop;
}

// Runs one hop: look up, filter, connect, then exchange, with a TLS handshake before it for https.
// The connection goes to the very endpoints that were checked; a second lookup by name could
// return different addresses and make the check worthless.
velk::Awaitable<Hop> fetch_hop(const Target& t, const HttpClientOptions& options, const std::string& trusted_origin,
                         Limits& limits, const Outgoing& out) {
  std::vector<tcp::endpoint> endpoints = co_await resolve(t, limits);
  // The exception covers one exact origin, scheme and port included. A redirect that leaves it is
  // filtered like any other target.
  if (!options.allow_private_networks && t.origin != trusted_origin) {
    std::vector<tcp::endpoint> allowed;
    for (const auto& e : endpoints) {
      if (public_address(e.address())) allowed.push_back(e);
    }
    if (allowed.empty()) {
      const std::string shown = endpoints.empty() ? t.host : endpoints.front().address().to_string();
      throw BlockedAddressError("refused to connect to " + shown + ": not a public address");
    }
    endpoints = std::move(allowed);
  }

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(ex);
  tcp.expires_at(limits.next_wait_end());
  {
    // The endpoints are tried in turn, and one expiry covers all the attempts together.
    auto [ec, endpoint] = co_await tcp.async_connect(endpoints, kUseAwaitable);
    if (ec) fail(ec, "connect", limits);
  }
  if (!t.https) co_return co_await exchange(tcp, tcp, t, options, limits, out);

  const auto ctx = tls_context(options.ca_file);
  // The TLS stream takes over the socket, so `tcp` must not be used from here on; `lowest` reaches
  // the moved one.
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), *ctx);
  // Tells a server with several certificates which host is wanted. The extension carries names
  // only, so it is left out for a literal address.
  if (!t.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
    throw HttpError("TLS: cannot set the server name");
  }
  // Verifying the chain alone would accept a valid certificate issued for some other host; this
  // ties it to the one in the URL.
  tls.set_verify_callback(ssl::host_name_verification(t.host));
  beast::tcp_stream& lowest = beast::get_lowest_layer(tls);
  lowest.expires_at(limits.next_wait_end());
  {
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kUseAwaitable);
    if (ec) fail(ec, "TLS handshake", limits);
  }
  co_return co_await exchange(tls, lowest, t, options, limits, out);
}

}  // namespace

// Compares names without regard to ASCII case and returns the first match. A missing header and
// one with an empty value both give an empty string.
std::string HttpResponse::header(std::string_view name) const {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  for (const auto& [key, value] : headers) {
    if (same(key, name)) return value;
  }
  return {};
}

bool is_public_address(std::string_view ip) {
  error_code ec;
  const auto address = asio::ip::make_address(std::string(ip), ec);
  // Text that is not an address, such as a host name, gives false; nothing is looked up.
  return !ec && public_address(address);
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // refused too.
  if (!(options_.timeout > 0) || !std::isfinite(options_.timeout)) throw velk::ValueError("timeout must be a positive number of seconds");
  if (!(options_.deadline > 0) || !std::isfinite(options_.deadline)) throw velk::ValueError("deadline must be a positive number of seconds");
  if (options_.max_redirects < 0) throw velk::ValueError("max_redirects must not be negative");
  if (!options_.trusted_origin.empty()) options_.trusted_origin = parse_target(options_.trusted_origin).origin;
}

namespace {

// Fetches `url`, following redirects up to the client's limit; with
// `same_origin` a redirect to another origin is refused. A 301, 302 or 303
// turns any method but GET and HEAD into a GET without a body.
velk::Awaitable<HttpResponse> follow_redirects(const HttpClientOptions& options, std::string url, Outgoing out,
                                               bool same_origin) {
  // The deadline is fixed once, outside the loop, so a chain of redirects cannot extend it.
  Limits limits{seconds(options.timeout), Clock::now() + seconds(options.deadline)};
  std::string current = std::move(url);
  const std::string origin = same_origin ? parse_target(current).origin : std::string();
  for (int redirects = 0;;) {
    const Target target = parse_target(current);
    Hop hop = co_await fetch_hop(target, options, options.trusted_origin, limits, out);
    if (!hop.location) {
      hop.response.url = std::move(current);
      co_return std::move(hop.response);
    }
    // With a limit of 2 the third redirect fails; with 0 the first one does.
    if (redirects >= options.max_redirects) {
      throw HttpError("too many redirects (more than " + std::to_string(options.max_redirects) + ")");
    }
    ++redirects;
    current = resolve_location(current, *hop.location);
    // Checked before the next hop starts, so neither the headers nor the body reach the other
    // origin.
    if (same_origin && parse_target(current).origin != origin) throw HttpError("redirect to another origin refused");
    const int status = hop.response.status;
    // 307 and 308 ask for the same request again, so method and body stay. After a 303, a POST
    // goes on as a GET.
    if (status != 307 && status != 308 && out.method != "GET" && out.method != "HEAD") {
      out.method = "GET";
      out.body.clear();
    }
  }
}

}  // namespace

velk::Awaitable<HttpResponse> HttpClient::get(std::string url) const {
  // The defaults are a GET without extra headers or body, and a failed status whose body is not
  // read. With no caller headers to carry along, redirects to other origins are allowed.
  Outgoing out;
  co_return co_await follow_redirects(options_, std::move(url), std::move(out), false);
}

namespace {

bool framing_safe(std::string_view text) {
  // The length is given because the literal contains a zero byte, where it would otherwise end. A
  // line break inside a value would end the header line early and let the rest be read as another
  // header.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string HttpStatusError::header(std::string_view name) const {
  HttpResponse view;
  // Copies the headers into a temporary response to reuse its lookup rules.
  view.headers = headers_;
  return view.header(name);
}

// Checks method and headers before anything goes out, then fetches within one origin. Unlike get,
// it reads the body of a failed status, so that the HttpStatusError it throws carries headers and
// body.
velk::Awaitable<HttpResponse> HttpClient::send(HttpRequest request) const {
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), token_char)) {
    throw velk::ValueError("invalid HTTP method");
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) throw velk::ValueError("invalid HTTP header name");
    if (!framing_safe(value)) throw velk::ValueError("invalid HTTP header value");
  }
  // The pointer refers to this coroutine's own parameter, which lives until the fetch has ended,
  // so it holds across redirects. For the same reason `request.headers` must not be moved or
  // changed here.
  Outgoing out{request.method, &request.headers, std::move(request.body), true};
  co_return co_await follow_redirects(options_, std::move(request.url), std::move(out), true);
}

}  // namespace velk_agent_harness::utils::http_client
