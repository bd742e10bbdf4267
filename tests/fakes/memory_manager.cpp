/*
 * Injects exceptions into a working memory manager. Armed failures sit in one list; each
 * overridden manager operation first asks maybe_fail(), which rethrows the first match, and
 * otherwise runs the base version. Two nested wrappers apply the same list to selected store
 * calls, and _rel() and _vec() hand out these wrappers in place of the base's stores, so code that
 * goes through the accessors meets the failures too.
 */
#include "fakes/memory_manager.hpp"

#include <cstdint>

namespace velk::testing {

namespace mem = velk_agent_harness::toolkits::memory;

// The manager's relational store, failing on demand. It opens a second
// connection to the same file only because the store type needs one; every
// call goes to the manager's own store.
class FailingMemoryManager::Relational : public mem::stores::RelationalStore {
 public:
  Relational(FailingMemoryManager& owner, mem::stores::RelationalStore& real)
      : RelationalStore(real.db_path(), real.user_id()), owner_(owner), real_(real) {}

  velk::Awaitable<void> set_profile(std::string key, velk::Json value) override {
    // Checked before the real store is touched, so a failing call leaves the profile unchanged.
    owner_.maybe_fail(Call::set_profile);
    co_await real_.set_profile(std::move(key), std::move(value));
  }
  velk::Awaitable<std::optional<velk::Json>> get_profile(std::string key) override {
    co_return co_await real_.get_profile(std::move(key));
  }
  velk::Awaitable<void> save_profile_entry(mem::ProfileEntry entry) override {
    co_await real_.save_profile_entry(std::move(entry));
  }
  velk::Awaitable<void> save_rule(mem::ProceduralMemory rule) override { co_await real_.save_rule(std::move(rule)); }
  velk::Awaitable<std::optional<mem::ProceduralMemory>> get_rule(std::string id) override {
    co_return co_await real_.get_rule(std::move(id));
  }
  velk::Awaitable<std::vector<mem::ProceduralMemory>> list_rules(mem::stores::ListRulesOptions options) override {
    owner_.maybe_fail(Call::list_rules);
    co_return co_await real_.list_rules(std::move(options));
  }

 private:
  // Neither reference owns anything: the wrapper belongs to the manager it points back to, and the
  // real store must stay valid for as long as the wrapper is used.
  FailingMemoryManager& owner_;
  mem::stores::RelationalStore& real_;
};

// The manager's vector store, whose scroll fails on demand.
class FailingMemoryManager::Vector : public mem::protocols::VectorStoreProtocol {
 public:
  Vector(FailingMemoryManager& owner, std::shared_ptr<mem::protocols::VectorStoreProtocol> real)
      : owner_(owner), real_(std::move(real)) {}

  velk::Awaitable<void> ensure_collection(std::string name, std::int64_t dimension, std::string distance) override {
    co_await real_->ensure_collection(std::move(name), dimension, std::move(distance));
  }
  velk::Awaitable<void> upsert(std::string collection, std::vector<mem::protocols::VectorDocument> documents) override {
    co_await real_->upsert(std::move(collection), std::move(documents));
  }
  velk::Awaitable<std::vector<mem::protocols::VectorSearchResult>> search(std::string collection,
                                                                          std::vector<float> query_vector,
                                                                          mem::protocols::SearchOptions options) override {
    co_return co_await real_->search(std::move(collection), std::move(query_vector), std::move(options));
  }
  velk::Awaitable<std::vector<mem::protocols::VectorDocument>> get(std::string collection,
                                                                   std::vector<std::string> ids) override {
    co_return co_await real_->get(std::move(collection), std::move(ids));
  }
  velk::Awaitable<std::int64_t> count(std::string collection, velk::Json filters) override {
    co_return co_await real_->count(std::move(collection), std::move(filters));
  }
  velk::Awaitable<mem::protocols::ScrollPage> scroll(std::string collection,
                                                     mem::protocols::ScrollOptions options) override {
    // The check has to come first, because the next statement moves collection away and a keyed
    // failure could no longer be matched against it.
    owner_.maybe_fail(Call::scroll, collection);
    co_return co_await real_->scroll(std::move(collection), std::move(options));
  }
  velk::Awaitable<void> delete_(std::string collection, std::vector<std::string> ids) override {
    co_await real_->delete_(std::move(collection), std::move(ids));
  }

 private:
  FailingMemoryManager& owner_;
  // Shared with the base manager, so the real store lives as long as this wrapper. owner_ is a
  // plain reference, so scroll() may only be called while the manager exists.
  std::shared_ptr<mem::protocols::VectorStoreProtocol> real_;
};

FailingMemoryManager::FailingMemoryManager(std::filesystem::path folder, MemoryManagerOptions options)
    : MemoryManager(std::move(folder), std::move(options)) {
  // The base versions are named explicitly. Inside this constructor a virtual call already reaches
  // the overrides below, and _vec() would then return the still null vector_ as the store to wrap.
  // A store that is not configured leaves its wrapper null.
  if (MemoryManager::has_relational()) relational_ = std::make_unique<Relational>(*this, MemoryManager::_rel());
  if (MemoryManager::has_vector()) vector_ = std::make_shared<Vector>(*this, MemoryManager::_vec().first);
}

// Defined here because unique_ptr needs the complete Relational type to delete it, and the header
// only declares that class.
FailingMemoryManager::~FailingMemoryManager() = default;

FailingMemoryManager& FailingMemoryManager::fail(Call call, std::exception_ptr error, std::optional<std::string> key) {
  // Appends without replacing, so the earliest matching entry wins. After fail(get_memory, A) and
  // then fail(get_memory, B, "m1"), get_memory("m1") still throws A until heal() clears both.
  failures_.push_back({call, std::move(error), std::move(key)});
  return *this;
}

FailingMemoryManager& FailingMemoryManager::heal() {
  failures_.clear();
  return *this;
}

void FailingMemoryManager::maybe_fail(Call call, std::string_view key) const {
  for (const Failure& f : failures_) {
    // An entry without a key matches any call of its kind. Operations that pass no key are
    // compared as an empty string, so a failure armed for store with key "x" never fires.
    // Rethrowing leaves the entry armed for the next call.
    if (f.call == call && (!f.key || *f.key == key)) std::rethrow_exception(f.error);
  }
}

mem::stores::RelationalStore& FailingMemoryManager::_rel() {
  if (!relational_) return MemoryManager::_rel();  // throws: no relational store
  return *relational_;
}

std::pair<std::shared_ptr<mem::protocols::VectorStoreProtocol>, std::shared_ptr<mem::protocols::EmbeddingProtocol>>
FailingMemoryManager::_vec() {
  // Called first even though only the embedder is taken from it: its exception keeps a null
  // vector_ from being handed out as a store. The embedder itself is passed on unwrapped.
  auto real = MemoryManager::_vec();  // throws when there is no vector store
  return {vector_, std::move(real.second)};
}

velk::Awaitable<mem::AnyMemory> FailingMemoryManager::store(mem::AnyMemory memory, mem::StoreOptions options) {
  maybe_fail(Call::store);
  // The qualified name runs the base version; a plain call would come back to this override and
  // recurse.
  co_return co_await MemoryManager::store(std::move(memory), options);
}

velk::Awaitable<std::vector<mem::MemorySearchResult>> FailingMemoryManager::search(std::string query,
                                                                                   mem::MemorySearchOptions options) {
  maybe_fail(Call::search);
  co_return co_await MemoryManager::search(std::move(query), options);
}

velk::Awaitable<std::optional<mem::AnyMemory>> FailingMemoryManager::get_memory(std::string memory_id) {
  // The id serves as the key and must be read before it is moved into the base call.
  maybe_fail(Call::get_memory, memory_id);
  co_return co_await MemoryManager::get_memory(std::move(memory_id));
}

velk::Awaitable<mem::AnyMemory> FailingMemoryManager::update_memory(std::string memory_id, mem::MemoryUpdate update) {
  // Throws before the base version starts, so nothing has been read or written by then. A failure
  // armed for store instead lets the read happen and stops the update at its write.
  maybe_fail(Call::update_memory, memory_id);
  co_return co_await MemoryManager::update_memory(std::move(memory_id), std::move(update));
}

velk::Awaitable<mem::SemanticMemory> FailingMemoryManager::correct_memory(std::string memory_id,
                                                                          std::string corrected_content) {
  maybe_fail(Call::correct_memory, memory_id);
  co_return co_await MemoryManager::correct_memory(std::move(memory_id), std::move(corrected_content));
}

velk::Awaitable<mem::EpisodicMemory> FailingMemoryManager::add_event(std::string content, mem::EventOptions options) {
  maybe_fail(Call::add_event);
  co_return co_await MemoryManager::add_event(std::move(content), std::move(options));
}

velk::Awaitable<std::optional<velk::Json>> FailingMemoryManager::get_profile_attribute(std::string key) {
  // The attribute name is not passed on as a key, so only a failure armed without one takes effect
  // here.
  maybe_fail(Call::get_profile_attribute);
  co_return co_await MemoryManager::get_profile_attribute(std::move(key));
}

}  // namespace velk::testing
