// End-to-end tests of the velk-memory program.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/subprocess.hpp"
#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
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
  EXPECT_EQ(lines_of(first.out).back(), "memories: 3 new, 0 updated, 0 duplicate; profile entries: 1; rules: 1")
      << first.out;
  EXPECT_EQ(stored_memories(memory), 3);

  // From standard input this time; the same memories are known already.
  auto second = run_command(kExe + " --memory '" + memory + "' --replies '" + kReplies + "' < '" + kSample + "'");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(memory_statuses(second.out), (std::vector<std::string>{"duplicate", "duplicate", "duplicate"}))
      << second.out;
  EXPECT_EQ(stored_memories(memory), 3);
  // The rule is known as well and is not stored twice.
  EXPECT_NE(second.out.find("duplicate procedural "), std::string::npos) << second.out;
  EXPECT_EQ(lines_of(second.out).back(), "memories: 0 new, 0 updated, 3 duplicate; profile entries: 1; rules: 0")
      << second.out;
  velk_agent_harness::toolkits::memory::MemoryManager manager{fs::path(memory), {.user_id = "ann"}};
  EXPECT_EQ(velk::run(manager._rel().list_rules()).size(), 1u);
}

TEST(VelkMemory, WithoutRepliesNothingIsExtracted) {
  velk::testing::ScopedTempDir dir("velk-memory");
  auto r = run_command(kExe + " --memory '" + (dir.path() / "mem").string() + "'", R"([{"type": "human", "content": "hi"}])");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "memories: 0 new, 0 updated, 0 duplicate; profile entries: 0; rules: 0\n");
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
      {mem + " --replies '" + memory + "-none'", ok, "--replies " + memory + "-none: not a readable file"},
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
  EXPECT_EQ(lines_of(bob.out).back(), "memories: 3 new, 0 updated, 0 duplicate; profile entries: 1; rules: 1")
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

}  // namespace
