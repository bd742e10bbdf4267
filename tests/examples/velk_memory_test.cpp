// End-to-end tests of the velk-memory program.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "examples/usage_checks.hpp"
#include "fakes/http_server.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
#include "velk_agent_harness/toolkits/memory/infra/files.hpp"
#include "velk_agent_harness/toolkits/memory/manager.hpp"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using velk::testing::run_command;

const std::string kExe = (fs::path(VELK_PIPELINE_EXE).parent_path() / "velk-memory").string();
const std::string kExamples = std::string(VELK_SOURCE_DIR) + "/examples/velk_memory/";
const std::string kSample = kExamples + "sample_conversation.json";
const std::string kReplies = kExamples + "sample_replies.json";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out = velk::py::split(velk::py::rstrip(text, "\n"), "\n");
  return out;
}

// The first word of each line that reports a semantic or episodic memory.
std::vector<std::string> memory_statuses(const std::string& out) {
  std::vector<std::string> statuses;
  for (const std::string& line : lines_of(out)) {
    const auto words = velk::py::split(line, " ");
    if (words.size() > 1 && (words[1] == "semantic" || words[1] == "episodic")) statuses.push_back(words[0]);
  }
  return statuses;
}

// Semantic plus episodic documents of `user` stored in the folder (the
// sample conversation is Ann's).
std::int64_t stored_memories(const std::string& dir, const std::string& user = "ann") {
  velk_agent_harness::toolkits::memory::MemoryManager manager{fs::path(dir), {.user_id = user}};
  auto [vector, embedding] = manager._vec();
  return velk::run(vector->count(manager.config.semantic_collection)) +
         velk::run(vector->count(manager.config.episodic_collection));
}

namespace memory = velk_agent_harness::toolkits::memory;

// Whether the folder holds no memory, rule or profile entry of any user (or
// does not exist).
bool holds_nothing(const fs::path& dir) {
  if (!fs::exists(dir)) return true;
  SQLite::Database rel((dir / "relational.db").string(), SQLite::OPEN_READONLY);
  SQLite::Database vec((dir / "vectors.db").string(), SQLite::OPEN_READONLY);
  return rel.execAndGet("SELECT count(*) FROM profile").getInt() == 0 &&
         rel.execAndGet("SELECT count(*) FROM procedural_rules").getInt() == 0 &&
         vec.execAndGet("SELECT count(*) FROM vector_documents").getInt() == 0;
}

// A replies file whose one reply is the JSON text of `items`.
std::string replies_file(const velk::testing::ScopedTempDir& dir, const std::string& name, const Json& items) {
  const std::string path = (dir.path() / name).string();
  velk::testing::write_file(path, Json::array({items.dump()}).dump());
  return path;
}

Json fact(const std::string& type, const std::string& content) {
  return Json{{"memory_type", type}, {"content", content}, {"confidence", 0.9}, {"importance", 0.8}};
}

Json profile(const std::string& key, const std::string& value) {
  return Json{{"memory_type", "profile"}, {"content", key + " is " + value}, {"confidence", 0.9},
              {"importance", 0.8}, {"profile_key", key}, {"profile_value", value}};
}

// The third word of each record line (its id), "-" included.
std::vector<std::string> record_ids(const std::string& out) {
  std::vector<std::string> ids;
  for (const std::string& line : lines_of(out)) {
    const auto words = velk::py::split(line, " ");
    if (words.size() > 2 && words[1] != "profile" && words[0] != "memories:") ids.push_back(words[2]);
  }
  return ids;
}

TEST(VelkMemory, SecondRunOnTheSameFolderFindsEveryMemoryDuplicate) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string memory = (dir.path() / "mem").string();
  const std::string command = kExe + " --memory '" + memory + "' --in '" + kSample + "' --replies '" + kReplies + "'";

  auto first = run_command(command);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(memory_statuses(first.out), (std::vector<std::string>{"new", "new", "new"})) << first.out;
  EXPECT_NE(first.out.find("new semantic "), std::string::npos);
  EXPECT_NE(first.out.find(" Ann gave a talk on stream processing at the Lisbon data meetup\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("new profile occupation data engineer\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("new procedural "), std::string::npos) << first.out;
  EXPECT_EQ(lines_of(first.out).back(),
            "memories: 3 new, 0 updated, 0 duplicate; profile entries: 1; rules: 1; proposed: 5, left out by the cap "
            "of 5: 0")
      << first.out;
  EXPECT_EQ(stored_memories(memory), 3);

  // From standard input this time; the same memories are known already.
  auto second = run_command(kExe + " --memory '" + memory + "' --replies '" + kReplies + "' < '" + kSample + "'");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(memory_statuses(second.out), (std::vector<std::string>{"duplicate", "duplicate", "duplicate"}))
      << second.out;
  EXPECT_EQ(stored_memories(memory), 3);
  // The rule is known as well and is not stored twice; each duplicate line
  // names the stored record that holds it, and the profile entry is unchanged.
  EXPECT_NE(second.out.find("duplicate procedural "), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("unchanged profile occupation data engineer\n"), std::string::npos) << second.out;
  EXPECT_EQ(record_ids(second.out), record_ids(first.out));
  EXPECT_EQ(lines_of(second.out).back(),
            "memories: 0 new, 0 updated, 3 duplicate; profile entries: 1; rules: 0; proposed: 5, left out by the cap "
            "of 5: 0")
      << second.out;
  velk_agent_harness::toolkits::memory::MemoryManager manager{fs::path(memory), {.user_id = "ann"}};
  EXPECT_EQ(velk::run(manager._rel().list_rules()).size(), 1u);
}

TEST(VelkMemory, WithoutRepliesNothingIsExtracted) {
  velk::testing::ScopedTempDir dir("velk-memory");
  auto r = run_command(kExe + " --memory '" + (dir.path() / "mem").string() + "'", R"([{"type": "human", "content": "hi"}])");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "memories: 0 new, 0 updated, 0 duplicate; profile entries: 0; rules: 0; proposed: 0, left out by the cap "
            "of 5: 0\n");
}

TEST(VelkMemory, BadInputOrUsageExitsWith2AndStoresNothing) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string memory = (dir.path() / "mem").string();
  const std::string file = (dir.path() / "file").string();
  velk::testing::write_file(file, "x");
  const std::string bad_replies = (dir.path() / "bad_replies.json").string();
  velk::testing::write_file(bad_replies, R"(["ok", 3])");
  const std::string object_replies = (dir.path() / "object_replies.json").string();
  velk::testing::write_file(object_replies, R"({"a": "b"})");
  const std::string mem = " --memory '" + memory + "'";
  struct Case {
    std::string args;
    std::string input;
    std::string error;  // the whole line after "velk-memory: error: "
  };
  const std::string ok = R"([{"type": "human", "content": "hi"}])";
  const std::vector<Case> cases = {
      {mem, "not json", ""},
      {mem, R"({"messages": [{"type": "robot", "content": "x"}]})", ""},
      {mem, R"({"messages": [{"type": "human"}]})", ""},
      {mem, "42", "input: expected a context map or a list of messages"},
      {mem + " --replies '" + bad_replies + "'", ok, "--replies " + bad_replies + ": [1]: expected a text, got integer"},
      {mem + " --replies '" + object_replies + "'", ok, "--replies " + object_replies + ": expected a list of reply texts"},
      {mem + " --replies '" + memory + "-none'", ok, "--replies " + memory + "-none: No such file or directory"},
      // A path is echoed escaped, as every text from outside is.
      {mem + " --in '" + memory + "-no\x1b[31mRED'", ok, "--in " + memory + "-no\\x1b[31mRED: No such file or directory"},
      {mem + " --in '" + dir.path().string() + "'", ok, "--in " + dir.path().string() + ": is a folder"},
      {" --memory '" + file + "'", ok, "--memory " + file + ": is not a folder"},
      {"", ok, "--memory: required"},
      {mem + " --memory", ok, "--memory: missing value"},
      {mem + " --frobnicate", ok, "unknown argument: --frobnicate"},
      {mem + " --model m", ok, "--model: needs --model-url"},
      {mem + " --model-url http://127.0.0.1:9/v1", ok, "--model-url: needs --model"},
      {mem + " --api-key-env KEY", ok, "--api-key-env: needs --model-url"},
      {mem + " --embedding-model e", ok, "--embedding-model: needs --model-url"},
      {mem + " --model-url http://127.0.0.1:9/v1 --model m --replies '" + kReplies + "'", ok,
       "--replies: not with --model-url"},
      {mem + " --model-url http://user:pw@127.0.0.1:9/v1 --model m", ok, ""},
      {mem + " --model-url http://127.0.0.1:0/v1 --model m", ok, "--model-url: base_url must have a port from 1 to 65535"},
      {mem + " --model-url http://127.0.0.1:65536/v1 --model m", ok,
       "--model-url: base_url must have a port from 1 to 65535"},
      {mem + " --model-url 'http://127.0.0.1:9/v1?x=1' --model m", ok,
       "--model-url: base_url must not have a query or fragment"},
      {mem + " --model-url 'http://127.0.0.1:9/v1#f' --model m", ok,
       "--model-url: base_url must not have a query or fragment"},
      // What the HTTP client would refuse at the first request is refused here.
      {mem + " --model-url 'http://127.0.0.1:80a/v1' --model m", ok,
       "--model-url: base_url must have a port from 1 to 65535"},
      {mem + " --model-url 'http://127.0.0.1:+80/v1' --model m", ok,
       "--model-url: base_url must have a port from 1 to 65535"},
      {mem + " --model-url 'http://127.0.0.1:99999/v1' --model m", ok,
       "--model-url: base_url must have a port from 1 to 65535"},
      {mem + " --model-url 'http://[::1]x/' --model m", ok,
       "--model-url: base_url must have a valid host name or IP address"},
      {mem + " --model-url 'http://h%00/' --model m", ok,
       "--model-url: base_url must have a valid host name or IP address"},
      {mem + " --model-url 'http://[v1.x]/' --model m", ok,
       "--model-url: base_url must have a valid host name or IP address"},
      {mem + " --model-url 'http://127.0.0.1:80a/v1' --model m --embedding-model e", ok,
       "--model-url: base_url must have a port from 1 to 65535"},
      {mem + " --model-url 'http://127.0.0.1:+80/v1' --model m --embedding-model e", ok,
       "--model-url: base_url must have a port from 1 to 65535"},
      {mem + " --model-url 'http://127.0.0.1:99999/v1' --model m --embedding-model e", ok,
       "--model-url: base_url must have a port from 1 to 65535"},
      {mem + " --model-url 'http://[::1]x/' --model m --embedding-model e", ok,
       "--model-url: base_url must have a valid host name or IP address"},
      {mem + " --model-url 'http://h%00/' --model m --embedding-model e", ok,
       "--model-url: base_url must have a valid host name or IP address"},
      {mem + " --timeout 0", ok, "--timeout: expected a positive number of seconds, got 0"},
      {mem + " --timeout -5", ok, "--timeout: expected a positive number of seconds, got -5"},
      {mem + " --timeout nan", ok, "--timeout: expected a positive number of seconds, got nan"},
      {mem + " --timeout soon", ok, "--timeout: expected a positive number of seconds, got soon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " <<< " + c.input);
    auto r = run_command(kExe + c.args, c.input);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("velk-memory: error: ", 0), 0u) << r.err;
    if (!c.error.empty()) {
      EXPECT_EQ(lines[0], "velk-memory: error: " + c.error);
    }
    EXPECT_FALSE(fs::exists(memory)) << "the memory folder was created";
  }
  // The place is named for a bad message, and a password in a URL is not shown.
  auto r = run_command(kExe + mem, R"({"messages": [{"type": "human", "content": "a"}, {"type": "robot", "content": "x"}]})");
  EXPECT_NE(r.err.find("messages[1]"), std::string::npos) << r.err;
  r = run_command(kExe + mem + " --model-url http://user:pw@127.0.0.1:9/v1 --model m", ok);
  EXPECT_EQ(r.err.find("pw@"), std::string::npos) << r.err;
}

TEST(VelkMemory, RunsAgainstAModelServer) {
  velk::testing::HttpTestServer server;
  const Json items = Json::array({Json{{"memory_type", "semantic"},
                                      {"content", "Ann prefers Python over Java for data work"},
                                      {"confidence", 0.95},
                                      {"importance", 0.8}}});
  const Json chat = {{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", items.dump()}}}}})}};
  server.route("/v1/chat/completions", {.headers = {{"Content-Type", "application/json"}}, .body = chat.dump()});
  const Json vectors = {{"data", Json::array({Json{{"index", 0}, {"embedding", {0.1, 0.2, 0.3}}}})}};
  server.route("/v1/embeddings", {.headers = {{"Content-Type", "application/json"}}, .body = vectors.dump()});
  ::setenv("VELK_MEMORY_TEST_KEY", "sk-test-1234", 1);

  velk::testing::ScopedTempDir dir("velk-memory");
  auto r = run_command(kExe + " --memory '" + (dir.path() / "mem").string() + "' --in '" + kSample +
                       "' --model-url " + server.url("/v1") +
                       " --model chat-1 --api-key-env VELK_MEMORY_TEST_KEY --embedding-model embed-1");
  ::unsetenv("VELK_MEMORY_TEST_KEY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(memory_statuses(r.out), std::vector<std::string>{"new"}) << r.out;
  EXPECT_NE(r.out.find(" Ann prefers Python over Java for data work\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("sk-test-1234"), std::string::npos);

  int chats = 0;
  int embeddings = 0;
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test-1234");
    const Json body = Json::parse(request.body);
    if (request.target == "/v1/chat/completions") {
      ++chats;
      EXPECT_EQ(body["model"], "chat-1");
    } else {
      ++embeddings;
      EXPECT_EQ(request.target, "/v1/embeddings");
      EXPECT_EQ(body["model"], "embed-1");
    }
  }
  EXPECT_EQ(chats, 1);
  EXPECT_GE(embeddings, 1);
}

// Two users with the same facts and the same profile key: each keeps all of
// theirs, and neither's facts are duplicates of the other's.
TEST(VelkMemory, UsersOfOneFolderEachKeepAllOfTheirs) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string memory = (dir.path() / "mem").string();
  const std::string bob_replies = (dir.path() / "bob_replies.json").string();
  std::string replies = velk::testing::read_file(kReplies);
  const std::string ann_value = "\\\"profile_value\\\": \\\"data engineer\\\"";
  ASSERT_NE(replies.find(ann_value), std::string::npos);
  replies.replace(replies.find(ann_value), ann_value.size(), "\\\"profile_value\\\": \\\"pilot\\\"");
  velk::testing::write_file(bob_replies, replies);

  auto ann = run_command(kExe + " --memory '" + memory + "' --in '" + kSample + "' --replies '" + kReplies + "'");
  ASSERT_EQ(ann.exit_code, 0) << ann.err;
  auto bob = run_command(kExe + " --memory '" + memory + "' --user bob --in '" + kSample + "' --replies '" +
                         bob_replies + "'");
  ASSERT_EQ(bob.exit_code, 0) << bob.err;
  EXPECT_EQ(memory_statuses(bob.out), (std::vector<std::string>{"new", "new", "new"})) << bob.out;
  EXPECT_NE(bob.out.find("new profile occupation pilot\n"), std::string::npos) << bob.out;
  EXPECT_EQ(lines_of(bob.out).back(),
            "memories: 3 new, 0 updated, 0 duplicate; profile entries: 1; rules: 1; proposed: 5, left out by the cap "
            "of 5: 0")
      << bob.out;

  const std::vector<std::pair<std::string, std::string>> users = {{"ann", "data engineer"}, {"bob", "pilot"}};
  for (const auto& [user, occupation] : users) {
    EXPECT_EQ(stored_memories(memory, user), 3) << user;
    velk_agent_harness::toolkits::memory::MemoryManager manager{fs::path(memory), {.user_id = user}};
    EXPECT_EQ(velk::run(manager.get_profile_attribute("occupation")), Json(occupation)) << user;
    EXPECT_EQ(velk::run(manager._rel().list_rules()).size(), 1u) << user;
  }
}

// Ten runs of one conversation started at once on one new folder: every
// run succeeds and each fact is stored once.
TEST(VelkMemory, RunsSharingAFolderStoreEachFactOnce) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string memory = (dir.path() / "mem").string();
  const std::string outs = dir.path().string();
  const std::string one_run = kExe + " --memory '" + memory + "' --in '" + kSample + "' --replies '" + kReplies + "'";
  auto r = run_command("for i in 0 1 2 3 4 5 6 7 8 9; do (" + one_run + " > '" + outs + "/out'$i 2> '" + outs +
                       "/err'$i; echo $? > '" + outs + "/rc'$i) & done; wait");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int created = 0;
  int rules = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(velk::testing::read_file(outs + "/rc" + n), "0\n") << velk::testing::read_file(outs + "/err" + n);
    const std::string out = velk::testing::read_file(outs + "/out" + n);
    for (const std::string& status : memory_statuses(out)) created += status == "new" ? 1 : 0;
    rules += out.find("new procedural ") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(created, 3);
  EXPECT_EQ(rules, 1);
  EXPECT_EQ(stored_memories(memory), 3);
  velk_agent_harness::toolkits::memory::MemoryManager manager{fs::path(memory), {.user_id = "ann"}};
  EXPECT_EQ(velk::run(manager._rel().list_rules()).size(), 1u);
}

// What a run can find wrong in the folder fails it up front: exit 1, one
// line, nothing stored (not even the profile entry, which comes first).
TEST(VelkMemory, AFolderThatCannotServeTheRunFailsItBeforeAnythingIsStored) {
  namespace mem = velk_agent_harness::toolkits::memory;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string error;  // part of the error line
  };
  const auto store_fact = [](const fs::path& folder) {
    mem::MemoryManager manager{folder, {.user_id = "ann"}};
    velk::run(manager.store(mem::SemanticMemory{.id = "fact-1", .content = "Ann likes tea"}));
  };
  const auto set_payload = [](const fs::path& folder, const std::string& payload) {
    SQLite::Database db((folder / "vectors.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE vector_documents SET payload = ? WHERE id = 'fact-1'");
    update.bind(1, payload);
    ASSERT_EQ(update.exec(), 1);
  };
  const std::vector<Case> cases = {
      {"vectors of another size",
       [](const fs::path& folder) {
         mem::MemoryManager manager{
             folder, {.user_id = "ann", .embedding = std::make_shared<mem::embeddings::FeatureHashingEmbedding>(16)}};
       },
       "holds vectors of dimension 16, the embedding model gives 384"},
      {"a payload that is not JSON",
       [&](const fs::path& folder) {
         store_fact(folder);
         set_payload(folder, "{not json");
       },
       "is not JSON"},
      {"a payload field of the wrong kind",
       [&](const fs::path& folder) {
         store_fact(folder);
         set_payload(folder, R"({"user_id": "ann", "importance": "high"})");
       },
       "damaged memory 'fact-1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velk::testing::ScopedTempDir dir("velk-memory");
    const fs::path memory = dir.path() / "mem";
    c.prepare(memory);
    auto r = run_command(kExe + " --memory '" + memory.string() + "' --in '" + kSample + "' --replies '" + kReplies + "'");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("velk-memory: error: ", 0), 0u) << r.err;
    EXPECT_NE(lines[0].find(c.error), std::string::npos) << r.err;
    SQLite::Database rel((memory / "relational.db").string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(rel.execAndGet("SELECT count(*) FROM profile").getInt(), 0);
    EXPECT_EQ(rel.execAndGet("SELECT count(*) FROM procedural_rules").getInt(), 0);
    SQLite::Database vec((memory / "vectors.db").string(), SQLite::OPEN_READONLY);
    EXPECT_LE(vec.execAndGet("SELECT count(*) FROM vector_documents").getInt(), 1);
  }
}

// A chat completions reply whose content is `text`.
std::string chat_reply(const std::string& text) {
  return Json{{"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", text}}}}})}}.dump();
}

const velk::testing::HttpRoute kJsonHeaders{.headers = {{"Content-Type", "application/json"}}};

velk::testing::HttpRoute json_route(std::string body, int status = 200) {
  velk::testing::HttpRoute route = kJsonHeaders;
  route.status = status;
  route.body = std::move(body);
  return route;
}

TEST(VelkMemory, LinesSayWhatBecameOfEachRecord) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string memory = (dir.path() / "mem").string();
  auto run = [&](const Json& items) {
    auto r = run_command(kExe + " --memory '" + memory + "' --in '" + kSample + "' --replies '" +
                         replies_file(dir, "replies.json", items) + "'");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines_of(r.out);
  };
  const std::string tea = "Ann drinks green tea every afternoon";
  // The same fact twice in one reply: the hash check drops the second
  // without knowing which stored memory holds it, so its line names none.
  auto first = run(Json::array({profile("city", "Lisbon"), fact("semantic", tea), fact("semantic", tea)}));
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0], "new profile city Lisbon");
  const auto words = velk::py::split(first[1], " ");
  ASSERT_GT(words.size(), 2u);
  const std::string tea_id = words[2];
  EXPECT_EQ(first[1], "new semantic " + tea_id + " " + tea);
  EXPECT_EQ(first[2], "duplicate semantic - " + tea);

  // In a later run the vector check finds the stored memory and names it.
  auto second = run(Json::array({profile("city", "Lisbon"), fact("semantic", tea)}));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], "unchanged profile city Lisbon");
  EXPECT_EQ(second[1], "duplicate semantic " + tea_id + " " + tea);

  auto third = run(Json::array({profile("city", "Porto")}));
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0], "updated profile city Porto");
  memory::MemoryManager manager{fs::path(memory), {.user_id = "ann"}};
  EXPECT_EQ(velk::run(manager.get_profile_attribute("city")), Json("Porto"));
  EXPECT_TRUE(velk::run(manager.get_memory(tea_id)));
  EXPECT_EQ(stored_memories(memory), 1);
}

TEST(VelkMemory, NoTextFromTheModelOrTheFolderBreaksALine) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string memory = (dir.path() / "mem").string();
  // A stored memory whose id is hostile; the new fact repeats it, so the
  // duplicate line names that id.
  const std::string hostile_id = "old\r\nnew semantic FORGED\x1b[2J\xff\x9b";
  const std::string tea = "Ann drinks green tea every afternoon";
  {
    memory::MemoryManager manager{fs::path(memory), {.user_id = "ann"}};
    memory::SemanticMemory stored;
    stored.id = hostile_id;
    stored.content = tea;
    velk::run(manager.store(memory::AnyMemory(stored)));
  }
  // Newline, carriage return, ESC and a C1 control (CSI) in every field the
  // model writes; JSON cannot carry invalid UTF-8, which the stored id holds.
  const std::string bad = "\n\r\x1b[31m\xc2\x9b";
  Json items = Json::array({profile("key\nnew profile FORGED yes\x1b[2J", "value\r" + bad), fact("semantic", tea),
                            fact("semantic", "content" + bad), fact("episodic", "event" + bad)});
  Json rule = fact("procedural", "");
  rule["trigger"] = "trigger" + bad;
  rule["action"] = "action" + bad;
  items.push_back(rule);
  const std::string replies = replies_file(dir, "replies.json", items);

  auto r = run_command(kExe + " --memory '" + memory + "' --in '" + kSample + "' --replies '" + replies + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  const std::vector<std::string> starts{"new profile ", "duplicate semantic ", "new semantic ", "new episodic ",
                                        "new procedural ", "memories: "};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(velk::py::startswith(lines[i], starts[i])) << lines[i];
  }
  // A C1 control (U+009B) and a byte that is not UTF-8 (0x9B) are told apart.
  EXPECT_EQ(lines[0],
            "new profile key\\nnew\\x20profile\\x20FORGED\\x20yes\\x1b[2J value\\r\\n\\r\\x1b[31m\\u009b");
  EXPECT_EQ(lines[1], "duplicate semantic old\\r\\nnew\\x20semantic\\x20FORGED\\x1b[2J\\xff\\x9b " + tea);
  EXPECT_TRUE(velk::py::endswith(lines[4], " trigger\\n\\r\\x1b[31m\\u009b -> action\\n\\r\\x1b[31m\\u009b"))
      << lines[4];
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(velk::py::to_valid_utf8(r.out), r.out);
}

// The text of an escaped field: "\\", "\n", "\r", "\t", "\xHH" (a byte) and
// "\uHHHH" (a code point) read back; nothing when an escape is not one of those.
std::optional<std::string> unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out += field[i];
      continue;
    }
    if (++i == field.size()) return std::nullopt;
    const char kind = field[i];
    if (kind == '\\') {
      out += '\\';
    } else if (kind == 'n' || kind == 'r' || kind == 't') {
      out += kind == 'n' ? '\n' : (kind == 'r' ? '\r' : '\t');
    } else if (kind == 'x' || kind == 'u') {
      const std::size_t digits = kind == 'x' ? 2 : 4;
      if (i + digits >= field.size()) return std::nullopt;
      const unsigned long value = std::stoul(field.substr(i + 1, digits), nullptr, 16);
      i += digits;
      if (kind == 'u') {
        out += velk::py::encode_utf8(std::u32string(1, static_cast<char32_t>(value)));
      } else {
        out += static_cast<char>(value);  // a control below U+0080, or a byte that is not UTF-8
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Every field is escaped one to one: each text has one escaped form, and the
// escaped form reads back to it. A line holds no text that ends it, reorders
// it or drives the terminal.
TEST(VelkMemory, FieldsAreEscapedOneToOne) {
  struct Row {
    std::string text;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"\\", "\\\\"},
      {"\\n", "\\\\n"},  // a backslash and an n, not a line break
      {"\n", "\\n"},
      {"C:\\x1b", "C:\\\\x1b"},
      {"\x1b[31m", "\\x1b[31m"},
      {"\xc2\x85\xc2\x9b", "\\u0085\\u009b"},  // C1 controls, told apart from bytes that are not UTF-8
      {"\xc2\x80", "\\u0080"},  // the ends of the C1 range
      {"\xc2\x9f", "\\u009f"},
      {"\u2028", "\\u2028"},
      {"\u2029", "\\u2029"},
      {"\u202a", "\\u202a"},
      {"\u202b", "\\u202b"},
      {"\u202c", "\\u202c"},
      {"\u202d", "\\u202d"},
      {"\u202e", "\\u202e"},
      {"\u2066", "\\u2066"},
      {"\u2067", "\\u2067"},
      {"\u2068", "\\u2068"},
      {"\u2069", "\\u2069"},
      // Their neighbours, and other text, stay as they are.
      {"\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a"},
      {"caf\u00e9 \u4e2d \u200d", "caf\u00e9 \u4e2d \u200d"},
  };
  std::string text;
  std::string shown;
  for (const Row& row : rows) {
    text += row.text;
    text += "|";
    shown += row.shown;
    shown += "|";
  }
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string memory = (dir.path() / "mem").string();
  const std::string replies = replies_file(dir, "replies.json", Json::array({profile("key", text)}));
  auto r = run_command(kExe + " --memory '" + memory + "' --in '" + kSample + "' --replies '" + replies + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const std::string prefix = "new profile key ";
  ASSERT_TRUE(velk::py::startswith(lines[0], prefix)) << lines[0];
  const std::vector<std::string> fields = velk::py::split(lines[0].substr(prefix.size()), "|");
  ASSERT_EQ(fields.size(), rows.size() + 1) << lines[0];
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields[i], rows[i].shown);
    EXPECT_EQ(unescaped(fields[i]), rows[i].text);
  }
  EXPECT_EQ(unescaped(lines[0].substr(prefix.size())), text);
}

// A blank in a field but the last is written "\x20", so that it is told apart
// from the blanks between fields and a line splits back into its fields one
// way: a key with a blank gives another line than the same words split
// otherwise between key and value.
TEST(VelkMemory, ALineSplitsBackIntoItsFieldsOneWay) {
  struct Row {
    std::string key;
    std::string value;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"home city", "Oslo", "new profile home\\x20city Oslo"},
      {"home", "city Oslo", "new profile home city Oslo"},
      {"occupation data", "engineer", "new profile occupation\\x20data engineer"},
      {"occupation", "data engineer", "new profile occupation data engineer"},
  };
  Json items = Json::array();
  for (const Row& row : rows) items.push_back(profile(row.key, row.value));
  velk::testing::ScopedTempDir dir("velk-memory");
  auto r = run_command(kExe + " --memory '" + (dir.path() / "mem").string() + "' --in '" + kSample +
                       "' --replies '" + replies_file(dir, "replies.json", items) + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), rows.size() + 1) << r.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].key);
    EXPECT_EQ(lines[i], rows[i].line);
    // Split at the first three blanks: the last field keeps the rest.
    const auto fields = velk::py::split(lines[i], " ", 3);
    ASSERT_EQ(fields.size(), 4u) << lines[i];
    EXPECT_EQ(unescaped(fields[2]), rows[i].key);
    EXPECT_EQ(unescaped(fields[3]), rows[i].value);
  }
}

TEST(VelkMemory, AFailedModelCallFailsTheRunAndStoresNothing) {
  // A conversation with a tool edict, which is extracted without the model
  // and must not be stored when the model call fails.
  const std::string conversation =
      R"([{"type": "human", "content": "Never use sudo on this machine. I work as a data engineer."}])";
  velk::testing::HttpTestServer server;
  server.route("/unauthorized/chat/completions",
               json_route(R"({"error": {"message": "Incorrect API key provided"}})", 401));
  server.route("/failing/chat/completions", json_route(R"({"error": "overloaded"})", 500));
  server.route("/garbled/chat/completions", json_route("{not json"));
  server.route("/fine/chat/completions", json_route(chat_reply("[]")));
  server.route("/prose/chat/completions", json_route(chat_reply("Sorry, I cannot help with that.")));
  server.route("/map/chat/completions", json_route(chat_reply(R"({"memories": [{"content": "Ann is a data engineer"}]})")));
  velk::testing::HttpTestServer tls_server(
      {.tls = std::make_shared<velk::testing::TestCertificate>(
           velk::testing::make_self_signed_certificate({"localhost"}, {"127.0.0.1"}))});
  tls_server.route("/v1/chat/completions", json_route(chat_reply("[]")));
  std::string down;
  {
    velk::testing::HttpTestServer gone;
    down = gone.url("/v1");
  }
  ::unsetenv("VELK_MEMORY_UNSET_KEY");
  struct Case {
    std::string name;
    std::string args;
    std::string cause;  // a piece of the error line
  };
  const std::vector<Case> cases = {
      {"server down", "--model-url " + down, "Connection refused"},
      {"wrong key", "--model-url " + server.url("/unauthorized"), "401: Incorrect API key provided"},
      {"500 on every attempt", "--model-url " + server.url("/failing"), "500: overloaded"},
      {"untrusted certificate", "--model-url " + tls_server.url("/v1"), "certificate"},
      {"invalid JSON", "--model-url " + server.url("/garbled"), "reply is not JSON"},
      {"a reply in prose", "--model-url " + server.url("/prose"),
       "the reply is not a JSON list: Sorry, I cannot help with that."},
      {"a reply that is a map", "--model-url " + server.url("/map"), "the reply is not a JSON list: {"},
      {"unset key variable", "--model-url " + server.url("/fine") + " --api-key-env VELK_MEMORY_UNSET_KEY",
       "VELK_MEMORY_UNSET_KEY (the API key) is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velk::testing::ScopedTempDir dir("velk-memory");
    const std::string memory = (dir.path() / "mem").string();
    auto r = run_command(kExe + " --memory '" + memory + "' --model m " + c.args, conversation);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(velk::py::startswith(lines.back(), "velk-memory: error: the model call failed: ")) << r.err;
    EXPECT_NE(lines.back().find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("velk-memory: error:"), r.err.rfind("velk-memory: error:")) << r.err;
    EXPECT_TRUE(holds_nothing(memory));
  }
  // An empty list is an answer: nothing worth keeping but the edict.
  velk::testing::ScopedTempDir dir("velk-memory");
  auto r = run_command(kExe + " --memory '" + (dir.path() / "mem").string() + "' --model m --model-url " +
                           server.url("/fine"),
                       conversation);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(),
            "memories: 0 new, 0 updated, 0 duplicate; profile entries: 0; rules: 1; proposed: 0, left out by the cap "
            "of 5: 0")
      << r.out;
}

// The duplicate judgment's reply, scripted in the line format it is read in.
TEST(VelkMemory, JudgmentRepliesAreReadByTheirDecisionLine) {
  const std::string stored = "Ann works as a data engineer in Lisbon";
  const std::string similar = "Ann works as a senior data engineer in Lisbon";
  const std::string merged = "Ann works as a senior data engineer in Lisbon since May";
  struct Case {
    std::string name;
    std::optional<std::string> judgment;  // none: the replies run out
    std::string status;
    std::string content;  // of the line
  };
  const std::vector<Case> cases = {
      {"duplicate", "DECISION: DUPLICATE\nREASON: the same fact", "duplicate", similar},
      {"update after the echoed format",
       "DECISION: <DUPLICATE|UPDATE_REPLACE|UPDATE_MERGE|NEW>\nDECISION: UPDATE_REPLACE\nREASON: a promotion\n"
       "MERGED: " + merged,
       "updated", merged},
      {"JSON in lower case", R"({"decision": "duplicate"})", "new", similar},
      {"no reply left", std::nullopt, "new", similar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velk::testing::ScopedTempDir dir("velk-memory");
    const std::string run = kExe + " --memory '" + (dir.path() / "mem").string() + "' --in '" + kSample + "'";
    auto first = run_command(run + " --replies '" +
                             replies_file(dir, "first.json", Json::array({fact("semantic", stored)})) + "'");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto ids = record_ids(first.out);
    ASSERT_EQ(ids.size(), 1u) << first.out;
    Json replies = Json::array({Json::array({fact("semantic", similar)}).dump()});
    if (c.judgment) replies.push_back(*c.judgment);
    const std::string second_replies = (dir.path() / "second.json").string();
    velk::testing::write_file(second_replies, replies.dump());
    auto second = run_command(run + " --replies '" + second_replies + "'");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const auto lines = lines_of(second.out);
    ASSERT_EQ(lines.size(), 2u) << second.out;
    const auto words = velk::py::split(lines[0], " ");
    ASSERT_GT(words.size(), 3u);
    EXPECT_EQ(words[0] + " " + words[1], c.status + " semantic");
    EXPECT_EQ(words[2] == ids[0], c.status != "new") << lines[0];
    EXPECT_TRUE(velk::py::endswith(lines[0], " " + c.content)) << lines[0];
  }
}

TEST(VelkMemory, TheCountLineSaysWhatTheCapLeftOut) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::vector<std::string> topics{"chess",   "sailing",   "pottery", "climbing", "cello",
                                        "origami", "astronomy", "fencing", "baking",   "rowing"};
  Json items = Json::array();
  Json weak = fact("semantic", "Ann might like karaoke");
  weak["confidence"] = 0.5;
  items.push_back(weak);  // below the floor, so not counted against the cap
  for (const std::string& topic : topics) items.push_back(fact("semantic", "Ann's weekend hobby is " + topic));
  auto r = run_command(kExe + " --memory '" + (dir.path() / "mem").string() + "' --in '" + kSample + "' --replies '" +
                       replies_file(dir, "replies.json", items) + "'");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(memory_statuses(r.out).size(), 5u) << r.out;
  EXPECT_EQ(lines_of(r.out).back(),
            "memories: 5 new, 0 updated, 0 duplicate; profile entries: 0; rules: 0; proposed: 11, left out by the cap "
            "of 5: 5");
}

// Routes below `base` where the model gives a profile entry and two facts,
// and the embeddings answer the probe and the first fact's check, then fall
// silent: a run stores two records, then waits.
void route_two_records_then_silence(velk::testing::HttpTestServer& server, const std::string& base) {
  const Json items = Json::array({profile("city", "Lisbon"), fact("semantic", "Ann lives in Lisbon"),
                                  fact("semantic", "Ann cycles to work along the river")});
  server.route(base + "/chat/completions", json_route(chat_reply(items.dump())));
  const std::string vectors = R"({"data": [{"index": 0, "embedding": [0.1, 0.2, 0.3]}]})";
  server.route_sequence(base + "/embeddings", {json_route(vectors), json_route(vectors), {.hang = true}});
}

TEST(VelkMemory, TimeoutBoundsTheRunAndLeavesOnlyWhatItPrinted) {
  using Clock = std::chrono::steady_clock;
  const std::string conversation = R"([{"type": "human", "content": "I live in Lisbon."}])";
  velk::testing::HttpTestServer server;
  server.route("/silent/chat/completions", {.hang = true});
  route_two_records_then_silence(server, "/slow");

  {
    velk::testing::ScopedTempDir dir("velk-memory");
    const std::string memory = (dir.path() / "mem").string();
    const auto started = Clock::now();
    auto r = run_command(kExe + " --memory '" + memory + "' --model m --timeout 1 --model-url " + server.url("/silent"),
                         conversation);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 20.0);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err).back(),
              "velk-memory: error: the run took longer than 1 s (--timeout); it stopped after storing 0 records");
    EXPECT_TRUE(holds_nothing(memory));
  }
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string memory = (dir.path() / "mem").string();
  auto r = run_command(kExe + " --memory '" + memory + "' --model m --timeout 2 --model-url " + server.url("/slow") +
                           " --embedding-model e",
                       conversation);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(lines_of(r.err).back(),
            "velk-memory: error: the run took longer than 2 s (--timeout); it stopped after storing 2 records");
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "new profile city Lisbon");
  const auto ids = record_ids(r.out);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(lines[1], "new semantic " + ids[0] + " Ann lives in Lisbon");
  // What was printed is what is stored, whole (vectors of the server's size).
  memory::MemoryManager manager{fs::path(memory),
                                {.embedding = std::make_shared<memory::embeddings::FeatureHashingEmbedding>(3)}};
  EXPECT_EQ(velk::run(manager._vec().first->count(manager.config.semantic_collection)), 1);
  EXPECT_EQ(velk::run(manager.get_profile_attribute("city")), Json("Lisbon"));
  const auto stored = velk::run(manager.get_memory(ids[0]));
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<memory::SemanticMemory>(*stored).content, "Ann lives in Lisbon");
}

// Each record's line leaves as the record is stored, also into a file: a run
// killed while it waits on the model has shown what it stored before.
TEST(VelkMemory, ALineLeavesAsItsRecordIsStored) {
  velk::testing::HttpTestServer server;
  route_two_records_then_silence(server, "/v1");
  velk::testing::ScopedTempDir dir("velk-memory");
  const std::string in = (dir.path() / "in.json").string();
  velk::testing::write_file(in, R"([{"type": "human", "content": "I live in Lisbon."}])");
  const std::string out = (dir.path() / "out").string();
  const std::string run = kExe + " --memory '" + (dir.path() / "mem").string() + "' --in '" + in +
                          "' --model m --model-url " + server.url("/v1") + " --embedding-model e > '" + out +
                          "' 2> '" + out + ".err'";
  // Killed once two lines are there, or after 30 s.
  auto r = run_command(run + " & pid=$!; for i in $(seq 300); do [ \"$(wc -l < '" + out +
                       "')\" -ge 2 ] && break; sleep 0.1; done; kill -9 $pid; wait $pid; echo $?");
  const std::string printed = velk::testing::read_file(out);
  EXPECT_EQ(r.out, "137\n") << "the run was not killed: " << velk::testing::read_file(out + ".err");
  const auto lines = lines_of(printed);
  ASSERT_EQ(lines.size(), 2u) << printed;
  EXPECT_EQ(lines[0], "new profile city Lisbon");
  EXPECT_TRUE(velk::py::startswith(lines[1], "new semantic ")) << lines[1];
}

// A reader that has gone (`| head -1` once it has its line) fails the run
// at the first line that cannot be written, with exit status 1 and the error
// line, not a death by SIGPIPE. A line is written once its record is stored,
// so that record is stored; nothing after it is.
TEST(VelkMemory, AClosedReaderFailsTheRunWithAnErrorLine) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const fs::path memory = dir.path() / "mem";
  auto r = velk::testing::run_to_closed_reader(
      {kExe, "--memory", memory.string(), "--in", kSample, "--replies", kReplies});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(lines_of(r.err).back(), "velk-memory: error: standard output: Broken pipe") << r.err;
  EXPECT_EQ(r.err.find("velk-memory: error:"), r.err.rfind("velk-memory: error:")) << r.err;
  // The sample's first record is its profile entry.
  memory::MemoryManager manager{memory, {.user_id = "ann"}};
  EXPECT_EQ(velk::run(manager.get_profile_attribute("occupation")), Json("data engineer"));
  EXPECT_EQ(stored_memories(memory.string()), 0);
  EXPECT_TRUE(velk::run(manager._rel().list_rules()).empty());
}

// -h and --help print the usage; a usage that cannot be written is a failed write.
TEST(VelkMemory, AUsageThatCannotBeWrittenIsAFailedWrite) {
  velk::testing::expect_usage_and_its_failed_writes(kExe, "velk-memory", "usage: velk-memory --memory DIR ");
}

// Whether the running program `pid` has the file `path` open.
bool has_open(pid_t pid, const fs::path& path) {
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    if (fs::read_symlink(it->path(), error) == path) return true;
  }
  return false;
}

// A standard descriptor that starts closed is given /dev/null before anything
// is opened, so that nothing the run opens (its input, the event loop's
// descriptors, the folder's files) takes its number and receives log lines or
// record lines. With standard error closed the run stores and prints as
// ever; a closed standard input or output fails as a closed stream does, the
// output at the first record's line, with that record stored.
TEST(VelkMemory, StandardDescriptorsFoundClosedStayClearOfWhatTheRunOpens) {
  const std::string kCountLine =
      "memories: 3 new, 0 updated, 0 duplicate; profile entries: 1; rules: 1; proposed: 5, left out by the cap of 5: 0";
  struct Case {
    std::vector<int> closed;
    bool from_file;     // --in FILE, else standard input
    int exit_code;
    std::string error;  // the error line, if standard error is open
  };
  const Case cases[] = {
      {{2}, true, 0, ""},
      {{1}, true, 1, "velk-memory: error: standard output: Bad file descriptor"},
      {{0}, true, 0, ""},
      {{0, 1, 2}, true, 1, ""},
      {{0}, false, 2, "velk-memory: error: input: Bad file descriptor"},
  };
  for (const Case& c : cases) {
    std::string closed = "closed:";
    for (const int fd : c.closed) closed.append(" ").append(std::to_string(fd));
    SCOPED_TRACE(closed + (c.from_file ? " with --in" : ""));
    velk::testing::ScopedTempDir dir("velk-memory");
    const fs::path memory = dir.path() / "mem";
    std::vector<std::string> argv = {kExe, "--memory", memory.string(), "--replies", kReplies};
    if (c.from_file) argv.insert(argv.end(), {"--in", kSample});
    // Held here, the folder keeps the run waiting for its turn with its
    // stores open and its event loop running, which is when the closed
    // descriptors are looked at.
    { memory::MemoryManager create{memory}; }
    std::optional<memory::infra::FolderLock> other;
    if (c.from_file) other.emplace(memory);
    std::vector<std::string> seen;
    auto r = velk::testing::run_with_closed(argv, c.closed, "", [&](pid_t pid) {
      if (!other) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!has_open(pid, memory / "vectors.db") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const int fd : c.closed) seen.push_back(velk::testing::descriptor_target(pid, fd));
      other.reset();
    });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.from_file) {
      EXPECT_EQ(seen, std::vector<std::string>(c.closed.size(), "/dev/null"));
    }
    if (!c.error.empty()) {
      EXPECT_EQ(lines_of(r.err).back(), c.error) << r.err;
      EXPECT_EQ(r.err.find("error:"), r.err.rfind("error:")) << r.err;
    } else if (c.closed.back() != 2) {
      EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
    }
    // The folder's own files hold nothing but the records.
    EXPECT_EQ(velk::testing::read_file((memory / memory::infra::FolderLock::LOCK_FILE_NAME).string()), "");
    memory::MemoryManager manager{memory, {.user_id = "ann"}};
    if (c.exit_code == 0) {
      const auto lines = lines_of(r.out);
      EXPECT_EQ(lines.size(), 6u) << r.out;
      EXPECT_EQ(memory_statuses(r.out), (std::vector<std::string>{"new", "new", "new"})) << r.out;
      EXPECT_EQ(lines.back(), kCountLine);
      EXPECT_EQ(stored_memories(memory.string()), 3);
    } else if (c.exit_code == 1) {
      // The first record, the profile entry, is stored before its line fails.
      EXPECT_EQ(velk::run(manager.get_profile_attribute("occupation")), Json("data engineer"));
      EXPECT_EQ(stored_memories(memory.string()), 0);
      EXPECT_TRUE(velk::run(manager._rel().list_rules()).empty());
    } else {
      EXPECT_TRUE(holds_nothing(memory));
    }
  }
}

// A run waiting for its turn on a folder another run holds is bounded too.
TEST(VelkMemory, TimeoutBoundsAWaitForTheFolder) {
  velk::testing::ScopedTempDir dir("velk-memory");
  const fs::path memory = dir.path() / "mem";
  { memory::MemoryManager create{memory}; }
  std::optional<memory::infra::FolderLock> other(std::in_place, memory);
  // Let go in any case, so that a run that cannot give up ends the test too.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    other.reset();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = run_command(kExe + " --memory '" + memory.string() + "' --in '" + kSample + "' --replies '" + kReplies +
                       "' --timeout 1");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  release.join();
  EXPECT_LT(took, 6.0);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines_of(r.err).back(),
            "velk-memory: error: the run took longer than 1 s (--timeout); it stopped after storing 0 records");
  EXPECT_TRUE(holds_nothing(memory));
}

TEST(VelkMemory, RecordsCarryTheLanguageThePassRead) {
  const std::string en = "I moved to Lisbon last spring and I work as a data engineer there. ";
  const std::string zh = "我去年春天搬到了里斯本，在那里做数据工程师。";
  auto repeat = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  auto message = [](const char* type, const std::string& content) { return Json{{"type", type}, {"content", content}}; };
  // A middle message over the pass's 80000-character budget is cut, so the
  // pass reads only the head and tail.
  struct Case {
    std::string name;
    Json messages;
    std::string language;
  };
  const std::vector<Case> cases = {
      {"short English", Json::array({message("human", en), message("ai", "Noted.")}), "en"},
      {"short Chinese", Json::array({message("human", zh), message("ai", "好的。")}), "zh"},
      {"cut drops a Chinese middle",
       Json::array({message("human", en), message("ai", "Noted."), message("human", repeat(zh, 4000)),
                    message("ai", "Noted."), message("human", en)}),
       "en"},
      {"cut drops an English middle",
       Json::array({message("human", zh), message("ai", "好的。"), message("human", repeat(en, 1300)),
                    message("ai", "好的。"), message("human", zh)}),
       "zh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velk::testing::ScopedTempDir dir("velk-memory");
    const std::string memory = (dir.path() / "mem").string();
    const std::string in = (dir.path() / "in.json").string();
    velk::testing::write_file(in, c.messages.dump());
    auto r = run_command(kExe + " --memory '" + memory + "' --in '" + in + "' --replies '" +
                         replies_file(dir, "replies.json", Json::array({fact("semantic", "Ann lives in Lisbon")})) +
                         "'");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto ids = record_ids(r.out);
    ASSERT_EQ(ids.size(), 1u) << r.out;
    memory::MemoryManager manager{fs::path(memory)};
    const auto stored = velk::run(manager.get_memory(ids[0]));
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::get<memory::SemanticMemory>(*stored).language, c.language);
  }
}

}  // namespace
