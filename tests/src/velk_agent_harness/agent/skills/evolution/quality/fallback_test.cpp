#include "velk_agent_harness/agent/skills/evolution/quality/fallback.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakes/clock.hpp"
#include "fakes/log_capture.hpp"
#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::quality {
namespace {

using velk::Json;
using Names = std::vector<std::string>;
using Result = std::pair<Json, std::string>;

constexpr const char* kLogger = "velk_agent_harness.agent.skills.evolution.quality.fallback";

std::vector<std::string> lines(const velk::testing::LogCapture& logs, velk::LogLevel level) {
  std::vector<std::string> out;
  for (const velk::LogRecord& r : logs.records()) {
    if (r.logger == kLogger && r.level == level) out.push_back(r.text);
  }
  return out;
}

// A tool failure that remembers which tool raised it.
struct ToolError : std::runtime_error {
  explicit ToolError(const std::string& tool) : std::runtime_error(tool + " is down"), tool(tool) {}
  std::string tool;
};

// Executor over scripted tools: each named tool gives its value, or throws
// ToolError when it is listed as failing. Records every call in order.
struct Tools {
  std::map<std::string, Json> values;
  std::set<std::string> failing;
  Names calls;

  ToolExecutor executor() {
    return [this](const std::string& name) -> velk::Awaitable<Json> {
      calls.push_back(name);
      if (failing.contains(name)) throw ToolError(name);
      co_return values.contains(name) ? values.at(name) : Json(name + "-result");
    };
  }
};

Result run_call(ToolFallbackRegistry& registry, const std::string& primary, Tools& tools,
                std::optional<std::string> key = std::nullopt, bool use_cache = true) {
  return velk::run(registry.execute_with_fallback(primary, tools.executor(), std::move(key), use_cache));
}

Json stats(std::int64_t total, std::int64_t successes, double rate, std::int64_t chains) {
  Json s = Json::object();
  s["total_fallbacks"] = total;
  s["fallback_success_count"] = successes;
  s["fallback_success_rate"] = rate;
  s["registered_chains"] = chains;
  return s;
}

TEST(FallbackChain, ExecutionOrderPutsTheLastSuccessFirst) {
  struct Case {
    Names fallbacks;
    std::optional<std::string> last;
    Names expected;
  };
  const std::vector<Case> cases = {
      {{"B", "C"}, std::nullopt, {"A", "B", "C"}},
      {{"B", "C"}, "C", {"C", "A", "B"}},
      {{"B", "C"}, "A", {"A", "B", "C"}},
      {{"B", "C"}, "Z", {"A", "B", "C"}},     // not in the chain
      {{"B", "C"}, "", {"A", "B", "C"}},      // empty counts as unset
      {{"B", "B"}, "B", {"B", "A", "B"}},     // only the first occurrence moves
      {{"A", "B"}, std::nullopt, {"A", "A", "B"}},  // duplicates stay
      {{}, std::nullopt, {"A"}},
  };
  for (const Case& c : cases) {
    FallbackChain chain{.primary_tool = "A", .fallbacks = c.fallbacks, ._last_success = c.last};
    EXPECT_EQ(chain.get_execution_order(), c.expected) << c.last.value_or("<none>");
    EXPECT_EQ(chain.fallbacks, c.fallbacks);  // the chain itself is untouched
  }
}

TEST(FallbackChain, AnEntryLivesExactlyItsLifetime) {
  velk::testing::FakeClock clock(1'000.0);
  FallbackChain chain{.primary_tool = "A", .fallbacks = {}, .cache_ttl = 60};
  chain.set_cache("k", 7);
  clock.advance(60);  // age == ttl: still served, and the lookup does not refresh it
  EXPECT_EQ(chain.get_cache("k"), Json(7));
  clock.advance(0.5);
  EXPECT_EQ(chain.get_cache("k"), std::nullopt);
  EXPECT_FALSE(chain._cache.contains("k"));  // removed by the lookup
  EXPECT_EQ(chain.get_cache("missing"), std::nullopt);
  // A rewrite restarts the lifetime; a stored null comes back as null.
  chain.set_cache("k", nullptr);
  clock.advance(30);
  EXPECT_EQ(chain.get_cache("k"), Json(nullptr));
}

// Keys written once (one per request) must not keep expired entries alive
// for ever: once the cache has doubled since its last sweep, the expired
// ones are dropped, while live entries all stay.
TEST(FallbackChain, ExpiredEntriesAreSweptAsTheCacheGrows) {
  velk::testing::FakeClock clock(1'000.0);
  FallbackChain chain{.primary_tool = "A", .fallbacks = {}, .cache_ttl = 10};
  std::size_t largest = 0;
  for (int i = 0; i < 10'000; ++i) {
    chain.set_cache("request-" + std::to_string(i), i);
    largest = std::max(largest, chain._cache.size());
    clock.advance(0.1);  // 100 entries live at any time
  }
  EXPECT_LE(largest, 2 * 101U);
  // Every entry younger than the lifetime is still there and served.
  for (int i = 9'900; i < 10'000; ++i) {
    EXPECT_EQ(chain.get_cache("request-" + std::to_string(i)), Json(i)) << i;
  }
  // Live entries are never swept, however many there are.
  FallbackChain live{.primary_tool = "A", .fallbacks = {}, .cache_ttl = 3600};
  for (int i = 0; i < 1'000; ++i) live.set_cache(std::to_string(i), i);
  EXPECT_EQ(live._cache.size(), 1'000U);
}

TEST(ToolFallbackRegistry, AnUnregisteredToolRunsOnceWithoutCacheOrCounters) {
  ToolFallbackRegistry registry;
  EXPECT_EQ(registry.get_stats(), stats(0, 0, 0.0, 0));
  EXPECT_TRUE(registry.get_stats()["fallback_success_rate"].is_number_float());
  Tools tools;
  velk::testing::LogCapture logs;
  EXPECT_EQ(run_call(registry, "X", tools, "key"), (Result{"X-result", "X"}));
  EXPECT_EQ(run_call(registry, "X", tools, "key"), (Result{"X-result", "X"}));  // no cache
  tools.failing = {"X"};
  EXPECT_THROW(run_call(registry, "X", tools), ToolError);
  EXPECT_EQ(tools.calls, (Names{"X", "X", "X"}));
  EXPECT_EQ(registry.get_stats(), stats(0, 0, 0.0, 0));
  EXPECT_TRUE(lines(logs, velk::LogLevel::info).empty());
  EXPECT_TRUE(lines(logs, velk::LogLevel::warning).empty());
}

TEST(ToolFallbackRegistry, AFailingPrimaryIsServedByTheNextToolWhichThenLeads) {
  ToolFallbackRegistry registry;
  velk::testing::LogCapture logs;
  registry.register_fallback("A", {"B", "C"});
  EXPECT_EQ(lines(logs, velk::LogLevel::info), (Names{"[ToolFallback] Registered A → ['B', 'C'] (cache_ttl=3600s)"}));

  Tools tools;
  EXPECT_EQ(run_call(registry, "A", tools), (Result{"A-result", "A"}));
  EXPECT_EQ(registry.get_stats(), stats(0, 0, 0.0, 1));

  tools.failing = {"A"};
  logs.clear();
  EXPECT_EQ(run_call(registry, "A", tools), (Result{"B-result", "B"}));
  EXPECT_EQ(lines(logs, velk::LogLevel::warning), (Names{"[ToolFallback] A failed: A is down"}));
  EXPECT_EQ(lines(logs, velk::LogLevel::info), (Names{"[ToolFallback] Fallback success: A → B"}));
  EXPECT_EQ(lines(logs, velk::LogLevel::debug), (Names{"[ToolFallback] Trying A", "[ToolFallback] Trying B"}));
  EXPECT_EQ(registry.get_stats(), stats(1, 1, 1.0, 1));

  // B leads now; its success counts as a fallback although A was never tried,
  // and a failing last success is still tried first.
  tools.calls.clear();
  tools.failing = {};
  EXPECT_EQ(run_call(registry, "A", tools), (Result{"B-result", "B"}));
  EXPECT_EQ(tools.calls, (Names{"B"}));
  EXPECT_EQ(registry.get_stats(), stats(2, 2, 1.0, 1));
  tools.calls.clear();
  tools.failing = {"B"};
  EXPECT_EQ(run_call(registry, "A", tools), (Result{"A-result", "A"}));
  EXPECT_EQ(tools.calls, (Names{"B", "A"}));
  EXPECT_EQ(registry.get_stats(), stats(2, 2, 1.0, 1));
}

TEST(ToolFallbackRegistry, WhenAllToolsFailTheLastToolsOwnErrorReachesTheCaller) {
  ToolFallbackRegistry registry;
  registry.register_fallback("A", {"B", "C"});
  Tools tools;
  tools.failing = {"A", "B", "C"};
  velk::testing::LogCapture logs;
  try {
    run_call(registry, "A", tools, "key");
    FAIL() << "expected the error of C";
  } catch (const ToolError& e) {
    EXPECT_EQ(e.tool, "C");
  }
  EXPECT_EQ(tools.calls, (Names{"A", "B", "C"}));
  EXPECT_EQ(lines(logs, velk::LogLevel::warning).size(), 3U);
  EXPECT_EQ(lines(logs, velk::LogLevel::error), (Names{"[ToolFallback] All tools failed for A: C is down"}));
  EXPECT_EQ(registry.get_stats(), stats(1, 0, 0.0, 1));
  // A later partial success moves the rate.
  tools.failing = {"A"};
  run_call(registry, "A", tools);
  EXPECT_EQ(registry.get_stats(), stats(2, 1, 0.5, 1));
}

TEST(ToolFallbackRegistry, ACachedResultIsServedWithinItsLifetimeWithoutRunningATool) {
  velk::testing::FakeClock clock(5'000.0);
  ToolFallbackRegistry registry;
  registry.register_fallback("A", {"B"}, 100);
  Tools tools;
  tools.failing = {"A"};
  EXPECT_EQ(run_call(registry, "A", tools, "q1"), (Result{"B-result", "B"}));
  tools.failing = {};
  tools.values["B"] = "fresh";
  velk::testing::LogCapture logs;
  clock.advance(100);
  EXPECT_EQ(run_call(registry, "A", tools, "q1"), (Result{"B-result", "A:cache"}));
  EXPECT_EQ(lines(logs, velk::LogLevel::info), (Names{"[ToolFallback] Cache hit for A"}));
  EXPECT_EQ(tools.calls, (Names{"A", "B"}));
  EXPECT_EQ(registry.get_stats(), stats(1, 1, 1.0, 1));
  // Another key, or caching off, runs the tools; caching off writes nothing.
  EXPECT_EQ(run_call(registry, "A", tools, "q2", false), (Result{"fresh", "B"}));
  EXPECT_EQ(run_call(registry, "A", tools, ""), (Result{"fresh", "B"}));
  EXPECT_EQ(run_call(registry, "A", tools, "q2"), (Result{"fresh", "B"}));
  // Past the lifetime the tools run again and the new result is stored.
  clock.advance(1);
  EXPECT_EQ(run_call(registry, "A", tools, "q1"), (Result{"fresh", "B"}));
  EXPECT_EQ(run_call(registry, "A", tools, "q1"), (Result{"fresh", "A:cache"}));
  EXPECT_EQ(tools.calls, (Names{"A", "B", "B", "B", "B", "B"}));
}

TEST(ToolFallbackRegistry, ANullResultIsCachedButNeverServed) {
  ToolFallbackRegistry registry;
  registry.register_fallback("A", {});
  Tools tools;
  tools.values["A"] = nullptr;
  EXPECT_EQ(run_call(registry, "A", tools, "k"), (Result{nullptr, "A"}));
  EXPECT_EQ(run_call(registry, "A", tools, "k"), (Result{nullptr, "A"}));
  // Other empty values are served.
  tools.values["A"] = "";
  run_call(registry, "A", tools, "k");
  EXPECT_EQ(run_call(registry, "A", tools, "k"), (Result{"", "A:cache"}));
  EXPECT_EQ(tools.calls.size(), 3U);
}

TEST(ToolFallbackRegistry, ReRegisteringReplacesTheChainWithAFreshOne) {
  ToolFallbackRegistry registry;
  registry.register_fallback("A", {"B"});
  Tools tools;
  tools.failing = {"A"};
  run_call(registry, "A", tools, "k");
  registry.register_fallback("A", {"C"}, 0);
  EXPECT_EQ(registry.get_stats()["registered_chains"], 1);
  tools.calls.clear();
  // No cache and no last success survive: A is tried first again, then C.
  EXPECT_EQ(run_call(registry, "A", tools, "k"), (Result{"C-result", "C"}));
  EXPECT_EQ(tools.calls, (Names{"A", "C"}));
}

// A call suspended in a tool keeps its own chain when the chain is replaced
// meanwhile: it goes on with the old fallbacks and writes the old cache.
TEST(ToolFallbackRegistry, ARegistrationDuringASuspendedCallLeavesThatCallItsChain) {
  ToolFallbackRegistry registry;
  registry.register_fallback("A", {"B"});
  Names calls;
  ToolExecutor executor = [&](const std::string& name) -> velk::Awaitable<Json> {
    calls.push_back(name);
    if (name == "A") {
      co_await velk::sleep_for(std::chrono::milliseconds(1));
      registry.register_fallback("A", {"D"});
      throw ToolError("A");
    }
    co_return name;
  };
  EXPECT_EQ(velk::run(registry.execute_with_fallback("A", executor, "k")), (Result{"B", "B"}));
  EXPECT_EQ(calls, (Names{"A", "B"}));
  // The new chain holds nothing of the old call.
  calls.clear();
  Tools tools;
  EXPECT_EQ(run_call(registry, "A", tools, "k"), (Result{"A-result", "A"}));
  EXPECT_EQ(registry.get_stats(), stats(1, 1, 1.0, 1));
}

TEST(ToolFallbackRegistry, CancellationAndForeignThrowsLeaveAtOnce) {
  ToolFallbackRegistry registry;
  registry.register_fallback("A", {"B", "C"});
  Names calls;
  ToolExecutor slow_b = [&](const std::string& name) -> velk::Awaitable<Json> {
    calls.push_back(name);
    if (name == "A") throw ToolError("A");
    if (name == "B") co_await velk::sleep_for(std::chrono::seconds(10));
    co_return name;
  };
  velk::testing::LogCapture logs;
  EXPECT_THROW(velk::run(velk::with_timeout(registry.execute_with_fallback("A", slow_b), std::chrono::milliseconds(20))),
               velk::TimeoutError);
  EXPECT_EQ(calls, (Names{"A", "B"}));
  EXPECT_EQ(registry.get_stats(), stats(0, 0, 0.0, 1));
  EXPECT_TRUE(lines(logs, velk::LogLevel::error).empty());

  // A throw that is no std::exception is no tool failure either.
  calls.clear();
  ToolExecutor odd = [&](const std::string& name) -> velk::Awaitable<Json> {
    calls.push_back(name);
    if (name == "A") throw 42;
    co_return name;
  };
  EXPECT_THROW(velk::run(registry.execute_with_fallback("A", odd)), int);
  EXPECT_EQ(calls, (Names{"A"}));
  EXPECT_EQ(registry.get_stats(), stats(0, 0, 0.0, 1));
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::quality
