/*
 * Exercises SkillDependencyTracker, which stores skill-to-skill edges and skill-to-tool records
 * and can be asked about both from either end. Edges feed the dependents warning and the order of
 * a batch. Tool records come from scanning a skill's text and from runtime calls, and both sources
 * fill one set per skill. Apart from the last test, which uses the process-wide tracker, the tests
 * build fresh trackers, so nothing leaks between cases. Log lines are compared as exact lists, so
 * it matters where a LogCapture is created.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/dependency.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {
namespace {

using Ids = std::vector<std::string>;

constexpr const char* kLogger = "velk_agent_harness.agent.skills.evolution.execution.dependency";

// Keeps only the tracker's own logger at one level, in the order of records(), so that output from
// other loggers cannot disturb the exact comparisons below.
std::vector<std::string> lines(const velk::testing::LogCapture& logs, velk::LogLevel level) {
  std::vector<std::string> out;
  for (const velk::LogRecord& r : logs.records()) {
    if (r.logger == kLogger && r.level == level) out.push_back(r.text);
  }
  return out;
}

// For answers whose order is not under test, such as tool sets. Edge queries are compared unsorted
// because their order is part of what is checked. The argument is taken by value, so the sort
// works on a copy.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(SkillDependencyTracker, EdgesAreKeptOnceInRecordingOrderBothWays) {
  SkillDependencyTracker tracker;
  velk::testing::LogCapture logs;
  tracker.add_dependency("A", "B");
  tracker.add_dependency("A", "C");
  tracker.add_dependency("A", "B");
  tracker.add_dependency("D", "B");
  EXPECT_EQ(tracker.get_dependencies("A"), (Ids{"B", "C"}));
  EXPECT_EQ(tracker.get_dependents("B"), (Ids{"A", "D"}));
  // The second A to B call is logged again although the edge is stored once: the log follows
  // calls, not edges.
  EXPECT_EQ(lines(logs, velk::LogLevel::debug),
            (Ids{"Dependency: A depends on B", "Dependency: A depends on C", "Dependency: A depends on B",
                 "Dependency: D depends on B"}));

  // A removal must update both directions, leaving A with C and B with D. The next two calls name
  // an edge and a skill that were not recorded, and must change nothing.
  tracker.remove_dependency("A", "B");
  tracker.remove_dependency("A", "never");
  tracker.remove_dependency("nobody", "B");
  tracker.add_dependency("A", "B");  // recorded again: last
  EXPECT_EQ(tracker.get_dependencies("A"), (Ids{"C", "B"}));
  EXPECT_EQ(tracker.get_dependents("B"), (Ids{"D", "A"}));
  EXPECT_EQ(tracker.get_dependencies("unknown"), Ids{});

  // Queries hand out copies.
  Ids copy = tracker.get_dependencies("A");
  copy.clear();
  EXPECT_EQ(tracker.get_dependencies("A").size(), 2u);
}

TEST(SkillDependencyTracker, CanEvolveSafelyOnlyWarns) {
  SkillDependencyTracker tracker;
  // The flag stays true with zero, one and two dependents; only the message changes. It lists the
  // dependents in recording order.
  EXPECT_EQ(tracker.can_evolve_safely("A"), std::make_pair(true, std::string("No dependents")));
  tracker.add_dependency("B", "A");
  EXPECT_EQ(tracker.can_evolve_safely("A"), std::make_pair(true, std::string("Warning: 1 skills depend on this: ['B']")));
  tracker.add_dependency("C", "A");
  EXPECT_EQ(tracker.can_evolve_safely("A"),
            std::make_pair(true, std::string("Warning: 2 skills depend on this: ['B', 'C']")));
}

// A skill comes out after the batch members it depends on, and entries that cannot be freed are
// appended in batch order with a warning. Example: C and B both depend on A and the batch is B, C,
// A. A goes first, then C before B, because C's edge was recorded first.
TEST(SkillDependencyTracker, EvolutionOrderPutsDependenciesFirst) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> edges;  // (skill, depends on)
    Ids input;
    Ids order;
    std::optional<std::string> remaining;  // the cycle warning's list, when one is logged
  };
  // In the cycle case C is free and goes first, then A and B follow with the warning. Repeats can
  // also trigger it: for A, A, B with A depending on B, both A entries are in the appended list.
  // With B given twice as well, one A is out before the warning, which then names only the other.
  const Case cases[] = {
      {"empty batch", {{"A", "B"}}, {}, {}, std::nullopt},
      {"no edges", {}, {"C", "A", "B"}, {"C", "A", "B"}, std::nullopt},
      {"one edge", {{"A", "B"}}, {"A", "B"}, {"B", "A"}, std::nullopt},
      {"dependency outside the batch", {{"A", "X"}}, {"A"}, {"A"}, std::nullopt},
      {"freed in recording order", {{"C", "A"}, {"B", "A"}}, {"B", "C", "A"}, {"A", "C", "B"}, std::nullopt},
      {"chain", {{"A", "B"}, {"B", "C"}}, {"A", "B", "C"}, {"C", "B", "A"}, std::nullopt},
      {"cycle", {{"A", "B"}, {"B", "A"}}, {"A", "B", "C"}, {"C", "A", "B"}, "['A', 'B']"},
      {"behind a cycle", {{"A", "B"}, {"B", "A"}, {"D", "A"}}, {"D", "A", "B"}, {"D", "A", "B"}, "['D', 'A', 'B']"},
      {"self dependency", {{"A", "A"}}, {"A", "B"}, {"B", "A"}, "['A']"},
      {"repeated dependent", {{"A", "B"}}, {"A", "A", "B"}, {"B", "A", "A"}, "['A', 'A']"},
      {"repeated without edges", {}, {"A", "B", "B"}, {"A", "B", "B"}, std::nullopt},
      // Every entry comes out as often as it went in.
      {"both repeated", {{"A", "B"}}, {"A", "A", "B", "B"}, {"B", "B", "A", "A"}, "['A']"},
  };
  for (const Case& c : cases) {
    SkillDependencyTracker tracker;
    for (const auto& [skill, dep] : c.edges) tracker.add_dependency(skill, dep);
    const Ids input = c.input;
    // Created after the edges are added, so the capture starts with the ordering call.
    velk::testing::LogCapture logs;
    EXPECT_EQ(tracker.get_evolution_order(input), c.order) << c.what;
    EXPECT_EQ(input, c.input) << c.what;
    const Ids warnings = lines(logs, velk::LogLevel::warning);
    if (c.remaining) {
      EXPECT_EQ(warnings, Ids{"Dependency cycle detected, appending remaining: " + *c.remaining}) << c.what;
    } else {
      EXPECT_TRUE(warnings.empty()) << c.what << ": " << velk::testing::describe(logs);
    }
  }
}

// Found names are stored in lower case, but the "uses:" marker itself must be lower case. A name
// after the marker ends at a digit, so file_reader2 gives file_reader, while my_api2 gives nothing
// because _api must end the word. The quotes in @tool_use need not match, but the first must
// directly follow the parenthesis.
TEST(SkillDependencyTracker, StaticScanFindsToolMentions) {
  struct Case {
    std::string content;
    Ids tools;
    int count;  // in the log line; 0: no line
  };
  const Case cases[] = {
      {"uses: web_search_api", {"web_search_api"}, 2},  // found by two patterns
      {"Calls the Weather_API.", {"weather_api"}, 1},
      {"Uses: weather", {}, 0},
      {"@tool_use(\"fetch\") then @tool_use('read\")", {"fetch", "read"}, 2},
      {"@tool_use( \"spaced\")", {}, 0},
      {"It causes: timeout errors", {"timeout"}, 1},  // "uses:" may end a longer word
      {"uses:\n   file_reader2", {"file_reader"}, 1},
      {"uses:\x1c" "shell", {"shell"}, 1},  // Python's whitespace includes U+001C
      {"my_api2 and http_client.", {"http_client"}, 1},
      {"café_web_api", {}, 0},  // é is a word character: no word boundary before _web
      {"nothing to see", {}, 0},
  };
  for (const Case& c : cases) {
    SkillDependencyTracker tracker;
    velk::testing::LogCapture logs;
    tracker.auto_track_from_content("s1", c.content);
    EXPECT_EQ(sorted(tracker.get_tool_usage("s1")), sorted(c.tools)) << c.content;
    for (const std::string& tool : c.tools) EXPECT_EQ(tracker.find_skills_by_tool(tool), Ids{"s1"}) << c.content;
    const Ids debug = lines(logs, velk::LogLevel::debug);
    if (c.count > 0) {
      // The logged number counts pattern hits, not distinct tools: web_search_api is stored once
      // but logged as 2.
      EXPECT_EQ(debug, Ids{"[DependencyTracker] Static analysis: s1 uses " + std::to_string(c.count) + " tools"})
          << c.content;
    } else {
      EXPECT_TRUE(debug.empty()) << c.content;
    }
  }
}

TEST(SkillDependencyTracker, ToolRecordsOnlyGrowAndFeedTheReverseIndex) {
  SkillDependencyTracker tracker;
  tracker.auto_track_from_content("s1", "uses: search_api");
  tracker.auto_track_from_content("s1", "rewritten without tools");
  // Starts after both scans, because the first one logs a debug line that would break the exact
  // list below.
  velk::testing::LogCapture logs;
  tracker.track_runtime_call("s1", "search_api");
  tracker.track_runtime_call("s1", "shell");
  tracker.track_runtime_call("s2", "shell");
  EXPECT_EQ(lines(logs, velk::LogLevel::debug),
            (Ids{"[DependencyTracker] Runtime: s1 called search_api", "[DependencyTracker] Runtime: s1 called shell",
                 "[DependencyTracker] Runtime: s2 called shell"}));

  EXPECT_EQ(sorted(tracker.get_tool_usage("s1")), (Ids{"search_api", "shell"}));
  EXPECT_EQ(tracker.find_skills_by_tool("search_api"), Ids{"s1"});
  // This counts skills, not uses: s1 has search_api from the scan and from a runtime call and
  // still counts once.
  EXPECT_EQ(tracker.get_tool_usage_count("search_api"), 1);
  EXPECT_EQ(sorted(tracker.find_skills_by_tool("shell")), (Ids{"s1", "s2"}));
  EXPECT_EQ(tracker.get_tool_usage_count("shell"), 2);
  EXPECT_EQ(tracker.get_tool_usage_count("unknown"), 0);
  EXPECT_EQ(tracker.find_skills_by_tool("unknown"), Ids{});
}

// Callers may hold the reference for a long time, so clear must empty the same object and not
// replace it. It also leaves the shared tracker empty for whatever runs next in this process.
TEST(SkillDependencyTracker, ClearEmptiesTheProcessWideTrackerInPlace) {
  SkillDependencyTracker& tracker = get_dependency_tracker();
  EXPECT_EQ(&tracker, &get_dependency_tracker());
  tracker.add_dependency("A", "B");
  tracker.auto_track_from_content("A", "uses: git_tool");
  tracker.track_runtime_call("B", "shell");
  tracker.clear();
  EXPECT_EQ(&tracker, &get_dependency_tracker());
  EXPECT_EQ(tracker.get_dependencies("A"), Ids{});
  EXPECT_EQ(tracker.get_dependents("B"), Ids{});
  EXPECT_EQ(tracker.get_tool_usage("A"), Ids{});
  EXPECT_EQ(tracker.get_tool_usage_count("shell"), 0);
  // With the A to B edge still stored the answer would be B, A, so getting the batch order back
  // shows that the edge is gone.
  EXPECT_EQ(tracker.get_evolution_order({"A", "B"}), (Ids{"A", "B"}));
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::execution
