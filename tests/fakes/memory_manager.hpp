// A memory manager whose calls fail on demand, for tests of the memory
// strategies.
//
// FailingMemoryManager is the reference MemoryManager on a real folder; every
// call works as there until a test arms a failure for it. A failure applies to
// every later call of its kind, or, given a key, only to the calls about
// that key: the memory id for get_memory, update_memory and correct_memory,
// the collection for scroll. The relational store's set_profile and
// list_rules and the vector store's scroll fail the same way, whoever calls
// them (the manager itself included); so do manager operations built on a
// failing one (update_memory reads through get_memory and writes through
// store).
//
//   velk::testing::FailingMemoryManager m(dir / "memory", {.user_id = "u1"});
//   m.fail(FailingMemoryManager::Call::update_memory, velk::RuntimeError("disk full"), memory_id);
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk_agent_harness/toolkits/memory/manager.hpp"

namespace velk::testing {

class FailingMemoryManager : public velk_agent_harness::toolkits::memory::MemoryManager {
 public:
  using MemoryManager = velk_agent_harness::toolkits::memory::MemoryManager;
  using MemoryManagerOptions = velk_agent_harness::toolkits::memory::MemoryManagerOptions;
  using AnyMemory = velk_agent_harness::toolkits::memory::AnyMemory;

  enum class Call {
    store,
    search,
    get_memory,
    update_memory,
    correct_memory,
    add_event,
    get_profile_attribute,
    set_profile,
    list_rules,
    scroll,
  };

  explicit FailingMemoryManager(std::filesystem::path folder, MemoryManagerOptions options = {});
  ~FailingMemoryManager() override;

  FailingMemoryManager& fail(Call call, std::exception_ptr error, std::optional<std::string> key = std::nullopt);
  template <class E>
  FailingMemoryManager& fail(Call call, const E& error, std::optional<std::string> key = std::nullopt) {
    return fail(call, std::make_exception_ptr(error), std::move(key));
  }
  // Disarms every failure.
  FailingMemoryManager& heal();

  // Throws the armed failure of `call` about `key`, if any.
  void maybe_fail(Call call, std::string_view key = {}) const;

  velk_agent_harness::toolkits::memory::stores::RelationalStore& _rel() override;
  std::pair<std::shared_ptr<velk_agent_harness::toolkits::memory::protocols::VectorStoreProtocol>,
            std::shared_ptr<velk_agent_harness::toolkits::memory::protocols::EmbeddingProtocol>>
  _vec() override;

  velk::Awaitable<AnyMemory> store(AnyMemory memory,
                                   velk_agent_harness::toolkits::memory::StoreOptions options = {}) override;
  using MemoryManager::store;
  velk::Awaitable<std::vector<velk_agent_harness::toolkits::memory::MemorySearchResult>> search(
      std::string query, velk_agent_harness::toolkits::memory::MemorySearchOptions options = {}) override;
  velk::Awaitable<std::optional<AnyMemory>> get_memory(std::string memory_id) override;
  velk::Awaitable<AnyMemory> update_memory(std::string memory_id,
                                           velk_agent_harness::toolkits::memory::MemoryUpdate update) override;
  velk::Awaitable<velk_agent_harness::toolkits::memory::SemanticMemory> correct_memory(
      std::string memory_id, std::string corrected_content) override;
  velk::Awaitable<velk_agent_harness::toolkits::memory::EpisodicMemory> add_event(
      std::string content, velk_agent_harness::toolkits::memory::EventOptions options = {}) override;
  velk::Awaitable<std::optional<velk::Json>> get_profile_attribute(std::string key) override;

 private:
  struct Failure {
    Call call;
    std::exception_ptr error;
    std::optional<std::string> key;
  };
  class Relational;
  class Vector;

  std::vector<Failure> failures_;
  std::unique_ptr<Relational> relational_;
  std::shared_ptr<Vector> vector_;
};

}  // namespace velk::testing
