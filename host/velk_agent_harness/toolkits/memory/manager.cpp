/*
 * Keeps one user's memories in a folder: facts and events as embedded documents in a vector store,
 * rules and profile entries in a relational store, with an optional graph store beside them. The
 * constructor prepares the folder, checks the vector dimension and opens the stores that were
 * asked for. Reads and writes of facts and events then go through UserVectorStore, which narrows
 * the shared vector file to the manager's user. Adding and updating memories both end in store,
 * which picks the target by the memory's type and embeds text that has no vector yet;
 * correct_memory writes its two documents itself.
 */
#include "velk_agent_harness/toolkits/memory/manager.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <type_traits>
#include <variant>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/time.hpp"
#include "velk_agent_harness/toolkits/memory/_internal/storage.hpp"
#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"
#include "velk_agent_harness/toolkits/memory/infra/files.hpp"
#include "velk_agent_harness/toolkits/memory/stores/sqlite_vector_store.hpp"

namespace velk_agent_harness::toolkits::memory {

namespace fs = std::filesystem;
using protocols::VectorDocument;
using velk::Json;

namespace {

constexpr const char* kVectorFile = "vectors.db";
constexpr const char* kRelationalFile = "relational.db";
constexpr const char* kGraphFile = "graph.db";

// Missing parent folders are created too, and a folder that already exists is no error. It runs
// before any store is opened, because the store files and the FolderLock need the folder to exist.
fs::path prepared_folder(fs::path folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw velk::OSError("cannot create memory folder " + folder.string() + ": " + ec.message());
  return folder;
}

// What the folder's relational and graph files tell of their rows from
// before users were kept apart: pending when either is still to be
// upgraded; the owner an upgraded one names, the relational file's first.
_internal::PreUserRows pre_user_rows(const fs::path& relational_path, const fs::path& graph_path) {
  const _internal::PreUserRows relational = stores::RelationalStore::pre_user_rows(relational_path);
  const _internal::PreUserRows graph = stores::GraphStore::pre_user_rows(graph_path);
  // With the relational file upgraded for "ann" and the graph file still old, this gives pending =
  // true and owner "ann", so the graph rows go to ann as well.
  return {.pending = relational.pending || graph.pending, .owner = relational.owner ? relational.owner : graph.owner};
}

// The list has at least one entry, the user's own id when no namespaces were given; store relies
// on that when it takes the front one for a rule.
std::vector<std::string> namespaces_of(const MemoryManagerOptions& options) {
  if (!options.namespaces.empty()) return options.namespaces;
  return {options.user_id};
}

// The user a stored document belongs to: its payload's "user_id".
std::string owner_of(const VectorDocument& doc) {
  // A payload that is not a map, or has no text under "user_id", gives the empty string, so a user
  // with a non-empty id does not see that document through get.
  if (!doc.metadata.is_object()) return "";
  const auto it = doc.metadata.find("user_id");
  return it != doc.metadata.end() && it->is_string() ? it->get<std::string>() : "";
}

// The manager's view of the vector store: the documents of one user.
// Searches, scrolls and counts keep to the user's documents, get and delete
// pass over other users' ones, and a document is never stored over another
// user's document with the same id.
class UserVectorStore final : public protocols::VectorStoreProtocol {
 public:
  UserVectorStore(std::shared_ptr<protocols::VectorStoreProtocol> store, std::string user_id)
      : store_(std::move(store)), user_id_(std::move(user_id)) {}

  // Collections are shared by all users of the folder, so the call passes through unscoped; the
  // separation happens per document.
  velk::Awaitable<void> ensure_collection(std::string name, std::int64_t dimension, std::string distance) override {
    co_await store_->ensure_collection(std::move(name), dimension, std::move(distance));
  }

  velk::Awaitable<void> upsert(std::string collection, std::vector<VectorDocument> documents) override {
    std::vector<std::string> ids;
    ids.reserve(documents.size());
    for (const VectorDocument& doc : documents) ids.push_back(doc.id);
    // The stored documents are read before anything is written, so one clash refuses the whole
    // batch: if m2 of {m1, m2} belongs to another user, m1 is not written either. The collection
    // name is copied here because the final upsert still needs it.
    const std::vector<VectorDocument> stored = co_await store_->get(collection, std::move(ids));
    for (const VectorDocument& old : stored) {
      for (const VectorDocument& doc : documents) {
        // Documents are paired by id, not by position, so neither the order nor the number of
        // documents that get returns matters. Ids not yet stored have no partner and pass.
        if (doc.id == old.id && owner_of(doc) != owner_of(old)) {
          throw velk::ValueError("memory " + velk::py::repr(doc.id) + " belongs to another user");
        }
      }
    }
    co_await store_->upsert(std::move(collection), std::move(documents));
  }

  velk::Awaitable<std::vector<protocols::VectorSearchResult>> search(std::string collection,
                                                                     std::vector<float> query_vector,
                                                                     protocols::SearchOptions options) override {
    // A filter naming another user gives an empty result rather than an error, and the store is
    // not asked.
    if (!scope(options.filters)) co_return std::vector<protocols::VectorSearchResult>{};
    co_return co_await store_->search(std::move(collection), std::move(query_vector), std::move(options));
  }

  velk::Awaitable<std::vector<VectorDocument>> get(std::string collection, std::vector<std::string> ids) override {
    std::vector<VectorDocument> docs = co_await store_->get(std::move(collection), std::move(ids));
    // A lookup by id takes no filters, so other users' documents are removed after reading. To the
    // caller, a foreign id looks the same as a missing one.
    std::erase_if(docs, [this](const VectorDocument& doc) { return owner_of(doc) != user_id_; });
    co_return docs;
  }

  velk::Awaitable<std::int64_t> count(std::string collection, Json filters) override {
    // scope changes the filters in place, so it has to run before they are moved into the store's
    // call; the same holds for search and scroll.
    if (!scope(filters)) co_return 0;
    co_return co_await store_->count(std::move(collection), std::move(filters));
  }

  velk::Awaitable<protocols::ScrollPage> scroll(std::string collection, protocols::ScrollOptions options) override {
    if (!scope(options.filters)) co_return protocols::ScrollPage{};
    co_return co_await store_->scroll(std::move(collection), std::move(options));
  }

  velk::Awaitable<void> delete_(std::string collection, std::vector<std::string> ids) override {
    // This is the class's own get, so ids of other users are already gone from the list and are
    // passed over without an error.
    const std::vector<VectorDocument> own = co_await get(collection, std::move(ids));
    std::vector<std::string> own_ids;
    own_ids.reserve(own.size());
    for (const VectorDocument& doc : own) own_ids.push_back(doc.id);
    if (own_ids.empty()) co_return;
    co_await store_->delete_(std::move(collection), std::move(own_ids));
  }

 private:
  // Adds the user to `filters`; false when they ask for another user.
  // Filters that are not a map are left for the store to refuse.
  bool scope(Json& filters) const {
    // For user "ann", null becomes {"user_id": "ann"}, {"tag": "x"} gains the same key, and
    // {"user_id": "bob"} gives false. The value must equal the id itself: a list such as ["ann"]
    // also counts as another user.
    if (filters.is_null()) filters = Json::object();
    if (!filters.is_object()) return true;
    const auto it = filters.find("user_id");
    if (it != filters.end()) return *it == Json(user_id_);
    filters["user_id"] = user_id_;
    return true;
  }

  std::shared_ptr<protocols::VectorStoreProtocol> store_;
  std::string user_id_;
};

}  // namespace

// A null vector or relational pointer means the manager was made without that store; has_vector,
// has_relational, _vec and _rel all test for it. The cache may be null too and is handed on as a
// raw pointer, so Impl keeps it alive.
struct MemoryManager::Impl {
  fs::path folder;
  std::shared_ptr<protocols::EmbeddingProtocol> embedding;
  std::shared_ptr<protocols::EmbeddingCacheProtocol> cache;
  std::shared_ptr<stores::SQLiteVectorStore> store;
  // The store as the manager's user sees it; every operation goes through it.
  std::shared_ptr<UserVectorStore> vector;
  std::shared_ptr<stores::RelationalStore> relational;
};

MemoryManager::MemoryManager(fs::path folder, MemoryManagerOptions options)
    : user_id(options.user_id),
      config(options.config),
      _namespaces(namespaces_of(options)),
      _consolidation_llm(std::move(options.consolidation_llm)),
      impl_(std::make_unique<Impl>()) {
  impl_->folder = prepared_folder(std::move(folder));
  impl_->embedding = options.embedding ? std::move(options.embedding)
                                       : std::make_shared<embeddings::FeatureHashingEmbedding>();
  impl_->cache = std::move(options.embedding_cache);
  // Without this branch impl_->vector stays null, and the operations that need vectors throw
  // through _vec.
  if (options.with_vector) {
    impl_->store = std::make_shared<stores::SQLiteVectorStore>(impl_->folder / kVectorFile);
    const std::int64_t dimension = impl_->embedding->dimension();
    // A constructor cannot co_await, so the two collections are set up with velk::run before the
    // dimension check reads them.
    velk::run(impl_->store->ensure_collection(config.semantic_collection, dimension));
    velk::run(impl_->store->ensure_collection(config.episodic_collection, dimension));
    // Every store and search would fail later; say so before anything is written.
    for (const std::string& name : {config.semantic_collection, config.episodic_collection}) {
      // The embedding model may have changed since the folder was filled: with 256 stored and a
      // model that gives 384, opening throws. A collection that reports no dimension is passed
      // over.
      const std::optional<std::int64_t> stored = impl_->store->collection_dimension(name);
      if (stored && *stored != dimension) {
        throw velk::ValueError("memory folder " + impl_->folder.string() + ": collection " + velk::py::repr(name) +
                               " holds vectors of dimension " + std::to_string(*stored) +
                               ", the embedding model gives " + std::to_string(dimension));
      }
    }
    impl_->vector = std::make_shared<UserVectorStore>(impl_->store, user_id);
  }
  // The old rows of a folder all go to one user, the first to open it.
  // Each store upgrades its own file, so they are opened under the folder's
  // lock while a file is left to upgrade: a user opening the folder at the
  // same time waits, then finds the upgrade done. An upgraded file names its
  // user, so an opening stopped between the two upgrades is finished for
  // that user, whoever opens the folder next.
  const fs::path relational_path = impl_->folder / kRelationalFile;
  const fs::path graph_path = impl_->folder / kGraphFile;
  // Declared outside the if so that the lock lasts until the constructor ends, after both stores
  // have been opened. Moving it into the block would release it before the upgrades run.
  std::optional<infra::FolderLock> turn;
  std::optional<std::string> owner;
  if ((options.with_relational || options.with_graph) && pre_user_rows(relational_path, graph_path).pending) {
    turn.emplace(impl_->folder);
    // Read again under the lock, because another process may have upgraded a file while this one
    // waited. If bob waits while ann's opening finishes, he finds ann named here and passes her on
    // as owner instead of himself. When no file names an owner, this user becomes it.
    owner = pre_user_rows(relational_path, graph_path).owner.value_or(user_id);
  }
  if (options.with_relational) {
    impl_->relational = std::make_shared<stores::RelationalStore>(relational_path, user_id, utils::db::DEFAULT, owner);
  }
  if (options.with_graph) {
    // The graph store is a member of the manager itself, not of Impl, and gets the same owner as
    // the relational one, so old rows of both files go to one user.
    graph_store = std::make_shared<stores::GraphStore>(graph_path, user_id, utils::db::DEFAULT, owner);
  }
}

// Defined here and not in the header because unique_ptr needs the complete Impl to destroy it.
MemoryManager::~MemoryManager() = default;

const fs::path& MemoryManager::folder() const { return impl_->folder; }

bool MemoryManager::has_vector() const { return impl_->vector != nullptr; }

bool MemoryManager::has_relational() const { return impl_->relational != nullptr; }

stores::RelationalStore& MemoryManager::_rel() {
  if (!impl_->relational) throw velk::RuntimeError("the memory manager has no relational store");
  return *impl_->relational;
}

// The first handle is the user's view, not the raw store. Both are shared pointers, so a coroutine
// that holds the pair keeps store and model alive while it is suspended.
std::pair<std::shared_ptr<protocols::VectorStoreProtocol>, std::shared_ptr<protocols::EmbeddingProtocol>>
MemoryManager::_vec() {
  if (!impl_->vector) throw velk::RuntimeError("the memory manager has no vector store");
  return {impl_->vector, impl_->embedding};
}

// Returns the memory as stored, with user id, namespace and embedding filled in, or the known rule
// when an equal one exists, whose id then differs from the one passed in. The manager must outlive
// the coroutine, which uses its config and stores between suspensions.
velk::Awaitable<AnyMemory> MemoryManager::store(AnyMemory memory, StoreOptions /*options*/) {
  if (auto* rule = std::get_if<ProceduralMemory>(&memory)) {
    // One rule stated twice would be applied and shown twice.
    std::vector<ProceduralMemory> known = co_await _rel().list_rules();
    for (ProceduralMemory& k : known) {
      // Importance is not compared, so a rule differing just in that counts as a repeat. The id
      // test keeps a rule from matching its own stored row; without it, update_memory could not
      // save a changed importance.
      if (k.id != rule->id && k.trigger == rule->trigger && k.action == rule->action && k.content == rule->content &&
          k.tool_name == rule->tool_name) {
        co_return AnyMemory(std::move(k));
      }
    }
    if (rule->namespace_.empty()) rule->namespace_ = _namespaces.front();
    co_await _rel().save_rule(*rule);
    co_return memory;
  }
  const auto handles = _vec();
  protocols::VectorStoreProtocol& vector = *handles.first;
  protocols::EmbeddingProtocol& embedding = *handles.second;
  const bool semantic = std::holds_alternative<SemanticMemory>(memory);
  const std::string& collection = semantic ? config.semantic_collection : config.episodic_collection;

  std::visit(
      [this](auto& m) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, ProceduralMemory>) {
          // Filled in before the document is built below, since the view judges ownership by the
          // document's payload. A user id the caller has set is kept.
          if (m.user_id.empty()) m.user_id = user_id;
        }
      },
      memory);
  const bool needs_vector = std::visit(
      [](const auto& m) {
        // The lambda is compiled for each type of the variant, and rules have no embedding member,
        // so this case must be dropped at compile time. At run time rules have already returned
        // above.
        if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ProceduralMemory>) {
          return false;
        } else {
          return !m.embedding.has_value();
        }
      },
      memory);
  if (needs_vector) {
    std::vector<std::string> texts;
    // The text is copied, not moved, because the memory is still to be stored and returned with
    // its content.
    texts.push_back(semantic ? std::get<SemanticMemory>(memory).content : std::get<EpisodicMemory>(memory).content);
    std::vector<protocols::Vector> vectors = co_await _internal::embed_batch(std::move(texts), embedding, impl_->cache.get());
    if (vectors.empty()) throw velk::ValueError("the embedding model gave no vector");
    if (semantic) {
      std::get<SemanticMemory>(memory).embedding = std::move(vectors.front());
    } else {
      std::get<EpisodicMemory>(memory).embedding = std::move(vectors.front());
    }
  }
  std::vector<VectorDocument> docs;
  docs.push_back(semantic ? _internal::semantic_to_doc(std::get<SemanticMemory>(memory))
                          : _internal::episodic_to_doc(std::get<EpisodicMemory>(memory)));
  // The embedding has to be set by now, as the document was built from the memory just before. An
  // id held by another user makes this throw.
  co_await vector.upsert(collection, std::move(docs));
  co_return memory;
}

velk::Awaitable<ProfileEntry> MemoryManager::store(ProfileEntry entry, StoreOptions /*options*/) {
  co_await _rel().save_profile_entry(entry);
  co_return entry;
}

velk::Awaitable<std::vector<MemorySearchResult>> MemoryManager::search(std::string query, MemorySearchOptions options) {
  const auto handles = _vec();
  protocols::VectorStoreProtocol& vector = *handles.first;
  protocols::EmbeddingProtocol& embedding = *handles.second;
  std::vector<MemorySearchResult> results;
  // Returns before the query is embedded, and keeps the cast to size_t below from turning a
  // negative limit into a huge one. A manager without a vector store has already thrown.
  if (options.limit <= 0) co_return results;
  std::vector<std::string> texts;
  texts.push_back(std::move(query));
  std::vector<protocols::Vector> vectors = co_await _internal::embed_batch(std::move(texts), embedding, impl_->cache.get());
  if (vectors.empty()) throw velk::ValueError("the embedding model gave no vector");

  protocols::SearchOptions search_options;
  // Each collection is asked for the full limit, as the best hits may all lie in one. With limit
  // 3, facts at 0.9, 0.8, 0.7 and events at 0.85, 0.2 merge to 0.9, 0.85, 0.8.
  search_options.limit = options.limit;
  search_options.filters = Json::object();
  search_options.filters["user_id"] = user_id;
  const std::vector<protocols::VectorSearchResult> semantic =
      co_await vector.search(config.semantic_collection, vectors.front(), search_options);
  const std::vector<protocols::VectorSearchResult> episodic =
      co_await vector.search(config.episodic_collection, vectors.front(), search_options);
  for (const auto& hit : semantic) results.push_back({_internal::doc_to_semantic(hit.document), hit.score});
  for (const auto& hit : episodic) results.push_back({_internal::doc_to_episodic(hit.document), hit.score});
  // The stable sort keeps facts ahead of events at equal scores, and hits of one collection in the
  // order the store gave them.
  std::stable_sort(results.begin(), results.end(),
                   [](const MemorySearchResult& a, const MemorySearchResult& b) { return a.score > b.score; });
  if (results.size() > static_cast<std::size_t>(options.limit)) results.resize(static_cast<std::size_t>(options.limit));
  co_return results;
}

// Looks among facts, then events, then rules, and stops at the first hit. A store the manager
// lacks is skipped rather than raising an error, so an empty result means the id was not found in
// the stores present.
velk::Awaitable<std::optional<AnyMemory>> MemoryManager::get_memory(std::string memory_id) {
  std::optional<AnyMemory> found;
  if (has_vector()) {
    std::vector<std::string> ids;
    ids.push_back(memory_id);
    // The ids are passed by copy because the episodic lookup below may need them again.
    std::vector<VectorDocument> docs = co_await impl_->vector->get(config.semantic_collection, ids);
    if (!docs.empty()) {
      found = _internal::doc_to_semantic(docs.front());
    } else {
      docs = co_await impl_->vector->get(config.episodic_collection, ids);
      if (!docs.empty()) found = _internal::doc_to_episodic(docs.front());
    }
  }
  if (!found && has_relational()) {
    std::optional<ProceduralMemory> rule = co_await impl_->relational->get_rule(memory_id);
    if (rule) found = std::move(*rule);
  }
  co_return found;
}

velk::Awaitable<AnyMemory> MemoryManager::update_memory(std::string memory_id, MemoryUpdate update) {
  // Checked before the lookup, so a malformed update fails the same way whether or not the memory
  // exists.
  if (update.metadata && !update.metadata->is_object()) {
    throw velk::ValueError("metadata must be a map, got " + velk::py::repr(*update.metadata));
  }
  std::optional<AnyMemory> found = co_await get_memory(memory_id);
  if (!found) throw velk::KeyError("no memory " + velk::py::repr(memory_id));
  const velk::time::DateTime now = velk::time::DateTime::now_utc();
  std::visit(
      [&update, &now](auto& m) {
        if (update.content) m.content = *update.content;
        // A stored importance stays within 0..1, whatever the caller asks; NaN
        // keeps the stored one.
        if (update.importance && !std::isnan(*update.importance)) {
          // An importance of 1.7 is stored as 1.0 and -0.2 as 0.0. NaN needs the test above
          // because its comparisons are all false, so clamp would hand it through.
          m.importance = std::clamp(*update.importance, 0.0, 1.0);
        }
        // Rules carry no metadata and no embedding: only content and
        // importance apply to them.
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, ProceduralMemory>) {
          // Dropping the vector makes store embed the new text; otherwise search would go on
          // matching the old wording. Without new content the existing vector is reused.
          if (update.content) m.embedding.reset();
          if (update.metadata) {
            // Metadata is merged key by key: {"a": 1, "b": 2} updated with {"b": 3} becomes {"a":
            // 1, "b": 3}. Keys the update does not name stay.
            for (auto it = update.metadata->begin(); it != update.metadata->end(); ++it) m.metadata[it.key()] = it.value();
          }
          m.updated_at = now;
        }
      },
      *found);
  AnyMemory stored = co_await store(std::move(*found));
  co_return stored;
}

velk::Awaitable<SemanticMemory> MemoryManager::correct_memory(std::string memory_id, std::string corrected_content) {
  std::optional<AnyMemory> found = co_await get_memory(memory_id);
  if (!found) throw velk::KeyError("no memory " + velk::py::repr(memory_id));
  // Points into found, which must therefore not be moved or reassigned until the documents are
  // built.
  auto* old = std::get_if<SemanticMemory>(&*found);
  if (old == nullptr) throw velk::ValueError("memory " + velk::py::repr(memory_id) + " is not a semantic memory");
  const auto handles = _vec();

  // The old memory is not overwritten. The correction is a memory of its own, linked both ways:
  // correction_of and source_error hold the old id and text, and the old one's "corrected_by"
  // names the new id. The old metadata is not carried over.
  SemanticMemory correction;
  correction.content = std::move(corrected_content);
  correction.user_id = old->user_id.empty() ? user_id : old->user_id;
  correction.importance = old->importance;
  correction.confidence = old->confidence;
  correction.language = old->language;
  correction.tags = old->tags;
  correction.correction_of = old->id;
  correction.source_error = old->content;
  std::vector<std::string> texts;
  texts.push_back(correction.content);
  std::vector<protocols::Vector> vectors =
      co_await _internal::embed_batch(std::move(texts), *handles.second, impl_->cache.get());
  if (vectors.empty()) throw velk::ValueError("the embedding model gave no vector");
  correction.embedding = std::move(vectors.front());
  // The old memory keeps its content and vector; this mark is all that changes in it.
  old->metadata["corrected_by"] = correction.id;

  // One upsert, so the correction and the mark on the old memory are stored
  // together or not at all.
  std::vector<VectorDocument> docs;
  docs.push_back(_internal::semantic_to_doc(correction));
  docs.push_back(_internal::semantic_to_doc(*old));
  co_await handles.first->upsert(config.semantic_collection, std::move(docs));
  co_return correction;
}

// The event goes through store, which embeds it and puts it in the episodic collection.
velk::Awaitable<EpisodicMemory> MemoryManager::add_event(std::string content, EventOptions options) {
  EpisodicMemory event;
  event.content = std::move(content);
  event.event_type = std::move(options.event_type);
  event.related_entities = std::move(options.related_entities);
  event.user_id = user_id;
  AnyMemory stored = co_await store(AnyMemory(std::move(event)));
  // std::get cannot fail here, because store gives back the same kind of memory it was handed.
  co_return std::get<EpisodicMemory>(std::move(stored));
}

velk::Awaitable<std::optional<Json>> MemoryManager::get_profile_attribute(std::string key) {
  std::optional<Json> value = co_await _rel().get_profile(std::move(key));
  co_return value;
}

// Profile values live in the relational store, so without one this throws velk::RuntimeError, as
// get_profile_attribute does. Key and value are taken by value, so they belong to the coroutine
// and do not depend on the caller's variables.
velk::Awaitable<void> MemoryManager::set_profile_attribute(std::string key, Json value) {
  co_await _rel().set_profile(std::move(key), std::move(value));
}

}  // namespace velk_agent_harness::toolkits::memory
