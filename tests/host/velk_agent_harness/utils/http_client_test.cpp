#include "velk_agent_harness/utils/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::utils::http_client;
using velk::testing::HttpRoute;
using velk::testing::HttpTestServer;
using Clock = std::chrono::steady_clock;

// Short limits and the loopback server allowed: what most tests need.
HttpClientOptions local(HttpClientOptions o = {}) {
  o.allow_private_networks = true;
  if (o.timeout == 10.0) o.timeout = 2.0;
  if (o.deadline == 30.0) o.deadline = 5.0;
  return o;
}

HttpResponse fetch(const HttpClientOptions& options, const std::string& url) {
  return velk::run(HttpClient(options).get(url));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(HttpClient, GetsBodyAndHeadersAndSendsNoCredentialsOrEncodings) {
  HttpTestServer server;
  server.route("/img", {.headers = {{"Content-Type", "image/png"}, {"X-Extra", "1"}}, .body = "PNGDATA"});
  const std::string port = std::to_string(server.port());
  const auto r = fetch(local(), "http://user:secret@127.0.0.1:" + port + "/img?sig=abc#frag");

  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "PNGDATA");
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.header("CONTENT-TYPE"), "image/png");
  EXPECT_EQ(r.header("missing"), "");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/img?sig=abc");
  EXPECT_EQ(req.header("Host"), "127.0.0.1:" + port);
  EXPECT_FALSE(req.has_header("Accept-Encoding"));
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_FALSE(req.has_header("Cookie"));
}

TEST(HttpClient, FollowsUpToFiveRedirectsOfEveryKind) {
  HttpTestServer server;
  server.route("/r1", {.status = 301, .headers = {{"Location", "/r2"}}});
  server.route("/r2", {.status = 302, .headers = {{"Location", server.url("/dir/r3")}}});
  server.route("/dir/r3", {.status = 303, .headers = {{"Location", "r4?q=1"}}});  // relative to /dir/
  server.route("/dir/r4", {.status = 307, .headers = {{"Location", "//127.0.0.1:" + std::to_string(server.port()) + "/r5"}}});
  server.route("/r5", {.status = 308, .headers = {{"Location", "/final"}}});
  server.route("/final", {.body = "done"});
  server.route("/r0", {.status = 302, .headers = {{"Location", "/r1"}}});

  const auto r = fetch(local(), server.url("/r1"));
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.url, server.url("/final"));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].target, "/dir/r4?q=1");

  // Six redirects are one too many.
  try {
    fetch(local(), server.url("/r0"));
    FAIL() << "expected an error";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "too many redirects (more than 5)");
  }
  EXPECT_EQ(server.requests().size(), 6u + 6u);
}

TEST(HttpClient, RedirectLoopsAndRedirectsOutOfHttpFail) {
  HttpTestServer server;
  server.route("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  server.route("/file", {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  EXPECT_THROW(fetch(local(), server.url("/loop")), HttpError);
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_THROW(fetch(local(), server.url("/file")), InvalidUrlError);
}

TEST(HttpClient, FailureStatusesFailBeforeTheBodyIsRead) {
  HttpTestServer server;
  struct Case {
    std::string path;
    HttpRoute route;
    int status;
  };
  const std::vector<Case> cases = {
      {"/404", {.status = 404, .body = "missing"}, 404},
      {"/500", {.status = 500, .body = "oops"}, 500},
      {"/nolocation", {.status = 302}, 302},
      {"/204", {.status = 204}, 0},  // 2xx: fine, empty body
      // Announces a huge body: the status decides, not the size.
      {"/huge404", {.status = 404, .body = "x", .declared_length = 1ull << 40}, 404},
  };
  for (const auto& c : cases) server.route(c.path, c.route);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClientOptions o;
    o.max_body_bytes = 10;
    if (c.status == 0) {
      EXPECT_EQ(fetch(local(o), server.url(c.path)).body, "");
      continue;
    }
    try {
      fetch(local(o), server.url(c.path));
      ADD_FAILURE() << "expected HttpStatusError";
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()).find("127.0.0.1"), std::string::npos) << "messages never show the URL";
    }
  }
}

TEST(HttpClient, BodyCapIsEnforcedWhileStreaming) {
  HttpTestServer server;
  const std::string big(1000, 'x');
  server.route("/exact", {.body = std::string(250, 'e')});
  server.route("/length", {.body = std::string(251, 'l')});
  server.route("/chunked", {.body = big, .piece_bytes = 100, .chunked = true});
  server.route("/eof", {.body = big, .piece_bytes = 100, .close_delimited = true});
  // Claims a terabyte; refused on the header, before any body byte.
  server.route("/liar", {.body = "x", .declared_length = 1ull << 40});

  HttpClientOptions o;
  o.max_body_bytes = 250;
  EXPECT_EQ(fetch(local(o), server.url("/exact")).body.size(), 250u);

  struct Case {
    std::string path;
    std::uint64_t min, max;
  };
  for (const Case& c : std::vector<Case>{{"/length", 251, 251}, {"/chunked", 251, 1000}, {"/eof", 251, 1000},
                                         {"/liar", 1ull << 40, 1ull << 40}}) {
    SCOPED_TRACE(c.path);
    try {
      fetch(local(o), server.url(c.path));
      ADD_FAILURE() << "expected ResponseTooLarge";
    } catch (const ResponseTooLarge& e) {
      EXPECT_GE(e.received(), c.min);
      EXPECT_LE(e.received(), c.max);
    }
  }
}

TEST(HttpClient, FramingThatNeverEndsIsNotKeptInMemory) {
  // Chunked answers whose framing (a chunk header, the trailer) never ends:
  // the client gives up after a bounded amount, instead of collecting all it
  // is sent until a time limit strikes.
  HttpTestServer server;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string junk(16 << 20, 'x');
  server.route("/chunk-header", {.body = "1;" + junk, .piece_bytes = 1 << 20, .raw_head = head, .hold_open = true});
  server.route("/trailer", {.body = "0\r\nX-T: " + junk, .piece_bytes = 1 << 20, .raw_head = head, .hold_open = true});
  for (const std::string path : {"/chunk-header", "/trailer"}) {
    SCOPED_TRACE(path);
    HttpClientOptions o;
    o.max_body_bytes = 250;
    const auto started = Clock::now();
    try {
      fetch(local(o), server.url(path));
      ADD_FAILURE() << "expected an error";
    } catch (const velk::TimeoutError& e) {
      ADD_FAILURE() << "read until the time limit: " << e.what();
    } catch (const HttpError& e) {
      EXPECT_NE(std::string(e.what()).find("buffer overflow"), std::string::npos) << e.what();
    }
    EXPECT_LT(seconds_since(started), 1.5);
  }

  // Large bodies in large chunks, or in one piece, still pass whole.
  const std::string big(3 << 20, 'b');
  server.route("/big-chunks", {.body = big, .piece_bytes = 1 << 20, .chunked = true});
  server.route("/big", {.body = big});
  EXPECT_EQ(fetch(local(), server.url("/big-chunks")).body, big);
  EXPECT_EQ(fetch(local(), server.url("/big")).body, big);
}

TEST(HttpClient, EachWaitAndTheWholeFetchAreBounded) {
  HttpTestServer server;
  server.route("/slow", {.body = "late", .delay = std::chrono::milliseconds(1500)});
  // Every piece comes within the wait limit, but the whole takes too long.
  server.route("/trickle", {.body = std::string(20, 't'), .piece_bytes = 1, .piece_interval = std::chrono::milliseconds(60)});
  server.route("/brisk", {.body = std::string(5, 'b'), .piece_bytes = 1, .piece_interval = std::chrono::milliseconds(20)});

  HttpClientOptions o;
  o.timeout = 0.15;
  o.deadline = 0.35;
  auto started = Clock::now();
  try {
    fetch(local(o), server.url("/slow"));
    ADD_FAILURE() << "expected a time-out";
  } catch (const velk::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "timed out");
  }
  EXPECT_LT(seconds_since(started), 1.0);

  started = Clock::now();
  try {
    fetch(local(o), server.url("/trickle"));
    ADD_FAILURE() << "expected the deadline";
  } catch (const velk::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "deadline exceeded");
  }
  EXPECT_LT(seconds_since(started), 1.0);

  EXPECT_EQ(fetch(local(o), server.url("/brisk")).body, "bbbbb");
}

TEST(HttpClient, CancellationEndsAFetchAtOnce) {
  HttpTestServer server;
  server.route("/hang", {.hang = true});
  HttpClient client(local());  // its own limits are seconds away
  const auto started = Clock::now();
  EXPECT_THROW(velk::run(velk::with_timeout(client.get(server.url("/hang")), std::chrono::milliseconds(100))),
               velk::TimeoutError);
  EXPECT_LT(seconds_since(started), 1.0);
}

TEST(HttpClient, PrivateNetworkGuardChecksEveryHop) {
  HttpTestServer server;
  server.route("/img", {.body = "ok"});
  server.route("/bounce", {.status = 302, .headers = {{"Location", "http://localhost:" + std::to_string(server.port()) + "/img"}}});
  server.route("/stay", {.status = 302, .headers = {{"Location", "/img"}}});

  HttpClientOptions guarded;
  guarded.timeout = 2.0;
  for (const std::string& url : {server.url("/img"), "http://localhost:" + std::to_string(server.port()) + "/img",
                                 "http://[::1]:" + std::to_string(server.port()) + "/img",
                                 "http://2130706433:" + std::to_string(server.port()) + "/img"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(fetch(guarded, url), BlockedAddressError);
  }
  EXPECT_TRUE(server.requests().empty());

  // A trusted origin passes, and so do its redirects to itself; a redirect
  // elsewhere is checked again.
  HttpClientOptions trusted = guarded;
  trusted.trusted_origin = server.origin();
  EXPECT_EQ(fetch(trusted, server.url("/stay")).body, "ok");
  EXPECT_THROW(fetch(trusted, server.url("/bounce")), BlockedAddressError);
  EXPECT_EQ(server.requests().size(), 3u);

  EXPECT_EQ(fetch(local(), server.url("/bounce")).body, "ok");
}

TEST(HttpClient, PublicAddressRule) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  for (const Case& c : std::vector<Case>{
           {"8.8.8.8", true},         {"93.184.216.34", true},     {"0.0.0.0", false},
           {"10.1.2.3", false},       {"100.100.100.200", false},  {"127.0.0.1", false},
           {"169.254.169.254", false}, {"172.16.0.1", false},      {"172.32.0.1", true},
           {"192.168.1.1", false},    {"198.18.0.1", false},       {"224.0.0.1", false},
           {"255.255.255.255", false}, {"::", false},              {"::1", false},
           {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true},  {"::127.0.0.1", false},
           {"64:ff9b::a9fe:a9fe", false}, {"2002:a00:1::", false}, {"fd00::1", false},
           {"fe80::1", false},        {"fec0::1", false},          {"ff02::1", false},
           {"2001:db8::1", false},    {"2606:4700:4700::1111", true}, {"localhost", false},
           {"", false}}) {
    EXPECT_EQ(is_public_address(c.ip), c.is_public) << c.ip;
  }
}

// Bytes no URL may hold (non-ASCII, controls, space and the few ASCII
// characters the grammar never admits), and a scheme followed by one
// delimiter and nothing else, are refused before any parser sees them: a
// scheme followed by one such byte or delimiter trips an assertion inside
// the URL parser, which would end a build that keeps assertions on.
TEST(HttpClient, RefusesWhatTheUrlParserCannotTakeInAUrlOrARedirect) {
  HttpTestServer server;
  server.route("/a", {.body = "a"});
  const std::vector<std::string> bad = {"http:\x80", "a:\xa1", "http:\x01", "http:\x7f", "http:<", "http:{",
                                        "http: ", "/a\xc3\xa9", "/a b", "/a\tb",
                                        "http:?", "http:#", "http:[", "https:]", "a:?"};
  for (const std::string& location : bad) {
    SCOPED_TRACE(::testing::PrintToString(location));
    server.route("/r", {.status = 302, .headers = {{"Location", location}}});
    const std::size_t before = server.requests().size();
    EXPECT_THROW(fetch(local(), server.url("/r")), HttpError);
    EXPECT_EQ(server.requests().size(), before + 1) << "the redirect is not followed";
    // Given, not redirected to: refused the same way, before any request.
    EXPECT_THROW(fetch(local(), location), InvalidUrlError);
    EXPECT_THROW(fetch(local(), server.origin() + location), InvalidUrlError);
    EXPECT_EQ(server.requests().size(), before + 1);
  }
  // Escaped, the same text is a URL like any other.
  server.route("/r", {.status = 302, .headers = {{"Location", "/a%20b"}}});
  server.route("/a%20b", {.body = "spaced"});
  EXPECT_EQ(fetch(local(), server.url("/r")).status, 200);
}

TEST(HttpClient, RefusesUrlsThatAreNotPlainHttp) {
  HttpTestServer server;
  server.route("/a", {.body = "a"});
  const std::string base = server.origin();
  for (const std::string& url :
       {base + "/a\r\nX-Injected: 1", base + "/a b", base + "/a\nb", std::string("ftp://127.0.0.1/a"),
        std::string("http:///a"), std::string("not a url"), std::string("/a"), std::string("http://exa mple.com/"),
        std::string("http://127.0.0.1:99999/a"), std::string("http://[v1.x]/a"), std::string("http://a%0d%0ab/"),
        std::string("http://h%00/"),
        // A path must begin with "/" after the authority.
        "http://user:p@ss@127.0.0.1:" + std::to_string(server.port()) + "/a", base + "x/a",
        std::string("http://127.0.0.1:+80/a"), std::string("http://[::1]x/")}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(fetch(local(), url), InvalidUrlError);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, SendPostsTheBodyWithItsHeaders) {
  HttpTestServer server;
  server.route("/v1/echo", {.headers = {{"Content-Type", "application/json"}}, .body = "{\"ok\":true}"});
  HttpRequest request{.method = "POST",
                      .url = server.url("/v1/echo"),
                      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
                      .body = "{\"a\":1}"};
  const auto r = velk::run(HttpClient(local()).send(request));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{\"a\":1}");
  EXPECT_EQ(req.header("Content-Length"), "7");
  EXPECT_EQ(req.header("Authorization"), "Bearer k");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(HttpClient, SendKeepsTheErrorBodyAndHeaders) {
  HttpTestServer server;
  server.route("/busy", {.status = 429, .headers = {{"Retry-After", "3"}}, .body = "{\"error\":\"slow down\"}"});
  try {
    velk::run(HttpClient(local()).send({.method = "POST", .url = server.url("/busy"), .body = "{}"}));
    FAIL() << "no error";
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.header("retry-after"), "3");
    EXPECT_EQ(e.body(), "{\"error\":\"slow down\"}");
  }
}

// Within the origin a 307/308 repeats the POST and a 303 turns it into a
// GET; no redirect leaves the origin, so a body and its credentials never
// reach another server.
TEST(HttpClient, SendFollowsRedirectsOnlyWithinItsOrigin) {
  HttpTestServer server;
  HttpTestServer other;
  other.route("/x", {.body = "other"});
  server.route("/a", {.status = 307, .headers = {{"Location", "/b"}}});
  server.route("/b", {.status = 303, .headers = {{"Location", "/c"}}});
  server.route("/c", {.body = "done"});
  server.route("/away", {.status = 308, .headers = {{"Location", other.url("/x")}}});
  const auto r = velk::run(HttpClient(local()).send({.method = "POST", .url = server.url("/a"), .body = "B"}));
  EXPECT_EQ(r.body, "done");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "B");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_THROW(velk::run(HttpClient(local()).send({.method = "POST", .url = server.url("/away"), .body = "B"})),
               HttpError);
  EXPECT_TRUE(other.requests().empty());
}

TEST(HttpClient, SendRefusesHeadersThatBreakFraming) {
  HttpTestServer server;
  const HttpRequest bad[] = {
      {.method = "POST", .url = server.url("/"), .headers = {{"X", "a\r\nInjected: 1"}}},
      {.method = "POST", .url = server.url("/"), .headers = {{"X\nY", "a"}}},
      {.method = "PO ST", .url = server.url("/")},
  };
  for (const auto& request : bad) EXPECT_THROW(velk::run(HttpClient(local()).send(request)), velk::ValueError);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RejectsBadOptions) {
  HttpClientOptions o;
  o.timeout = 0;
  EXPECT_THROW(HttpClient{o}, velk::ValueError);
  o = {};
  o.deadline = -1;
  EXPECT_THROW(HttpClient{o}, velk::ValueError);
  o = {};
  o.trusted_origin = "ftp://x";
  EXPECT_THROW(HttpClient{o}, InvalidUrlError);
}

class HttpClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velk::testing::make_temp_dir("velk-tls");
    cert_ = std::make_shared<velk::testing::TestCertificate>(
        velk::testing::make_self_signed_certificate({"localhost"}, {"127.0.0.1"}));
    ca_file_ = dir_ + "/ca.pem";
    velk::testing::write_file(ca_file_, cert_->cert_pem);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, ca_file_;
  std::shared_ptr<velk::testing::TestCertificate> cert_;
};

TEST_F(HttpClientTls, VerifiesThePeerAndItsNameAndSendsSni) {
  HttpTestServer server({.tls = cert_});
  server.route("/img", {.body = "secure"});
  const std::string port = std::to_string(server.port());

  auto o = local();
  o.ca_file = ca_file_;
  EXPECT_EQ(fetch(o, "https://127.0.0.1:" + port + "/img").body, "secure");
  EXPECT_EQ(fetch(o, "https://localhost:" + port + "/img").body, "secure");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].sni, "");  // no SNI for an IP address
  EXPECT_EQ(reqs[1].sni, "localhost");

  // The system store does not know this certificate.
  try {
    fetch(local(), "https://127.0.0.1:" + port + "/img");
    ADD_FAILURE() << "expected a verification failure";
  } catch (const HttpError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpClientTls, RefusesACertificateForAnotherName) {
  auto other = std::make_shared<velk::testing::TestCertificate>(
      velk::testing::make_self_signed_certificate({"images.example.test"}, {}));
  velk::testing::write_file(ca_file_, other->cert_pem);
  HttpTestServer server({.tls = other});
  server.route("/img", {.body = "secure"});
  auto o = local();
  o.ca_file = ca_file_;
  EXPECT_THROW(fetch(o, server.url("/img")), HttpError);
  EXPECT_THROW(fetch(o, "https://localhost:" + std::to_string(server.port()) + "/img"), HttpError);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
