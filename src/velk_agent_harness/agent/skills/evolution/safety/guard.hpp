// [INPUT]
// - (none)
//
// [OUTPUT]
// - GuardResult: whether a rewrite passed and why.
// - MAX_SKILL_CONTENT_CHARS: the largest evolved text, in characters, that passes.
// - EvolutionGuard: holds a rewritten skill text to hard limits.
//
// [POS]
// Evolution guard: mechanical limits that keep destructive rewrites of a
// skill from being accepted. An evolved text must stay within 65536
// characters, grow by at most `max_growth_ratio` over the current text, and
// keep every function of the skill's Python code with an unchanged
// signature. The guard calls no model, writes nothing and logs nothing.
//
// Which Python code: when the current text parses as one Python module, each
// text is taken whole as a module. Otherwise (a Markdown skill: prose and
// fenced code) the ```python blocks of each text are taken, each parsed on its
// own; the definitions of all blocks of one text form one signature map, in
// block order, and a block that does not parse is reported with its number
// ("block 2: ..."). A current text with neither fails the check with its
// own syntax error ("Original code has syntax error: ..."), whatever the
// evolved text holds.
//
// Functions are keyed by their bare name: a method, a nested function and a
// top-level function of one name share an entry, and the one visited last
// (the most deeply nested) stands for it. Keyword-only and positional-only
// parameters, defaults and parameter annotations are not compared.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/pyast.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {

// The outcome of the guard and of each of its checks.
struct GuardResult {
  bool passed;
  std::string reason;

  bool operator==(const GuardResult&) const = default;
};

// The largest evolved text, in characters (code points), that passes. The
// current text has no cap.
inline constexpr std::size_t MAX_SKILL_CONTENT_CHARS = 65536;

// What the guard compares of one function: its plain positional parameters,
// then "*" + the star parameter and "**" + the double-star parameter when
// present; and its return annotation as text ("complex_type" for anything
// but a name or a constant), or none.
struct FunctionSignature {
  std::vector<std::string> args;
  std::optional<std::string> returns;

  bool operator==(const FunctionSignature&) const = default;
};

// Function name -> signature, in the order each name was first reached; a
// name met again keeps its place and takes the later signature.
class SignatureMap {
 public:
  void set(const std::string& name, FunctionSignature signature);
  const FunctionSignature* find(std::string_view name) const;
  const std::vector<std::pair<std::string, FunctionSignature>>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, FunctionSignature>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

class EvolutionGuard {
 public:
  // The ratio is kept as given, without any test.
  explicit EvolutionGuard(double max_growth_ratio = 1.2) : max_growth_ratio(max_growth_ratio) {}

  // The first failing check, or "All guard checks passed". The length check
  // runs first: a text over the cap or grown too much is never parsed.
  // Findings never throw; a parser failure other than a syntax error (too
  // deep a nesting: velk::pyast::ParserError) reaches the caller.
  GuardResult validate(std::string_view original_content, std::string_view evolved_content) const;

  // --- the guard's own steps, public for their tests ------------------------

  GuardResult _check_length(std::string_view original, std::string_view evolved) const;
  GuardResult _check_ast_signatures(std::string_view original, std::string_view evolved) const;
  static SignatureMap _extract_function_signatures(const velk::pyast::Module& tree);

  const double max_growth_ratio;
};

}  // namespace velk_agent_harness::agent::skills::evolution::safety
