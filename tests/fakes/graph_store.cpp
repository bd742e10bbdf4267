/*
 * Puts a failure check in front of three write methods of the real graph store. Each override
 * first calls before(), which counts the call and may throw, and then forwards its arguments to
 * the base class, so a failed call leaves the database as it was. Counts and armed failures are
 * kept separately per kind of call.
 */
#include "fakes/graph_store.hpp"

#include <utility>

namespace velk::testing {

FailingGraphStore::FailingGraphStore(std::filesystem::path db_path) : GraphStore(std::move(db_path)) {}

FailingGraphStore::~FailingGraphStore() = default;

FailingGraphStore& FailingGraphStore::fail(Call call, std::exception_ptr error, std::size_t after) {
  // Arming a kind again replaces its earlier error and restarts its allowance.
  failures_[call] = Failure{std::move(error), after};
  return *this;
}

FailingGraphStore& FailingGraphStore::heal() {
  // The call counts stay as they are.
  failures_.clear();
  return *this;
}

std::size_t FailingGraphStore::calls(Call call) const {
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

void FailingGraphStore::before(Call call) {
  ++calls_[call];
  const auto it = failures_.find(call);
  if (it == failures_.end()) return;
  // With `after` 4, four calls each use up one spare and pass; the fifth finds 0 and throws. The
  // entry stays armed, so later calls throw too.
  if (it->second.spared > 0) {
    --it->second.spared;
    return;
  }
  std::rethrow_exception(it->second.error);
}

velk::Awaitable<FailingGraphStore::GraphNode> FailingGraphStore::get_or_create_node(
    std::vector<std::string> labels, std::vector<std::string> match_keys, velk::Json properties) {
  before(Call::get_or_create_node);
  co_return co_await GraphStore::get_or_create_node(std::move(labels), std::move(match_keys), std::move(properties));
}

velk::Awaitable<FailingGraphStore::GraphRelationship> FailingGraphStore::create_relationship(
    std::string src_id, std::string dst_id, std::string rel_type, velk::Json properties) {
  before(Call::create_relationship);
  co_return co_await GraphStore::create_relationship(std::move(src_id), std::move(dst_id), std::move(rel_type),
                                                     std::move(properties));
}

velk::Awaitable<FailingGraphStore::GraphNode> FailingGraphStore::update_node_properties(std::string node_id,
                                                                                       velk::Json properties) {
  before(Call::update_node_properties);
  co_return co_await GraphStore::update_node_properties(std::move(node_id), std::move(properties));
}

}  // namespace velk::testing
