#include "velk_agent_harness/agent/context_management/pipeline/processors/media_inliner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>

#include "fakes/http_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/llm/messages.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/engine.hpp"
#include "velk_agent_harness/utils/image_utils.hpp"
#include "velk_agent_harness/utils/mime_utils.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using namespace velk_agent_harness::agent::context_management::pipeline::processors;
using namespace std::string_literals;
using velk::Json;
using velk::LogLevel;
using velk::testing::HttpRoute;
using velk::testing::HttpTestServer;
using velk_agent_harness::utils::image_utils::MAX_IMAGE_READ_BYTES;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kLogger = "velk_agent_harness.agent.context_management.pipeline.processors.media_inliner";
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDRpixels"s;
const std::string kJpeg = "\xff\xd8\xff\xe0\0\x10JFIFpixels"s;
const std::string kGif = "GIF89a\x01\0\x01\0pixels"s;

std::string data_url(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + velk::base64_encode(bytes);
}

Json image(const std::string& url) { return Json{{"type", "image_url"}, {"image_url", {{"url", url}}}}; }

// The URL of item `item` of message `message`.
std::string url_of(const ContextPtr& ctx, std::size_t message, std::size_t item) {
  return (*ctx->messages)[message]->content[item]["image_url"]["url"].get<std::string>();
}

ContextPtr context_with(velk::llm::MessageList messages) {
  auto ctx = std::make_shared<ProcessorContext>();
  *ctx->messages = std::move(messages);
  return ctx;
}

// "LEVEL text" for each line of this module's logger.
std::vector<std::string> lines(const velk::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.logger == kLogger) out.push_back(std::string(velk::level_name(r.level)) + " " + r.text);
  }
  return out;
}

// A reader that answers from a table and records the ids it was given.
class TableReader : public FileContentReader {
 public:
  std::map<std::string, std::optional<std::string>> files;
  std::vector<std::string> asked;

  velk::Awaitable<std::optional<std::string>> read(std::string file_id) override {
    asked.push_back(file_id);
    if (file_id == "throws") throw velk::OSError("store offline");
    auto it = files.find(file_id);
    co_return it == files.end() ? std::nullopt : it->second;
  }
};

// Resolves references by script instead of reaching any source.
class ScriptedInliner : public MediaInlinerProcessor {
 public:
  struct Script {
    std::chrono::milliseconds delay{0};
    bool raise = false;
    std::optional<std::string> result;
    std::function<void()> during;  // runs while the resolution is in progress
  };
  std::map<std::string, Script> scripts;
  int in_progress = 0, most_in_progress = 0, calls = 0;

  velk::Awaitable<std::optional<std::string>> _resolve_url(std::string url, InlineBudget* = nullptr) override {
    ++calls;
    most_in_progress = std::max(most_in_progress, ++in_progress);
    const Script script = scripts.count(url) ? scripts.at(url) : Script{};
    if (script.delay.count() > 0) co_await velk::sleep_for(script.delay);
    if (script.during) script.during();
    --in_progress;
    if (script.raise) throw velk::RuntimeError("boom");
    co_return script.result;
  }
};

class MediaInlinerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velk::testing::make_temp_dir("velk-media"); }
  void TearDown() override {
    velk_agent_harness::utils::mime_utils::reset_detect_image_mime_binding();
    fs::remove_all(dir_);
  }

  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    velk::testing::write_file(path, bytes);
    return path;
  }

  // A processor that may reach the test's own loopback server, with short limits.
  static MediaInlinerProcessor local_processor(MediaInlinerOptions o = {}) {
    o.allow_private_networks = true;
    o.resolve_timeout = 2.0;
    if (o.fetch_deadline == detail::FETCH_DEADLINE) o.fetch_deadline = 5.0;
    return MediaInlinerProcessor(std::move(o));
  }

  std::string dir_;
  velk::testing::LogCapture logs_;
};

// --------------------------------------------------------------- process --

TEST_F(MediaInlinerTest, NameAndDecision) {
  MediaInlinerProcessor p;
  EXPECT_EQ(p.name(), "media_inliner");
  EXPECT_TRUE(velk::run(p.should_process(context_with({}))));
  EXPECT_EQ(p.file_content_reader(), nullptr);
  EXPECT_FALSE(p.fetch_settings().allow_private_networks);
  EXPECT_EQ(p.fetch_settings().fetch_deadline, 30.0);
  EXPECT_EQ(p.fetch_settings().resolve_timeout, 10.0);
  EXPECT_EQ(p.pass_deadline(), 60.0);
  EXPECT_EQ(p.max_inline_bytes(), 64 * 1024 * 1024);
  EXPECT_EQ(p.local_api_base_url(), detail::LOCAL_API_BASE_URL);
  auto reader = std::make_shared<TableReader>();
  EXPECT_EQ(MediaInlinerProcessor(reader).file_content_reader(), reader);
}

TEST_F(MediaInlinerTest, ContextWithoutPendingReferencesIsLeftAlone) {
  ScriptedInliner p;
  auto ctx = context_with({
      velk::llm::system("plain text"),
      velk::llm::human(Json::array({"bare text", Json{{"type", "text"}, {"text", "hi"}},
                                    image(data_url("image/png", kPng)),  // already inline
                                    image(""),                           // empty URL
                                    Json{{"type", "image_url"}, {"image_url", Json::object()}},
                                    Json{{"type", "text"}, {"image_url", {{"url", "/tmp/a.png"}}}}})),
      velk::llm::ai(Json(nullptr)),
  });
  const auto list = ctx->messages;
  const Json before = (*list)[1]->content;
  EXPECT_EQ(velk::run(p.process(ctx)), ctx);
  EXPECT_EQ(ctx->messages, list);
  EXPECT_EQ((*list)[1]->content, before);
  EXPECT_EQ(p.calls, 0);
  EXPECT_TRUE(lines(logs_).empty());
}

TEST_F(MediaInlinerTest, OutcomesAreAppliedInPlaceInCollectionOrder) {
  ScriptedInliner p;
  p.scripts["http://a/raises"] = {.raise = true};
  p.scripts["http://a/nothing"] = {};
  p.scripts["http://a/ok"] = {.delay = std::chrono::milliseconds(5), .result = "data:image/png;base64,T0s="};
  p.scripts["http://a/text"] = {.result = "data:image/png;base64,VA=="};
  auto human = velk::llm::human(Json::array({image("http://a/raises"), "text", image("http://a/nothing")}));
  auto tool = velk::llm::tool(Json::array({image("http://a/ok"), image("http://a/ok"),
                                           Json{{"type", "image_url"}, {"image_url", "http://a/text"}}}),
                              "call-1");
  auto ctx = context_with({human, tool});
  auto other_holder = ctx->messages;  // e.g. the conversation history

  velk::run(p.process(ctx));

  // Duplicates are resolved twice; a plain-text "image_url" has no map to
  // write into, so it is not read at all.
  EXPECT_EQ(p.calls, 4);
  EXPECT_EQ(url_of(ctx, 0, 0), "http://a/raises");
  EXPECT_EQ(url_of(ctx, 0, 2), "http://a/nothing");
  EXPECT_EQ(url_of(ctx, 1, 0), "data:image/png;base64,T0s=");
  EXPECT_EQ(url_of(ctx, 1, 1), "data:image/png;base64,T0s=");
  EXPECT_EQ((*ctx->messages)[1]->content[2]["image_url"], "http://a/text");
  EXPECT_EQ((*other_holder)[1]->content[0]["image_url"]["url"], "data:image/png;base64,T0s=");
  EXPECT_EQ(lines(logs_), (std::vector<std::string>{
                              "WARNING [MediaInliner] Failed to resolve http://a/raises: boom",
                              "INFO [MediaInliner] Resolved 2/4 image reference(s) to base64",
                          }));
}

TEST_F(MediaInlinerTest, NoSummaryWhenNothingWasRewritten) {
  ScriptedInliner p;
  p.scripts["a"] = {.raise = true};
  auto ctx = context_with({velk::llm::human(Json::array({image("a"), image("b")}))});
  velk::run(p.process(ctx));
  EXPECT_EQ(lines(logs_), std::vector<std::string>{"WARNING [MediaInliner] Failed to resolve a: boom"});
}

TEST_F(MediaInlinerTest, AtMostEightResolveAtOnceAndEachResultLandsOnItsItem) {
  ScriptedInliner p;
  Json items = Json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string url = "http://img/" + std::to_string(i);
    // Later references finish first.
    p.scripts[url] = {.delay = std::chrono::milliseconds(2 * (20 - i)), .result = "data:image/png;base64," + std::to_string(i)};
    items.push_back(image(url));
  }
  auto ctx = context_with({velk::llm::human(items)});
  velk::run(p.process(ctx));
  EXPECT_EQ(p.most_in_progress, 8);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(url_of(ctx, 0, i), "data:image/png;base64," + std::to_string(i));
  EXPECT_EQ(lines(logs_).back(), "INFO [MediaInliner] Resolved 20/20 image reference(s) to base64");
}

TEST_F(MediaInlinerTest, WriteBackSkipsItemsThatAreGone) {
  ScriptedInliner p;
  auto ctx = context_with({velk::llm::human(Json::array({image("m0")})), velk::llm::human(Json::array({image("m1")})),
                           velk::llm::human(Json::array({image("m2"), image("m2b")}))});
  auto third = (*ctx->messages)[2];
  p.scripts["m0"] = {.result = "data:image/png;base64,MA=="};
  // While resolving, the list loses its second message and the third message
  // loses its second item.
  p.scripts["m1"] = {.result = "data:image/png;base64,MQ==", .during = [&] { ctx->messages->resize(2); }};
  p.scripts["m2"] = {.result = "data:image/png;base64,Mg=="};
  p.scripts["m2b"] = {.result = "data:image/png;base64,Mmi=", .during = [&] { third->content.erase(1); }};
  velk::run(p.process(ctx));
  EXPECT_EQ(url_of(ctx, 0, 0), "data:image/png;base64,MA==");
  EXPECT_EQ(third->content.size(), 1u);
  EXPECT_EQ(third->content[0]["image_url"]["url"], "m2");  // index 2 no longer exists: skipped
  EXPECT_EQ(lines(logs_).back(), "INFO [MediaInliner] Resolved 2/4 image reference(s) to base64");
}

TEST_F(MediaInlinerTest, FailureWarningShowsTheAddressCutAndWithoutSecrets) {
  const std::string long_path = "/" + std::string(200, 'p');
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"https://user:hunter2@img.example.com" + long_path + "?sig=SECRET",
       ("https://img.example.com" + long_path).substr(0, 80)},
      {"https://user:pw@h.example/a.png?token=SECRET#frag", "https://h.example/a.png"},
      {"HTTP://h.example/a.png#access_token=SECRET", "HTTP://h.example/a.png"},
      {"https://user:p@ss@h.example/x?t=SECRET", "https://h.example/x"},  // the last "@" ends the user information
      // Not valid URLs as written: the parts are still found, the rest shown as written.
      {"https://user:pw@h.example/a b%zz.png?token=SECRET", "https://h.example/a b%zz.png"},
      {"https://h.example/caf\xc3\xa9.png#SECRET", "https://h.example/caf\xc3\xa9.png"},
      {"https://user:p@s s@h.example:8443/a[1].png?t=SECRET", "https://h.example:8443/a[1].png"},
      {"/api/media/files/a b/content?token=SECRET#x", "/api/media/files/a b/content"},
      {"/api/media/files/x/content#SECRET", "/api/media/files/x/content"},
      {"local?name#kept.png", "local?name#kept.png"},  // a file name, shown whole
  };
  ScriptedInliner p;
  Json items = Json::array();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    p.scripts[c.url] = {.raise = true};
    items.push_back(image(c.url));
    expected.push_back("WARNING [MediaInliner] Failed to resolve " + c.shown + ": boom");
  }
  velk::run(p.process(context_with({velk::llm::human(items)})));
  EXPECT_EQ(lines(logs_), expected);
}

TEST_F(MediaInlinerTest, OutsideTextCannotForgeLogLines) {
  const std::string evil = "a\n2024-05-01 12:00:00,000 ERROR forged\x1b[31m";
  const std::string escaped = "a\\n2024-05-01 12:00:00,000 ERROR forged\\x1b[31m";
  const std::string path = file(evil + ".png", "not an image");
  ScriptedInliner scripted;
  scripted.scripts["https://h.example/" + evil + ".png?token=SECRET"] = {.raise = true};
  velk::run(scripted.process(context_with({velk::llm::human(Json::array({image("https://h.example/" + evil + ".png?token=SECRET")}))})));
  EXPECT_EQ(_resolve_local_file(path), std::nullopt);
  EXPECT_EQ(lines(logs_), (std::vector<std::string>{
                              "WARNING [MediaInliner] Failed to resolve https://h.example/" + escaped + ".png: boom",
                              "WARNING [MediaInliner] Local file read failed for " + dir_ + "/" + escaped +
                                  ".png: not a recognised image file",
                          }));
}

TEST_F(MediaInlinerTest, CancellationReachesTheCallerAndRewritesNothing) {
  HttpTestServer server;
  server.route("/hang", {.hang = true});
  server.route("/a.png", {.body = kPng});
  auto p = local_processor();
  auto ctx = context_with({velk::llm::human(Json::array({image(server.url("/a.png")), image(server.url("/hang"))}))});
  const auto started = Clock::now();
  EXPECT_THROW(velk::run(velk::with_timeout(p.process(ctx), std::chrono::milliseconds(200))), velk::TimeoutError);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 1.5);
  EXPECT_EQ(url_of(ctx, 0, 0), server.url("/a.png"));
  EXPECT_TRUE(lines(logs_).empty());
}

// ------------------------------------------------------------- dispatch --

TEST_F(MediaInlinerTest, DispatchFollowsTheReferenceForm) {
  const std::string png = file("a.png", kPng);
  const std::string cwd_png = "velk-media-inliner-relative.png";
  velk::testing::write_file(cwd_png, kPng);
  MediaInlinerProcessor p;
  struct Case {
    std::string url;
    bool inlined;
  };
  const std::vector<Case> cases = {
      {"file://" + png, true},           // three slashes: the absolute path
      {png, true},                       // a bare local path
      {cwd_png, true},                   // relative to the working directory
      {"file://" + cwd_png, true},       // two slashes: the rest is a relative path
      {"FILE://" + png, true},           // a scheme in any letter case
      {"File://" + cwd_png, true},
      {"/apix/" + png, false},           // not "/api/": a local path that does not exist
      {"file://" + png + "%20", false},  // no decoding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = velk::run(p._resolve_url(c.url));
    EXPECT_EQ(got.has_value(), c.inlined);
    if (c.inlined) {
      EXPECT_EQ(*got, data_url("image/png", kPng));
    }
  }
  fs::remove(cwd_png);
  EXPECT_TRUE(lines(logs_).empty());
}

// ------------------------------------------------------------ local files --

TEST_F(MediaInlinerTest, LocalFilesAreTypedByNameThenBytes) {
  struct Case {
    std::string name, bytes, type;
  };
  const std::vector<Case> cases = {
      {"p.png", kPng, "image/png"},
      {"p.jpg", kPng, "image/jpeg"},  // the name wins
      {"g.bin", kGif, "image/gif"},   // not an image name: the bytes decide
      {"j", kJpeg, "image/jpeg"},
      {"doc.pdf", kPng, "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_resolve_local_file(file(c.name, c.bytes)), data_url(c.type, c.bytes));
  }
  const std::string link = dir_ + "/link.png";
  fs::create_symlink(dir_ + "/g.bin", link);
  EXPECT_EQ(_resolve_local_file(link), data_url("image/png", kGif));

  // Without a detector the fallback type applies; with a failing one the read fails.
  velk_agent_harness::utils::mime_utils::set_detect_image_mime_binding(nullptr);
  EXPECT_EQ(_resolve_local_file(dir_ + "/g.bin"), data_url("image/png", kGif));
  velk_agent_harness::utils::mime_utils::set_detect_image_mime_binding(
      [](std::string_view, std::string_view) -> std::string { throw velk::RuntimeError("detector broke"); });
  EXPECT_EQ(_resolve_local_file(dir_ + "/g.bin"), std::nullopt);
  EXPECT_EQ(lines(logs_), std::vector<std::string>{"WARNING [MediaInliner] Local file read failed for " + dir_ +
                                                   "/g.bin: detector broke"});
}

TEST_F(MediaInlinerTest, OnlyImageFilesLeaveTheMachine) {
  const std::string text = file("notes.png", "ssh-rsa AAAAB3NzaC1yc2E secret key");
  const std::string empty = file("empty.png", "");
  const std::string bm = file("bm.bmp", "BM is not enough");
  for (const std::string& path : {text, empty, bm, std::string("/proc/self/environ"), std::string("/proc/self/status")}) {
    SCOPED_TRACE(path);
    logs_.clear();
    EXPECT_EQ(_resolve_local_file(path), std::nullopt);
    EXPECT_EQ(lines(logs_), std::vector<std::string>{"WARNING [MediaInliner] Local file read failed for " + path +
                                                     ": not a recognised image file"});
  }
}

TEST_F(MediaInlinerTest, PathsThatNameNoRegularFileGiveNothingSilently) {
  file("plain.png", kPng);
  fs::create_directory(dir_ + "/sub.png");
  fs::create_symlink(dir_ + "/missing.png", dir_ + "/dangling.png");
  ASSERT_EQ(::mkfifo((dir_ + "/fifo.png").c_str(), 0600), 0);
  for (const std::string& path : {dir_ + "/missing.png", dir_ + "/sub.png", dir_ + "/dangling.png", dir_ + "/fifo.png",
                                  dir_ + "/plain.png/inner.png", std::string(""), "bad\0path.png"s, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(_resolve_local_file(path), std::nullopt);
  }
  EXPECT_TRUE(lines(logs_).empty());
}

TEST_F(MediaInlinerTest, LocalFilesAreCappedAtTheLimit) {
  std::string bytes = kPng + std::string(MAX_IMAGE_READ_BYTES - kPng.size(), 'x');
  const std::string exact = file("exact.png", bytes);
  bytes += 'y';
  const std::string over = file("over.png", bytes);
  const auto got = _resolve_local_file(exact);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), std::string("data:image/png;base64,").size() + (MAX_IMAGE_READ_BYTES + 2) / 3 * 4);
  EXPECT_EQ(_resolve_local_file(over), std::nullopt);
  EXPECT_EQ(lines(logs_), std::vector<std::string>{"WARNING [MediaInliner] Local file too large (" +
                                                   std::to_string(MAX_IMAGE_READ_BYTES + 1) + " bytes): " + over});
}

// The data URLs of one call stay within max_inline_bytes; an image is
// measured before it is read, so what lies past the bound is never read.
TEST_F(MediaInlinerTest, OneCallInlinesAtMostTheByteBound) {
  const std::string png = kPng + std::string(3000, 'p');
  const std::string path = file("big.png", png);
  const std::string inline_png = data_url("image/png", png);
  // Not an image: read, it would be refused with a warning of its own.
  const std::string text = file("notes.txt", std::string(2000, 't'));
  Json items = Json::array();
  for (int i = 0; i < 20; ++i) items.push_back(image(path));
  items.push_back(image(text));
  auto ctx = context_with({velk::llm::human(items)});
  MediaInlinerOptions o;
  o.max_inline_bytes = static_cast<std::int64_t>(3 * inline_png.size() + inline_png.size() / 2);

  velk::run(MediaInlinerProcessor(o).process(ctx));

  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(url_of(ctx, 0, i), i < 3 ? inline_png : path) << i;
  EXPECT_EQ(url_of(ctx, 0, 20), text);
  EXPECT_EQ(lines(logs_), (std::vector<std::string>{
                              "WARNING [MediaInliner] Inline limit of " + std::to_string(o.max_inline_bytes) +
                                  " bytes reached; 18 image reference(s) left unresolved",
                              "INFO [MediaInliner] Resolved 3/21 image reference(s) to base64",
                          }));

  // An image that fills exactly what is left still fits; one byte less and it does not.
  for (const auto& [bound, inlined] : {std::pair{3 * inline_png.size(), std::size_t{3}},
                                       std::pair{3 * inline_png.size() - 1, std::size_t{2}}}) {
    SCOPED_TRACE(bound);
    o.max_inline_bytes = static_cast<std::int64_t>(bound);
    auto exact = context_with({velk::llm::human(items)});
    velk::run(MediaInlinerProcessor(o).process(exact));
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(url_of(exact, 0, i) == inline_png, i < inlined) << i;
  }

  // A bound of 0 inlines nothing, and the default bound leaves small images alone.
  o.max_inline_bytes = 0;
  auto none = context_with({velk::llm::human(Json::array({image(path)}))});
  velk::run(MediaInlinerProcessor(o).process(none));
  EXPECT_EQ(url_of(none, 0, 0), path);
  auto all = context_with({velk::llm::human(items)});
  velk::run(MediaInlinerProcessor().process(all));
  EXPECT_EQ(url_of(all, 0, 19), inline_png);
}

// Fetched bodies and the reader's bytes count against the same bound: a
// body is abandoned once it outgrows what is left, and the reader's bytes
// that cannot fit are neither encoded nor fetched again.
TEST_F(MediaInlinerTest, FetchedAndStoredImagesShareTheByteBound) {
  HttpTestServer server;
  const std::string png = kPng + std::string(3000, 'p');
  server.route("/a.png", {.headers = {{"Content-Type", "image/png"}}, .body = png});
  server.route("/big.png", {.headers = {{"Content-Type", "image/png"}}, .body = png + std::string(6000, 'q'), .chunked = true});
  auto reader = std::make_shared<TableReader>();
  reader->files["stored.png"] = png;
  const std::string inline_png = data_url("image/png", png);
  MediaInlinerOptions o;
  o.allow_private_networks = true;
  o.resolve_timeout = 2.0;
  o.fetch_deadline = 5.0;
  o.file_content_reader = reader;
  o.local_api_base_url = server.origin();
  o.max_inline_bytes = static_cast<std::int64_t>(inline_png.size() + inline_png.size() / 2);

  // The large body alone: abandoned as it arrives, for want of room.
  auto big = context_with({velk::llm::human(Json::array({image(server.url("/big.png"))}))});
  velk::run(MediaInlinerProcessor(o).process(big));
  EXPECT_EQ(url_of(big, 0, 0), server.url("/big.png"));
  EXPECT_EQ(lines(logs_), std::vector<std::string>{"WARNING [MediaInliner] Inline limit of " +
                                                   std::to_string(o.max_inline_bytes) +
                                                   " bytes reached; 1 image reference(s) left unresolved"});

  // Room for one of three images, whichever ends first.
  logs_.clear();
  const std::size_t requests = server.requests().size();
  auto ctx = context_with({velk::llm::human(Json::array(
      {image(server.url("/a.png")), image("/api/media/files/stored.png/content"), image(server.url("/a.png"))}))});
  velk::run(MediaInlinerProcessor(o).process(ctx));
  int inlined = 0;
  for (std::size_t i = 0; i < 3; ++i) inlined += url_of(ctx, 0, i) == inline_png ? 1 : 0;
  EXPECT_EQ(inlined, 1);
  EXPECT_EQ(server.requests().size(), requests + 2) << "the stored image is not fetched from the API";
  EXPECT_EQ(lines(logs_), (std::vector<std::string>{
                              "WARNING [MediaInliner] Inline limit of " + std::to_string(o.max_inline_bytes) +
                                  " bytes reached; 2 image reference(s) left unresolved",
                              "INFO [MediaInliner] Resolved 1/3 image reference(s) to base64",
                          }));
}

TEST_F(MediaInlinerTest, UnreadablePathsAreLogged) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string locked = dir_ + "/locked";
  fs::create_directory(locked);
  velk::testing::write_file(locked + "/a.png", kPng);
  ::chmod(locked.c_str(), 0);
  EXPECT_EQ(_resolve_local_file(locked + "/a.png"), std::nullopt);
  ::chmod(locked.c_str(), 0700);
  ASSERT_EQ(lines(logs_).size(), 1u);
  EXPECT_EQ(lines(logs_)[0].rfind("WARNING [MediaInliner] Local file read failed for " + locked + "/a.png: [Errno 13]", 0), 0u);
}

// ------------------------------------------------------------------ HTTP --

TEST_F(MediaInlinerTest, HttpImagesAreTypedByHeaderThenBytes) {
  HttpTestServer server;
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, type;
  };
  const std::vector<Case> cases = {
      {"/svg", {{"Content-Type", "image/svg+xml; charset=utf-8"}}, kPng, "image/svg+xml"},
      {"/spaced", {{"content-type", "  image/webp ;q=1"}}, kPng, "image/webp"},
      {"/upper", {{"Content-Type", "Image/PNG"}}, kGif, "image/gif"},
      {"/octet", {{"Content-Type", "application/octet-stream"}}, kJpeg, "image/jpeg"},
      {"/text", {{"Content-Type", "text/plain"}}, kPng, "image/png"},
      {"/none", {}, kGif, "image/gif"},
  };
  for (const auto& c : cases) server.route(c.path, {.headers = c.headers, .body = c.body});
  auto p = local_processor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(velk::run(p._resolve_url(server.url(c.path))), data_url(c.type, c.body));
  }
  // A scheme in capitals is a web address all the same.
  const std::string upper = "HTTP://" + server.url("/none").substr(7);
  EXPECT_EQ(velk::run(p._resolve_url(upper)), data_url("image/gif", kGif));
  EXPECT_TRUE(lines(logs_).empty()) << velk::testing::describe(logs_);
}

TEST_F(MediaInlinerTest, HttpBodiesThatAreNotImagesAreNotInlined) {
  const std::string svg =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n"
      "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>";
  struct Case {
    std::string path, content_type, body;
    std::optional<std::string> type;  // inlined with this type, or refused
  };
  const std::vector<Case> cases = {
      {"/html", "text/html", "hello", std::nullopt},
      {"/fake-png", "image/png", "hello", std::nullopt},
      {"/empty", "image/png", "", std::nullopt},
      {"/unknown", "", "????", std::nullopt},
      {"/real-png", "text/html; charset=utf-8", kPng, "image/png"},
      {"/svg", "image/svg+xml", svg, "image/svg+xml"},
      {"/bare-svg", "image/svg+xml;charset=utf-8", "<svg>", "image/svg+xml"},
      {"/svg-as-xml", "text/xml", svg, std::nullopt},
      {"/svg-html", "image/svg+xml", "<html><svg/></html>", std::nullopt},
      {"/svg-prefix", "image/svg+xml", "<svgx/>", std::nullopt},
      {"/svg-open-comment", "image/svg+xml", "<!-- <svg/>", std::nullopt},
  };
  HttpTestServer server;
  for (const auto& c : cases) {
    HttpRoute route{.body = c.body};
    if (!c.content_type.empty()) route.headers.emplace_back("Content-Type", c.content_type);
    server.route(c.path, route);
  }
  auto p = local_processor();
  Json items = Json::array();
  for (const auto& c : cases) items.push_back(image(server.url(c.path)));
  auto ctx = context_with({velk::llm::human(items)});
  velk::run(p.process(ctx));

  std::size_t inlined = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    const std::string reason = "the response is not an image" +
                               (c.content_type.empty() ? "" : " (" + c.content_type.substr(0, c.content_type.find(';')) + ")");
    const std::string warning = "WARNING [MediaInliner] HTTP fetch failed for " + server.url(c.path) + ": " + reason;
    const auto l = lines(logs_);
    if (c.type) {
      ++inlined;
      EXPECT_EQ(url_of(ctx, 0, i), data_url(*c.type, c.body));
      EXPECT_EQ(std::count(l.begin(), l.end(), warning), 0);
    } else {
      EXPECT_EQ(url_of(ctx, 0, i), server.url(c.path));
      EXPECT_EQ(std::count(l.begin(), l.end(), warning), 1) << velk::testing::describe(logs_);
    }
  }
  EXPECT_EQ(lines(logs_).size(), cases.size() - inlined + 1);
  EXPECT_EQ(lines(logs_).back(), "INFO [MediaInliner] Resolved " + std::to_string(inlined) + "/" +
                                     std::to_string(cases.size()) + " image reference(s) to base64");
}

TEST_F(MediaInlinerTest, PassDeadlineCutsOffWhatIsStillRunning) {
  HttpTestServer server;
  server.route("/fast.png", {.body = kPng});
  server.route("/slow.png", {.body = kPng, .delay = std::chrono::milliseconds(3000)});
  // Twelve stalling references and six fast ones, more than the eight that
  // run at once; the fast ones come early enough to get their turn.
  Json items = Json::array();
  std::vector<bool> fast;
  for (int i = 0; i < 18; ++i) {
    fast.push_back(i < 12 && i % 2 == 1);
    items.push_back(image(server.url(fast.back() ? "/fast.png" : "/slow.png") + "?n=" + std::to_string(i)));
  }
  MediaInlinerOptions o;
  o.pass_deadline = 0.5;
  auto p = local_processor(o);
  auto ctx = context_with({velk::llm::human(items)});
  const auto started = Clock::now();
  EXPECT_EQ(velk::run(p.process(ctx)), ctx);
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 1.5);
  for (std::size_t i = 0; i < fast.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(url_of(ctx, 0, i), fast[i] ? data_url("image/png", kPng) : items[i]["image_url"]["url"].get<std::string>());
  }
  EXPECT_EQ(lines(logs_), (std::vector<std::string>{
                              "WARNING [MediaInliner] Pass deadline of 0.5s passed; 12 image reference(s) left unresolved",
                              "INFO [MediaInliner] Resolved 6/18 image reference(s) to base64",
                          }));

  // Within the deadline nothing changes: every reference is resolved.
  logs_.clear();
  auto quick = context_with({velk::llm::human(Json::array({image(server.url("/fast.png"))}))});
  velk::run(p.process(quick));
  EXPECT_EQ(url_of(quick, 0, 0), data_url("image/png", kPng));
  EXPECT_EQ(lines(logs_), std::vector<std::string>{"INFO [MediaInliner] Resolved 1/1 image reference(s) to base64"});
}

TEST_F(MediaInlinerTest, HttpFailuresKeepTheAddressAndSayWhy) {
  HttpTestServer server;
  server.route("/missing", {.status = 404});
  server.route("/broken", {.status = 500, .body = "trace"});
  server.route("/huge", {.body = "x", .declared_length = static_cast<std::uint64_t>(MAX_IMAGE_READ_BYTES) + 1});
  server.route("/moved", {.status = 302, .headers = {{"Location", "/a.png"}}});
  server.route("/a.png", {.headers = {{"Content-Type", "image/png"}}, .body = kPng});
  server.route("/trickle", {.body = kPng, .piece_bytes = 1, .piece_interval = std::chrono::milliseconds(50)});

  MediaInlinerOptions o;
  o.fetch_deadline = 0.3;
  auto p = local_processor(o);
  auto ctx = context_with({velk::llm::human(Json::array({
      image(server.url("/missing?token=SECRET")),
      image(server.url("/broken")),
      image(server.url("/huge")),
      image(server.url("/moved")),
      image(server.url("/trickle")),
  }))});
  velk::run(p.process(ctx));

  EXPECT_EQ(url_of(ctx, 0, 0), server.url("/missing?token=SECRET"));
  EXPECT_EQ(url_of(ctx, 0, 2), server.url("/huge"));
  EXPECT_EQ(url_of(ctx, 0, 3), data_url("image/png", kPng));
  EXPECT_EQ(url_of(ctx, 0, 4), server.url("/trickle"));
  // The fetches run together, so their warnings come in any order.
  auto got = lines(logs_);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                              "INFO [MediaInliner] Resolved 1/5 image reference(s) to base64",
                              "WARNING [MediaInliner] HTTP fetch failed for " + server.url("/broken") +
                                  ": HTTP status 500 Internal Server Error",
                              "WARNING [MediaInliner] HTTP fetch failed for " + server.url("/missing") +
                                  ": HTTP status 404 Not Found",
                              "WARNING [MediaInliner] HTTP fetch failed for " + server.url("/trickle") +
                                  ": deadline exceeded",
                              "WARNING [MediaInliner] HTTP response too large (" +
                                  std::to_string(MAX_IMAGE_READ_BYTES + 1) + " bytes): " + server.url("/huge"),
                          }))
      << velk::testing::describe(logs_);
}

TEST_F(MediaInlinerTest, HttpImagesFromPrivateAddressesNeedTheSetting) {
  HttpTestServer server;
  server.route("/a.png", {.body = kPng});
  MediaInlinerProcessor p;  // the default: public addresses only
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/a.png";
  EXPECT_EQ(velk::run(p._resolve_url(url)), std::nullopt);
  EXPECT_EQ(velk::run(p._resolve_url("http://169.254.169.254/latest/meta-data/")), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  const auto l = lines(logs_);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "WARNING [MediaInliner] HTTP fetch failed for " + url +
                      ": refused to connect to 127.0.0.1: not a public address");
  EXPECT_EQ(l[1], "WARNING [MediaInliner] HTTP fetch failed for http://169.254.169.254/latest/meta-data/: "
                  "refused to connect to 169.254.169.254: not a public address");

  EXPECT_EQ(velk::run(local_processor()._resolve_url(url)), data_url("image/png", kPng));
}

// ------------------------------------------------------------- media API --

TEST_F(MediaInlinerTest, MediaPathsGoToTheReaderFirst) {
  HttpTestServer server;
  server.route("/api/media/files/remote/content", {.headers = {{"Content-Type", "image/gif"}}, .body = kGif});
  server.route("/api/media/files/throws/content", {.body = kPng});
  auto reader = std::make_shared<TableReader>();
  reader->files["abc.png"] = kJpeg;
  reader->files["remote"] = std::nullopt;
  reader->files["blank"] = "";
  MediaInlinerOptions o;
  o.file_content_reader = reader;
  o.local_api_base_url = server.origin();
  MediaInlinerProcessor p(o);  // private networks stay refused: the local API is trusted

  // The id's name wins over the bytes.
  EXPECT_EQ(velk::run(p._resolve_url("/api/media/files/abc.png/content")), data_url("image/png", kJpeg));
  EXPECT_TRUE(server.requests().empty());

  EXPECT_EQ(velk::run(p._resolve_url("/api/media/files/remote/content?v=2")), data_url("image/gif", kGif));
  EXPECT_EQ(velk::run(p._resolve_url("/api/media/files/throws/content")), data_url("image/png", kPng));
  EXPECT_EQ(velk::run(p._resolve_url("/api/media/files/blank/content")), std::nullopt);  // 404 from the API
  EXPECT_EQ(reader->asked, (std::vector<std::string>{"abc.png", "remote", "throws", "blank"}));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/api/media/files/remote/content?v=2");
  EXPECT_EQ(reqs[1].target, "/api/media/files/throws/content");
  EXPECT_EQ(lines(logs_), (std::vector<std::string>{
                              "DEBUG [MediaInliner] File reader failed for throws, falling back to HTTP: store offline",
                              "WARNING [MediaInliner] HTTP fetch failed for " + server.url("/api/media/files/blank/content") +
                                  ": HTTP status 404 Not Found",
                          }));

  // Without a reader every media path is fetched.
  MediaInlinerOptions no_reader;
  no_reader.local_api_base_url = server.origin();
  EXPECT_EQ(velk::run(MediaInlinerProcessor(no_reader)._resolve_url("/api/media/files/remote/content")),
            data_url("image/gif", kGif));
}

TEST_F(MediaInlinerTest, OnlyCheckedMediaPathsReachTheLocalApi) {
  HttpTestServer server;
  server.route("/bounce", {});
  auto reader = std::make_shared<TableReader>();
  MediaInlinerOptions o;
  o.file_content_reader = reader;
  o.local_api_base_url = server.origin();
  MediaInlinerProcessor p(o);
  struct Case {
    std::string path;
    std::optional<std::string> reader_id;  // what the reader is asked, if anything
    std::string outcome;                   // the request target, or the refusal
  };
  const std::vector<Case> cases = {
      {"/api/media/files//content", std::nullopt, "refused: not a media file path"},
      {"/api/admin/users", std::nullopt, "refused: not a media file path"},
      {"/api/media/files/x/contents", "x", "refused: unexpected text after the media path"},
      {"/api/media/files/x/content/../../admin", "x", "refused: unexpected text after the media path"},
      {"/api/media/files/../content", "..", "refused: the file id is not a plain name"},
      {"/api/media/files/%2e%2E/content", "%2e%2E", "refused: the file id is not a plain name"},
      {"/api/media/files/a%2Fb/content", "a%2Fb", "refused: the file id is not a plain name"},
      {"/api/media/files/a%5cb/content", "a%5cb", "refused: the file id is not a plain name"},
      {"/api/media/files/a%0d%0aX:1/content", "a%0d%0aX:1", "refused: the file id is not a plain name"},
      {"/api/media/files/a\r\nHost: evil/content", "a\r\nHost: evil", "refused: control character in the media path"},
      {"/api/media/files/x/content?a=1\r\nX: y", "x", "refused: control character in the media path"},
      {"/api/media/files/a b#c?d/content", "a b#c?d", "/api/media/files/a%20b%23c%3Fd/content"},
      {"/api/media/files/%41/content?q=a b&r=%41#frag", "%41", "/api/media/files/%41/content?q=a%20b&r=%41"},
      {"/api/media/files/caf\xc3\xa9.png/content", "caf\xc3\xa9.png", "/api/media/files/caf%C3%A9.png/content"},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    reader->asked.clear();
    logs_.clear();
    EXPECT_EQ(velk::run(p._resolve_url(c.path)), std::nullopt);
    EXPECT_EQ(reader->asked, c.reader_id ? std::vector<std::string>{*c.reader_id} : std::vector<std::string>{});
    const auto reqs = server.requests();
    if (c.outcome.rfind("refused", 0) == 0) {
      EXPECT_EQ(reqs.size(), requests);
      ASSERT_EQ(lines(logs_).size(), 1u);
      EXPECT_NE(lines(logs_)[0].find(": " + c.outcome), std::string::npos) << lines(logs_)[0];
    } else {
      ASSERT_EQ(reqs.size(), ++requests);
      EXPECT_EQ(reqs.back().target, c.outcome);
    }
  }
}

TEST_F(MediaInlinerTest, RedirectsOutOfTheLocalApiAreChecked) {
  HttpTestServer server;
  server.route("/api/media/files/x/content",
               {.status = 302, .headers = {{"Location", "http://localhost:" + std::to_string(server.port()) + "/a.png"}}});
  server.route("/api/media/files/y/content", {.status = 302, .headers = {{"Location", "/a.png"}}});
  server.route("/a.png", {.body = kPng});
  MediaInlinerOptions o;
  o.local_api_base_url = server.origin();
  MediaInlinerProcessor p(o);
  EXPECT_EQ(velk::run(p._resolve_url("/api/media/files/x/content")), std::nullopt);
  EXPECT_EQ(velk::run(p._resolve_url("/api/media/files/y/content")), data_url("image/png", kPng));
  EXPECT_EQ(server.requests().size(), 3u);
}

// ------------------------------------------------------------ the reader --

TEST_F(MediaInlinerTest, FolderReaderStaysInsideItsFolder) {
  const std::string media = dir_ + "/media";
  fs::create_directory(media);
  velk::testing::write_file(media + "/a.png", kPng);
  velk::testing::write_file(dir_ + "/secret.png", kPng);
  fs::create_directory(media + "/sub");
  fs::create_symlink(dir_ + "/secret.png", media + "/escape.png");
  fs::create_symlink(media + "/a.png", media + "/alias.png");
  FolderFileContentReader reader(media);

  EXPECT_EQ(velk::run(reader.read("a.png")), kPng);
  EXPECT_EQ(velk::run(reader.read("alias.png")), kPng);
  EXPECT_EQ(velk::run(reader.read("missing.png")), std::nullopt);
  EXPECT_EQ(velk::run(reader.read("sub")), std::nullopt);
  for (const std::string id : {"..", ".", "", "../secret.png", "sub/../a.png", "..\\secret.png", "a.png\n",
                               "escape.png", "%2e%2e"}) {
    SCOPED_TRACE(id);
    if (id == "%2e%2e") {
      EXPECT_EQ(velk::run(reader.read(id)), std::nullopt);  // an ordinary (missing) name here
    } else {
      EXPECT_THROW(velk::run(reader.read(id)), velk::PermissionError);
    }
  }
}

// --------------------------------------------------------------- options --

TEST_F(MediaInlinerTest, RejectsUnusableOptions) {
  for (const std::string base : {"http://127.0.0.1:8000/", "ftp://127.0.0.1", "http://u:p@127.0.0.1:1",
                                  "http://127.0.0.1:1?x=1", "127.0.0.1:8000", "", "http:\x80", "a:<",
                                  // A scheme and one delimiter trip the URL parser's own assertion.
                                  "http:?", "http:#", "http:[", "a:?", "http: "}) {
    SCOPED_TRACE(base);
    MediaInlinerOptions o;
    o.local_api_base_url = base;
    EXPECT_THROW(MediaInlinerProcessor{o}, velk::ValueError);
  }
  MediaInlinerOptions o;
  o.fetch_deadline = 0;
  EXPECT_THROW(MediaInlinerProcessor{o}, velk::ValueError);
  o = {};
  o.resolve_timeout = -1;
  EXPECT_THROW(MediaInlinerProcessor{o}, velk::ValueError);
  o = {};
  o.pass_deadline = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(MediaInlinerProcessor{o}, velk::ValueError);
  o.pass_deadline = 1e300;  // as good as none
  EXPECT_EQ(MediaInlinerProcessor{o}.pass_deadline(), 1e300);
  o = {};
  o.max_inline_bytes = -1;
  EXPECT_THROW(MediaInlinerProcessor{o}, velk::ValueError);
  o.max_inline_bytes = 0;  // inlines nothing
  EXPECT_EQ(MediaInlinerProcessor{o}.max_inline_bytes(), 0);
}

TEST(MediaInlinerPipeline, RunsLastInTheDefaultPipeline) {
  const auto processors = build_default_processors();
  ASSERT_FALSE(processors.empty());
  EXPECT_EQ(processors.back()->name(), "media_inliner");
}

}  // namespace
