/*
 * Holds a rewritten skill text against the current one by plain measurement: length and growth
 * first, then the function signatures of the Python code, stopping at the first check that fails.
 * Whether the current text parses as one module decides how both texts are read, as whole modules
 * or block by block. Either way each text ends up as a SignatureMap, and the two maps are compared
 * from the original's side. Ordinary findings come back as GuardResult values, and no state is
 * kept between calls.
 */
#include "velk_agent_harness/agent/skills/evolution/safety/guard.hpp"

#include "velk/json.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {

namespace py = velk::py;
using velk::Json;

namespace {

// Adds to a map that may already hold entries, which is how the blocks of one text build up a
// single map.
void add_signatures(SignatureMap& map, const velk::pyast::Module& tree) {
  for (const velk::pyast::FunctionDef& def : tree.functions) {
    FunctionSignature signature;
    signature.args = def.args;
    // The stars stay in the stored text, so turning a parameter rest into *rest counts as a
    // change.
    if (def.vararg) signature.args.push_back("*" + *def.vararg);
    if (def.kwarg) signature.args.push_back("**" + *def.kwarg);
    switch (def.returns.kind) {
      case velk::pyast::Returns::Kind::none:
        break;
      case velk::pyast::Returns::Kind::name:
      // Only the text is kept, not the kind, so a name and a constant with the same text compare
      // equal.
      case velk::pyast::Returns::Kind::constant:
        signature.returns = def.returns.text;
        break;
      case velk::pyast::Returns::Kind::other:
        // One marker stands for all of these: a change from list[int] to dict[str, int] goes
        // unnoticed, one from int to list[int] does not.
        signature.returns = "complex_type";
        break;
    }
    map.set(def.name, std::move(signature));
  }
}

// {'args': ['self', 'x', '*rest'], 'returns': 'int'}, as Python prints the record.
std::string printed(const FunctionSignature& signature) {
  Json record = Json::object();
  record["args"] = signature.args;
  record["returns"] = signature.returns ? Json(*signature.returns) : Json(nullptr);
  return py::repr(record);
}

// Names found only in the evolved map are not looked at, so new functions pass, and an empty
// original map passes at once.
GuardResult compare(const SignatureMap& original, const SignatureMap& evolved) {
  for (const auto& [name, signature] : original.entries()) {
    const FunctionSignature* now = evolved.find(name);
    if (!now) return {false, "Function '" + name + "' was removed"};
    if (*now != signature) {
      return {false, "Function '" + name + "' signature changed from " + printed(signature) + " to " + printed(*now)};
    }
  }
  return {true, "AST signature check passed"};
}

std::vector<std::string> python_blocks(std::string_view text) {
  return velk::pyast::extract_code_blocks(text, "python");
}

// The definitions of the python blocks of one text, block by block; the
// first block that does not parse ends it with `failure` + "block N: " + the
// parser's text.
std::optional<GuardResult> gather_blocks(const std::vector<std::string>& blocks, const char* failure,
                                         SignatureMap& map) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    try {
      add_signatures(map, velk::pyast::parse(blocks[i]));
    } catch (const velk::pyast::SyntaxError& e) {
      // Definitions of earlier blocks are already in the map at this point; both callers return
      // the failure and drop the map.
      return GuardResult{false, std::string(failure) + "block " + std::to_string(i + 1) + ": " + e.what()};
    }
  }
  return std::nullopt;
}

}  // namespace

void SignatureMap::set(const std::string& name, FunctionSignature signature) {
  if (auto it = index_.find(name); it != index_.end()) {
    entries_[it->second].second = std::move(signature);
    return;
  }
  // The position is taken before the append: with two entries stored, the new one is indexed at 2,
  // where emplace_back then puts it. Positions stay right because entries are never removed or
  // reordered.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(name, std::move(signature));
}

// The pointer leads into entries_, so a later set that appends may leave it dangling.
const FunctionSignature* SignatureMap::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

GuardResult EvolutionGuard::validate(std::string_view original_content, std::string_view evolved_content) const {
  GuardResult length = _check_length(original_content, evolved_content);
  if (!length.passed) return length;
  GuardResult signatures = _check_ast_signatures(original_content, evolved_content);
  if (!signatures.passed) return signatures;
  return {true, "All guard checks passed"};
}

GuardResult EvolutionGuard::_check_length(std::string_view original, std::string_view evolved) const {
  // Counted in characters, not bytes: 40000 two-byte characters count as 40000 and stay under the
  // cap.
  const std::size_t evolved_len = py::len(evolved);
  if (evolved_len > MAX_SKILL_CONTENT_CHARS) {
    return {false, "Content exceeds absolute size limit: " + std::to_string(evolved_len) + " chars > " +
                       std::to_string(MAX_SKILL_CONTENT_CHARS)};
  }
  const std::size_t orig_len = py::len(original);
  // Avoids a division by zero; the cap above has already been applied to the evolved text.
  if (orig_len == 0) return {true, "Original is empty, within absolute limit"};
  const double ratio = static_cast<double>(evolved_len) / static_cast<double>(orig_len);
  // With a limit of 1.2 and 1000 original characters, 1200 pass and 1201 fail. A text that shrinks
  // passes whatever its ratio.
  if (ratio > max_growth_ratio) {
    // The message rounds what the test did not: a ratio of 1.24 against 1.2 reads "1.2x > 1.2x".
    const std::vector<Json> args{Json(ratio)};
    return {false, "Code length exceeded limit: " + py::percent_format("%.1f", args) + "x > " +
                       py::float_repr(max_growth_ratio) + "x"};
  }
  return {true, "Length check passed"};
}

GuardResult EvolutionGuard::_check_ast_signatures(std::string_view original, std::string_view evolved) const {
  std::optional<velk::pyast::Module> original_tree;
  std::string original_error;
  try {
    original_tree = velk::pyast::parse(original);
  } catch (const velk::pyast::SyntaxError& e) {
    // Not one Python module: a document whose code stands in python blocks.
    original_error = e.what();
  }

  // From here the evolved text must be a module too; its python blocks are not tried, even if the
  // original defines no function.
  if (original_tree) {
    velk::pyast::Module evolved_tree;
    try {
      evolved_tree = velk::pyast::parse(evolved);
    } catch (const velk::pyast::SyntaxError& e) {
      return {false, std::string("Evolved code has syntax error: ") + e.what()};
    }
    return compare(_extract_function_signatures(*original_tree), _extract_function_signatures(evolved_tree));
  }

  // Neither a module nor a document with python blocks: nothing in it can be
  // held to its signatures, so no rewrite of it is vouched for.
  const std::vector<std::string> original_blocks = python_blocks(original);
  if (original_blocks.empty()) return {false, "Original code has syntax error: " + original_error};
  SignatureMap original_funcs;
  if (auto failed = gather_blocks(original_blocks, "Original code has syntax error: ", original_funcs)) return *failed;
  SignatureMap evolved_funcs;
  // An evolved text without python blocks gives an empty map, not an error; compare then reports
  // the original's first function as removed, or passes if the original's blocks define none.
  if (auto failed = gather_blocks(python_blocks(evolved), "Evolved code has syntax error: ", evolved_funcs)) {
    return *failed;
  }
  return compare(original_funcs, evolved_funcs);
}

SignatureMap EvolutionGuard::_extract_function_signatures(const velk::pyast::Module& tree) {
  SignatureMap map;
  add_signatures(map, tree);
  return map;
}

}  // namespace velk_agent_harness::agent::skills::evolution::safety
