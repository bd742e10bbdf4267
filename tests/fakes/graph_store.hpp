// A memory graph store whose calls fail on demand, for tests of the code
// that writes the memory graph.
//
// FailingGraphStore is the reference GraphStore on a real database file;
// every call works as there until a test arms a failure for its kind. A
// failure may spare the first calls of its kind, so a test can let a run get
// part of the way:
//
//   auto graph = std::make_shared<velk::testing::FailingGraphStore>(dir / "graph.db");
//   graph->fail(FailingGraphStore::Call::create_relationship, velk::RuntimeError("disk full"));
//   graph->fail(FailingGraphStore::Call::get_or_create_node, velk::RuntimeError("x"), /*after=*/4);
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velk_agent_harness/toolkits/memory/stores/graph.hpp"

namespace velk::testing {

class FailingGraphStore : public velk_agent_harness::toolkits::memory::stores::GraphStore {
 public:
  using GraphNode = velk_agent_harness::toolkits::memory::stores::GraphNode;
  using GraphRelationship = velk_agent_harness::toolkits::memory::stores::GraphRelationship;

  enum class Call { get_or_create_node, create_relationship, update_node_properties };

  explicit FailingGraphStore(std::filesystem::path db_path);
  ~FailingGraphStore() override;

  // Every call of `call` after the first `after` ones (counted from now)
  // throws `error` before it touches the store.
  FailingGraphStore& fail(Call call, std::exception_ptr error, std::size_t after = 0);
  template <class E>
  FailingGraphStore& fail(Call call, const E& error, std::size_t after = 0) {
    return fail(call, std::make_exception_ptr(error), after);
  }
  // Disarms every failure.
  FailingGraphStore& heal();

  // How many calls of `call` were made, failed ones included.
  std::size_t calls(Call call) const;

  velk::Awaitable<GraphNode> get_or_create_node(std::vector<std::string> labels, std::vector<std::string> match_keys,
                                                velk::Json properties) override;
  velk::Awaitable<GraphRelationship> create_relationship(std::string src_id, std::string dst_id, std::string rel_type,
                                                         velk::Json properties = velk::Json::object()) override;
  velk::Awaitable<GraphNode> update_node_properties(std::string node_id, velk::Json properties) override;

 private:
  struct Failure {
    std::exception_ptr error;
    std::size_t spared = 0;  // calls still let through
  };
  // Counts the call and throws when a failure is armed and spares no more.
  void before(Call call);

  std::map<Call, std::size_t> calls_;
  std::map<Call, Failure> failures_;
};

}  // namespace velk::testing
