// Times the evolution safety checks that parse Python:
// - the first parse, which starts the embedded interpreter;
// - the guard on a ~60,000-character module of 700 functions against a copy
//   with one function body changed (both texts parsed and walked);
// - the guard and the validator on a ~30,000-character Markdown skill with 25
//   python blocks.
#include <benchmark/benchmark.h>

#include <string>

#include "velk/pyast.hpp"
#include "velk_agent_harness/agent/skills/evolution/core/types.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety/guard.hpp"
#include "velk_agent_harness/agent/skills/evolution/safety/validator.hpp"

namespace {

using velk_agent_harness::agent::skills::evolution::core::SkillRecord;
using velk_agent_harness::agent::skills::evolution::safety::EvolutionGuard;
using velk_agent_harness::agent::skills::evolution::safety::GuardResult;
using velk_agent_harness::agent::skills::evolution::safety::SkillValidator;

// One function of about 85 characters.
std::string function(int i, const char* body) {
  std::string out = "def handler_";
  // The body lands on one line indented by four spaces, so it must be a single-line statement;
  // further lines would need their own indentation to parse.
  out.append(std::to_string(i)).append("(self, event, *args, **kw) -> int:\n    ").append(body).append("\n\n");
  return out;
}

// Joins the functions into one text; the one whose index equals `changed` gets the longer body. An
// index outside the range, such as -1, matches none and gives the unchanged text.
std::string module(int functions, int changed) {
  std::string out;
  for (int i = 0; i < functions; ++i) {
    out += function(i, i == changed ? "return event.size + len(args) * 2" : "return event.size + len(args)");
  }
  return out;
}

std::string markdown(int blocks, int changed) {
  std::string out = "# Report builder\n\nBuilds the weekly report from the exported tables.\n\n";
  for (int b = 0; b < blocks; ++b) {
    out.append("## Step ").append(std::to_string(b + 1)).append("\n\n");
    for (int p = 0; p < 12; ++p) out += "Check the input table first; stop when a column is missing or empty. ";
    out += "\n\n```python\n";
    // Stepping by 10 with six functions a block keeps names unique: block 12 holds handler_120 to
    // handler_125. Only the first function of the changed block differs.
    for (int f = 0; f < 6; ++f) out += function(b * 10 + f, b == changed && f == 0 ? "return 2" : "return 1");
    out += "```\n\n";
  }
  return out;
}

void BM_FirstParseStartsTheInterpreter(benchmark::State& state) {
  for (auto _ : state) velk::pyast::check_syntax("x = 1\n");
}
// The interpreter starts once per process, so a second iteration would time a plain parse and
// dilute the figure. Benchmarks run in registration order, so this one has to stay ahead of the
// others that parse.
BENCHMARK(BM_FirstParseStartsTheInterpreter)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GuardWholeModule(benchmark::State& state) {
  const std::string original = module(700, -1);
  // Only handler_350, midway through the module, gains " * 2", which makes this text four
  // characters longer than the original.
  const std::string evolved = module(700, 350);
  const EvolutionGuard guard;
  for (auto _ : state) {
    GuardResult r = guard.validate(original, evolved);
    benchmark::DoNotOptimize(r);
  }
  state.counters["chars"] = static_cast<double>(original.size());
}
BENCHMARK(BM_GuardWholeModule)->Unit(benchmark::kMillisecond);

void BM_GuardMarkdownSkill(benchmark::State& state) {
  const std::string original = markdown(25, -1);
  // Block 12, headed "Step 13", is the middle one; handler_120 returns 2 instead of 1, so both
  // texts have the same length.
  const std::string evolved = markdown(25, 12);
  const EvolutionGuard guard;
  for (auto _ : state) {
    GuardResult r = guard.validate(original, evolved);
    benchmark::DoNotOptimize(r);
  }
  state.counters["chars"] = static_cast<double>(original.size());
}
BENCHMARK(BM_GuardMarkdownSkill)->Unit(benchmark::kMillisecond);

void BM_ValidatorMarkdownSkill(benchmark::State& state) {
  SkillRecord skill;
  skill.name = "report-builder";
  // The same text as the guard's original above, so the two timings cover equal input.
  skill.content = markdown(25, -1);
  skill.lineage.change_summary = "tightened step 3";
  const SkillValidator validator;
  for (auto _ : state) {
    auto r = validator.validate(skill);
    benchmark::DoNotOptimize(r);
  }
  state.counters["chars"] = static_cast<double>(skill.content.size());
}
BENCHMARK(BM_ValidatorMarkdownSkill)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
