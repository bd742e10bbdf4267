// Host binding: a host module that includes src (velk_host_bindings; the list
// is VELK_HOST_BINDINGS_SOURCES in CMakeLists.txt).
// [INPUT]
// - SkillStoreBase, SkillCatalogSearch, SkillVectorSyncMixin (src .../evolution/db).
// - utils.db.sqlite (opening a database file), utils.db.reader (read scopes),
//   utils.db.json_column (the JSON columns).
// [OUTPUT]
// - SkillStore: the SQLite skill store; SkillStoreOptions.
// [POS]
// Host skill store (reference stand-in for the host's store): one SQLite file
// holding the skills, their execution analyses, evolution rejections and
// evolution constraints. It is a host binding: it holds this system's records
// and mixins, so it sits above src.
//
// Tables, created when missing:
//   skills               one row per skill version: document, lineage (version,
//                        evolution_type, parent_id, ...), the eight metric
//                        fields, environment, times, flags, traps and
//                        verification steps as JSON
//   execution_analyses   one row per analysed execution; success 0 or 1
//   skill_rejections     rejected evolutions: skill id, reason, rejected_at
//   evolution_constraints  constraints for later evolutions: skill id, text, time
//
// Stored forms, which the queries depend on: every time is the ISO-8601 text
// of a local time without zone (an aware time is converted to local wall time
// first), so that times compare and sort as text; `environment` is NULL or the
// JSON of the fingerprint's map form, never empty text, with a numeric
// custom_tags.scope_agent_id written as its decimal text; JSON columns are
// UTF-8 without \u escapes (utils.db.json_column), so LIKE finds non-ASCII
// text; updated_at is what the saved record says: metric, flag and
// lock changes leave it alone.
//
// Threads: the store belongs to the thread that created it (the event loop's),
// which alone may write. Any thread may read: _reader off that thread, and on
// any thread of handed-off work (velk::on_worker_thread) whoever created the
// store, gives a read-only connection of its own (the file is in WAL mode, so
// such reads see the last commit and never wait on the loop). Such a read
// never looks at the loop's connection, so the loop may close that meanwhile.
// The creating thread is told by a number no other thread ever gets, not by
// its id, which a thread started after it ended may be given again. The vector
// mirror follows the table: saving an active skill writes its document; every
// write that leaves a skill inactive deletes it; open() catches the collection
// up with the table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/async.hpp"
#include "velk/json.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/_vector_mirror.hpp"
#include "velk_agent_harness/agent/skills/evolution/db/catalog_search.hpp"
#include "velk_agent_harness/utils/db/sqlite.hpp"

namespace velk_agent_harness::agent::skills::evolution::db {

struct SkillStoreOptions {
  // Both set: skills are mirrored into the vector store and search_skills
  // searches by meaning. Without the embedding model only deletes reach the
  // vector store; without the vector store nothing does.
  std::shared_ptr<toolkits::retriever::vector::VectorStore> vector_store{};
  std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> embedding{};
  utils::db::ConnectionProfile profile = utils::db::DEFAULT;
};

class SkillStore : public SkillCatalogSearch, public SkillVectorSyncMixin {
 public:
  static constexpr std::string_view VECTOR_COLLECTION_NAME = "skills_semantic";

  // Opens (or creates) the store on `db_path` (its folder must exist) and,
  // with vectors on, runs sync_vectors once. A file that is not a usable
  // skill store gives velk::OSError naming the path; the file is left as it is.
  static velk::Awaitable<std::shared_ptr<SkillStore>> open(std::filesystem::path db_path,
                                                          SkillStoreOptions options = {});
  // The same without the vector catch-up; it runs on the calling thread.
  static std::shared_ptr<SkillStore> create(std::filesystem::path db_path, SkillStoreOptions options = {});

  ~SkillStore() override;
  SkillStore(const SkillStore&) = delete;
  SkillStore& operator=(const SkillStore&) = delete;

  const std::filesystem::path& db_path() const { return db_path_; }

  // Closes the loop's connection; the next operation opens it again. Called
  // where the writes run, like a write. Reads running on other threads at the
  // time are neither waited for nor cut short: they go on, whole, on
  // connections of their own, which close never touches.
  void close();

  // ---- Reads and writes the Parts call ------------------------------------------
  std::optional<core::SkillRecord> get_skill(const std::string& skill_id) override;
  bool is_evolution_locked(const std::string& skill_id) override;
  std::vector<velk::Json> load_rejections(const std::string& skill_id, std::int64_t limit) override;
  velk::Awaitable<void> update_metrics(std::string skill_id, core::SkillMetrics metrics) override;
  velk::Awaitable<void> add_evolution_constraint(std::string skill_id, std::string constraint) override;
  velk::Awaitable<void> save_analysis(core::ExecutionAnalysis analysis) override;

  // ---- What the host needs to fill the store -------------------------------------

  // Inserts the record, or replaces the stored skill of that id whole. Then
  // writes the skill's vector document when it is active, or deletes it.
  // Environment, traps or verification steps holding text that is not UTF-8
  // give velk::ValueError naming the skill and column; nothing is written.
  velk::Awaitable<void> save_skill(core::SkillRecord record);
  // Sets the skill's is_active; deactivation deletes its vector document,
  // activation writes it. An unknown id changes nothing.
  velk::Awaitable<void> set_skill_active(std::string skill_id, bool active);
  // Sets the user's protection against automatic evolution. An unknown id
  // changes nothing.
  void set_evolution_locked(const std::string& skill_id, bool locked);
  // Records a rejected evolution of the skill, stamped now.
  void add_rejection(const std::string& skill_id, const std::string& reason);
  // The skill's constraints, oldest first.
  std::vector<std::string> get_evolution_constraints(const std::string& skill_id);

 protected:
  SkillStore(std::filesystem::path db_path, SkillStoreOptions options);

  void _ensure_open() override;
  utils::db::Reader _reader() override;
  core::SkillRecord _row_to_record(const velk::Json& row) const override;
  // Reads the columns straight off the statement, row by row.
  std::vector<core::SkillRecord> _query_records(std::string_view sql, const utils::db::Params& params = {}) override;
  std::shared_ptr<toolkits::retriever::vector::VectorStore> _vector_store() const override {
    return options_.vector_store;
  }
  std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> _embedding() const override {
    return options_.embedding;
  }
  std::string vector_collection_name() const override { return std::string(VECTOR_COLLECTION_NAME); }

 private:
  // Whether the calling thread is the one the loop's connection serves.
  bool _on_owner_thread() const;
  // The loop's connection, opened when needed. Only the owner thread calls this.
  SQLite::Database& _connection();
  void _write_skill(const core::SkillRecord& record);
  bool _write_skill_active(const std::string& skill_id, bool active);  // false: no such skill

  const std::filesystem::path db_path_;
  const SkillStoreOptions options_;
  const std::uint64_t owner_;  // the creating thread's serial; 0 when made on a worker thread
  std::mutex open_mutex_;  // guards opening and closing db_
  std::unique_ptr<SQLite::Database> db_;
  struct StatementCache;
  // Prepared statements of db_, the owner thread's alone; declared after db_
  // so that they are finalised before it closes.
  std::unique_ptr<StatementCache> statements_;
};

}  // namespace velk_agent_harness::agent::skills::evolution::db
