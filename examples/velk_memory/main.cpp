// velk-memory: turns a conversation into long-term memories.
//
// Reads a conversation in velk-pipeline's message format (a context with
// "messages", or a bare list of messages; standard input or --in FILE), asks
// a chat model for the memories in it, deduplicates the facts and events
// against what the memory folder holds already, and stores what is new or
// updated together with the profile entries and rules. Prints one line per
// record and a count line.
//
// The folder keeps every user apart (--user, else the context's user, else
// "default"): a run sees and checks against that user's memories only.
// Several runs may share a folder at once: each checks a record and stores
// it while holding the folder's lock file, so a fact is stored once. What a
// run can find wrong in the folder (vectors of another dimension than the
// embedding model's, a damaged stored memory) fails it before it stores
// anything.
//
// The chat model answers from --replies FILE (a JSON list of reply texts,
// served in call order) so that the program runs offline; with --model-url
// it is a model server's; with neither there is no model and nothing is
// extracted. A call past the end of the replies fails like a model error.
// When the extraction call fails, or its reply is not a JSON list, the run
// fails, storing nothing; a failed duplicate judgment falls back to keeping
// the memory, as designed. Each record's line leaves as the record is stored;
// a line that cannot be written (a reader that has closed) fails the run
// there, with that record stored and nothing after it.
//
//   velk-memory --memory DIR [--in FILE] [--replies FILE] [--user ID] [--chat ID] [--timeout SECONDS]
//               [--model-url URL --model NAME [--api-key-env VAR] [--embedding-model NAME]]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../cli.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"
#include "velk/json.hpp"
#include "velk/llm/chat_model.hpp"
#include "velk/llm/content.hpp"
#include "velk/llm/message_json.hpp"
#include "velk/llm/messages.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"
#include "velk_agent_harness/models/model_server.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/toolkits/memory/infra/files.hpp"
#include "velk_agent_harness/toolkits/memory/manager.hpp"
#include "velk_agent_harness/toolkits/memory/strategies.hpp"

namespace fs = std::filesystem;
using velk::Json;
namespace memory = velk_agent_harness::toolkits::memory;
namespace strategies = velk_agent_harness::toolkits::memory::strategies;
namespace models = velk_agent_harness::models;

namespace {

constexpr std::string_view kProgram = "velk-memory";
// Inputs larger than this are refused rather than read.
constexpr std::size_t kMaxInputBytes = std::size_t{64} << 20;

// Seconds a whole run may take unless --timeout says otherwise.
constexpr double kDefaultTimeout = 600.0;

constexpr const char* kUsage =
    "usage: velk-memory --memory DIR [--in FILE] [--replies FILE] [--user ID] [--chat ID] [--timeout SECONDS]\n"
    "                   [--model-url URL --model NAME [--api-key-env VAR] [--embedding-model NAME]]";

using cli::BadInput;

struct Options {
  std::string memory;
  std::optional<std::string> in;
  std::optional<std::string> replies;
  std::optional<std::string> user;
  std::optional<std::string> chat;
  std::optional<std::string> model_url;
  std::optional<std::string> model;
  std::optional<std::string> api_key_env;
  std::optional<std::string> embedding_model;
  double timeout = kDefaultTimeout;
};

double parse_timeout(const std::string& text) {
  const std::optional<double> seconds = velk::py::parse_float(text);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0)
    throw BadInput("--timeout: expected a positive number of seconds, got " + text);
  return *seconds;
}

// The command line. No value may be empty.
Options parse_args(int argc, char** argv) {
  Options o;
  bool have_memory = false;
  cli::Args args(argc, argv, kProgram, kUsage);
  while (const std::optional<std::string> arg = args.next()) {
    if (*arg == "--memory") {
      o.memory = args.path(*arg);
      have_memory = true;
    } else if (*arg == "--in") {
      o.in = args.path(*arg);
    } else if (*arg == "--replies") {
      o.replies = args.path(*arg);
    } else if (*arg == "--user") {
      o.user = args.nonempty(*arg);
    } else if (*arg == "--chat") {
      o.chat = args.nonempty(*arg);
    } else if (*arg == "--model-url") {
      o.model_url = args.nonempty(*arg);
    } else if (*arg == "--model") {
      o.model = args.nonempty(*arg);
    } else if (*arg == "--api-key-env") {
      o.api_key_env = args.nonempty(*arg);
    } else if (*arg == "--embedding-model") {
      o.embedding_model = args.nonempty(*arg);
    } else if (*arg == "--timeout") {
      o.timeout = parse_timeout(args.nonempty(*arg));
    } else {
      throw cli::Args::unknown(*arg);
    }
  }
  if (!have_memory) throw BadInput("--memory: required");
  if (o.model_url.has_value() != o.model.has_value())
    throw BadInput(o.model_url ? "--model-url: needs --model" : "--model: needs --model-url");
  if (!o.model_url && o.api_key_env) throw BadInput("--api-key-env: needs --model-url");
  if (!o.model_url && o.embedding_model) throw BadInput("--embedding-model: needs --model-url");
  if (o.model_url && o.replies) throw BadInput("--replies: not with --model-url");
  return o;
}

// What the input gives: the conversation as role and content maps, and the
// context's chat and user ids when it has them.
struct Input {
  strategies::Conversation conversation;
  std::string chat_id;
  std::string user_id;
};

std::string role_of(const velk::llm::BaseMessage& message) {
  const std::string_view type = message.type();
  if (type == "human") return "user";
  if (type == "ai") return "assistant";
  return std::string(type);  // system, tool
}

Input read_conversation(const Options& o) {
  const std::string place = cli::place_of("--in", o.in);
  Json doc = cli::parse_json(cli::read_input(o.in, "--in", kMaxInputBytes), place);
  Input input;
  velk::llm::MessageList messages;
  try {
    if (doc.is_object()) {
      auto ctx = velk_agent_harness::agent::context_management::pipeline::context_from_json(std::move(doc));
      messages = std::move(*ctx->messages);
      input.chat_id = ctx->chat_id;
      input.user_id = ctx->user_id;
    } else if (doc.is_array()) {
      messages = velk::llm::messages_from_json(std::move(doc));
    } else {
      throw BadInput("expected a context map or a list of messages");
    }
  } catch (const BadInput& e) {
    throw BadInput(place + ": " + e.what());
  } catch (const velk::ValueError& e) {
    throw BadInput(place + ": " + e.what());
  }
  for (const auto& message : messages) {
    Json entry = Json::object();
    entry["role"] = role_of(*message);
    entry["content"] = velk::llm::content_to_text(message->content);
    input.conversation.push_back(std::move(entry));
  }
  return input;
}

std::deque<std::string> read_replies(const std::string& path) {
  const std::string place = cli::place_of("--replies", path);
  const Json doc = cli::parse_json(cli::read_input(path, "--replies", kMaxInputBytes), place);
  if (!doc.is_array()) throw BadInput(place + ": expected a list of reply texts");
  try {
    std::vector<std::string> texts = velk::JsonReader(doc).texts();
    return {std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end())};
  } catch (const velk::ValueError& e) {
    throw BadInput(place + ": " + e.what());
  }
}

// A chat model that answers from a list of reply texts, in call order; a
// call past the end fails like a model that is down.
class ScriptedReplies : public velk::llm::BaseChatModel {
 public:
  explicit ScriptedReplies(std::deque<std::string> replies) : replies_(std::move(replies)) {}

  velk::Awaitable<std::shared_ptr<velk::llm::AIMessage>> ainvoke(velk::llm::MessageList,
                                                                 velk::llm::RunnableConfig) override {
    if (replies_.empty()) throw velk::RuntimeError("no scripted reply left");
    std::string text = std::move(replies_.front());
    replies_.pop_front();
    co_return std::make_shared<velk::llm::AIMessage>(Json(std::move(text)));
  }

 private:
  std::deque<std::string> replies_;
};

// The folder must be one (or not exist yet) before anything is read.
void check_memory_folder(const Options& o) {
  std::error_code ec;
  const auto status = fs::status(o.memory, ec);
  if (fs::exists(status) && !fs::is_directory(status))
    throw BadInput("--memory " + o.memory + ": is not a folder");
}

models::ModelServerSettings server_settings(const Options& o, const std::string& model) {
  models::ModelServerSettings settings;
  settings.base_url = *o.model_url;
  settings.model = model;
  if (o.api_key_env) settings.api_key_env = *o.api_key_env;
  return settings;
}

// Reads every stored memory of the manager's user back as a record, so that
// a damaged one stops the run before anything is stored (a failure names
// the folder and the memory).
velk::Awaitable<void> check_stored_memories(memory::MemoryManager& manager) {
  auto handles = manager._vec();
  const std::shared_ptr<memory::protocols::VectorStoreProtocol> vector = handles.first;
  const std::string collections[] = {manager.config.semantic_collection, manager.config.episodic_collection};
  for (const std::string& collection : collections) {
    const bool semantic = collection == manager.config.semantic_collection;
    std::optional<std::string> cursor;
    do {
      memory::protocols::ScrollOptions page_options;
      page_options.limit = 500;
      page_options.offset = cursor;
      const memory::protocols::ScrollPage page = co_await vector->scroll(collection, page_options);
      for (const memory::protocols::VectorDocument& doc : page.documents) {
        try {
          if (semantic) {
            (void)memory::_internal::doc_to_semantic(doc);
          } else {
            (void)memory::_internal::doc_to_episodic(doc);
          }
        } catch (const velk::ValueError& e) {
          throw std::runtime_error("memory folder " + manager.folder().string() + ": damaged memory " +
                                   velk::py::repr(doc.id) + " in " + collection + ": " + e.what());
        }
      }
      cursor = page.next_offset;
    } while (cursor);
  }
}

// The folder's turn. Waited for by trying again and again rather than in one
// blocking call, so that the run's clock keeps running and --timeout also
// bounds a wait on another run.
velk::Awaitable<std::unique_ptr<memory::infra::FolderLock>> take_turn(const fs::path& folder) {
  for (;;) {
    auto turn = std::make_unique<memory::infra::FolderLock>(folder, std::try_to_lock);
    if (turn->held()) co_return turn;
    co_await velk::sleep_for(std::chrono::milliseconds(10));
  }
}

// Characters of an unreadable reply that its error line shows.
constexpr std::size_t kReplyShown = 80;

// Stands for the id of a record that the check could not name.
constexpr std::string_view kNoId = "-";

// One output line: the fields joined by blanks, each escaped, so that no text
// from the model or from a stored record can end a line, add one or reach the
// terminal as a control sequence. A blank in any field but the last (a
// profile key, say) is written "\x20", so that the blanks between fields are
// the line's only blanks before the last field and a line splits back into
// its fields one way; the last field, the free text, keeps its blanks.
// escaped() writes a backslash as "\\", so "\x20" can only stand for a
// blank. Written at once, unbuffered: a run that is stopped or killed has
// printed every record it stored.
void print_line(std::initializer_list<std::string_view> fields) {
  std::string line;
  std::size_t left = fields.size();
  for (const std::string_view field : fields) {
    const std::string shown = cli::escaped(field);
    if (--left == 0) {
      line += shown;
      break;
    }
    for (const char c : shown) {
      if (c == ' ') {
        line += "\\x20";
      } else {
        line += c;
      }
    }
    line += ' ';
  }
  line += '\n';
  cli::write_stdout(line);
}

// The one line of a failure on standard error.
int fail(int status, std::string_view message) { return cli::fail(kProgram, status, message); }

std::string rule_text(const memory::ProceduralMemory& rule) {
  return rule.content.empty() ? rule.trigger + " -> " + rule.action : rule.content;
}

// What the run has done so far; read after a failure too.
struct Counts {
  int created = 0;
  int updated = 0;
  int duplicate = 0;
  int profile = 0;
  int rules = 0;
  strategies::ReplyTally tally;
  std::int64_t cap = 0;

  // Records written to the folder (a duplicate writes nothing).
  int stored() const { return created + updated + profile + rules; }
};

// The extraction call, watched: the pass turns a failed call into an empty
// result, which must not pass for a conversation with nothing worth keeping.
velk::Awaitable<std::string> watched_call(velk::llm::LLMFunc call, std::shared_ptr<std::optional<std::string>> failure,
                                          std::string system_prompt, std::string user_prompt) {
  std::exception_ptr error;
  try {
    co_return co_await call(std::move(system_prompt), std::move(user_prompt));
  } catch (...) {
    error = std::current_exception();
  }
  velk::rethrow_if_cancelled(error);
  *failure = velk::error_message(error);
  std::rethrow_exception(error);
}

// The records of the conversation, converted by the extractor whose pass
// read it, so that they carry the language that pass detected. An empty
// `llm` means no model: nothing but the user's tool edicts is extracted.
velk::Awaitable<std::vector<strategies::ConcreteMemory>> extract(const Options& o, const Input& input,
                                                                 velk::llm::LLMFunc llm, Counts& counts) {
  auto failure = std::make_shared<std::optional<std::string>>();
  velk::llm::LLMFunc watched;
  if (llm) {
    watched = [llm, failure](std::string system_prompt, std::string user_prompt) {
      return watched_call(llm, failure, std::move(system_prompt), std::move(user_prompt));
    };
  }
  strategies::MemoryExtractor extractor(std::make_shared<strategies::ExtractionConfig>(), std::move(watched));
  counts.cap = extractor.config->max_extractions_per_turn;
  strategies::ExtractionResult result =
      co_await strategies::extract_memories_with_extractor(extractor, input.conversation, {}, &counts.tally);
  if (*failure) throw std::runtime_error("the model call failed: " + **failure);
  // Nor may a reply the pass could not read (prose, broken JSON): only a list,
  // empty or not, is an answer.
  if (counts.tally.unreadable) {
    const std::string reply = result.raw_response.value_or("");
    std::string message = "the model call failed: the reply is not a JSON list: ";
    message += velk::py::slice(reply, 0, static_cast<std::int64_t>(kReplyShown));
    if (velk::py::len(reply) > kReplyShown) message += "...";
    throw std::runtime_error(message);
  }
  const std::optional<std::string> chat_id =
      o.chat ? o.chat : (input.chat_id.empty() ? std::nullopt : std::optional<std::string>(input.chat_id));
  co_return extractor.to_concrete_memories(result.memories, chat_id);
}

velk::Awaitable<void> run(const Options& o, Input input, velk::llm::ChatModelPtr chat, velk::llm::LLMFunc llm,
                          std::shared_ptr<memory::protocols::EmbeddingProtocol> embedder, Counts& counts) {
  if (auto* server = dynamic_cast<models::ModelServerEmbedder*>(embedder.get())) co_await server->learn_dimension();
  // The folder first: what is wrong with it fails the run before the model
  // is asked and before anything is stored.
  memory::MemoryManagerOptions manager_options;
  manager_options.user_id = o.user ? *o.user : (input.user_id.empty() ? "default" : input.user_id);
  manager_options.embedding = embedder;
  memory::MemoryManager manager(o.memory, std::move(manager_options));
  co_await check_stored_memories(manager);
  auto [vector, embedding] = manager._vec();

  std::vector<strategies::ConcreteMemory> records = co_await extract(o, input, std::move(llm), counts);

  strategies::SmartDeduplicatorOptions dedup_options;
  dedup_options.persist_hash_cache = false;
  strategies::SmartDeduplicator deduplicator(chat, dedup_options);

  // Each record's line is printed as soon as it is stored, with nothing
  // awaited in between, so a run stopped by --timeout has printed exactly
  // what it stored.
  for (auto& record : records) {
    // Checking a record and storing it is one turn: another run on the
    // folder waits, then finds what this one stored.
    const std::unique_ptr<memory::infra::FolderLock> turn = co_await take_turn(manager.folder());
    if (auto* entry = std::get_if<memory::ProfileEntry>(&record)) {
      const std::optional<Json> before = co_await manager.get_profile_attribute(entry->key);
      memory::ProfileEntry stored = co_await manager.store(std::move(*entry));
      const std::string_view status = !before ? "new" : (*before == Json(stored.value) ? "unchanged" : "updated");
      print_line({status, "profile", stored.key, stored.value});
      ++counts.profile;
    } else if (auto* rule = std::get_if<memory::ProceduralMemory>(&record)) {
      // The manager gives back the stored rule when the user has this one
      // already, and then stores nothing.
      const std::string new_id = rule->id;
      memory::AnyMemory stored = co_await manager.store(memory::AnyMemory(std::move(*rule)));
      const auto& r = std::get<memory::ProceduralMemory>(stored);
      if (r.id != new_id) {
        print_line({"duplicate", "procedural", r.id, rule_text(r)});
        continue;
      }
      print_line({"new", "procedural", r.id, rule_text(r)});
      ++counts.rules;
    } else {
      // One memory per batch, stored before the next is checked, so that
      // later memories of the conversation are checked against earlier ones.
      strategies::DeduplicatableMemory item;
      if (auto* semantic = std::get_if<memory::SemanticMemory>(&record)) {
        item = std::make_shared<memory::SemanticMemory>(std::move(*semantic));
      } else {
        item = std::make_shared<memory::EpisodicMemory>(std::move(std::get<memory::EpisodicMemory>(record)));
      }
      std::visit([&](const auto& m) { m->user_id = manager.user_id; }, item);
      std::vector<strategies::DeduplicatableMemory> batch;
      batch.push_back(item);
      strategies::SmartDeduplicator::BatchOutcome outcome = co_await deduplicator.deduplicate_batch_with_decisions(
          std::move(batch), *vector, *embedding, manager.config, nullptr);
      const std::string type =
          std::visit([](const auto& m) { return std::string(memory::to_string(m->memory_type)); }, item);
      if (outcome.memories.empty()) {
        // The new memory was dropped, so its own id is in no store: the line
        // names the stored memory that holds the fact, when the check knows it.
        const std::optional<std::string>& holder = outcome.decisions.front().target_id;
        std::visit([&](const auto& m) { print_line({"duplicate", type, holder ? *holder : kNoId, m->content}); },
                   item);
        ++counts.duplicate;
        continue;
      }
      const bool same = outcome.memories.front() == item;
      memory::AnyMemory to_store =
          std::visit([](const auto& m) { return memory::AnyMemory(*m); }, outcome.memories.front());
      memory::AnyMemory stored = co_await manager.store(std::move(to_store));
      std::visit([&](const auto& m) { print_line({same ? "new" : "updated", type, m.id, m.content}); }, stored);
      ++(same ? counts.created : counts.updated);
    }
  }
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  cli::open_standard_descriptors();
  cli::ignore_sigpipe();
  Options options;
  Input input;
  velk::llm::ChatModelPtr chat;
  velk::llm::LLMFunc llm;
  std::shared_ptr<memory::protocols::EmbeddingProtocol> embedder;
  try {
    options = parse_args(argc, argv);
    check_memory_folder(options);
    if (options.model_url) {
      try {
        chat = models::ModelServerChatModel::make(server_settings(options, *options.model));
        if (options.embedding_model)
          embedder = models::ModelServerEmbedder::make(server_settings(options, *options.embedding_model));
      } catch (const velk::ValueError& e) {
        throw BadInput(std::string("--model-url: ") + e.what());
      }
      llm = models::make_llm_func(chat);
    } else {
      chat = std::make_shared<ScriptedReplies>(options.replies ? read_replies(*options.replies)
                                                               : std::deque<std::string>{});
      if (options.replies) llm = models::make_llm_func(chat);
    }
    input = read_conversation(options);
  } catch (const std::exception& e) {
    return fail(cli::kBadInput, e.what());
  }

  Counts counts;
  const auto started = std::chrono::steady_clock::now();
  try {
    velk::run(velk::with_timeout(run(options, std::move(input), chat, llm, embedder, counts), options.timeout));
  } catch (const velk::TimeoutError& e) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (took.count() < options.timeout) return fail(cli::kFailure, e.what());
    return fail(cli::kFailure, "the run took longer than " + seconds_text(options.timeout) +
                              " s (--timeout); it stopped after storing " + std::to_string(counts.stored()) +
                              (counts.stored() == 1 ? " record" : " records"));
  } catch (const std::exception& e) {
    return fail(cli::kFailure, e.what());
  }
  char line[256];
  std::snprintf(
      line, sizeof line,
      "memories: %d new, %d updated, %d duplicate; profile entries: %d; rules: %d; proposed: %lld, left out by the "
      "cap of %lld: %lld\n",
      counts.created, counts.updated, counts.duplicate, counts.profile, counts.rules,
      static_cast<long long>(counts.tally.proposed), static_cast<long long>(counts.cap),
      static_cast<long long>(counts.tally.over_cap));
  try {
    cli::write_stdout(line);
  } catch (const std::exception& e) {
    return fail(cli::kFailure, e.what());
  }
  return 0;
}
