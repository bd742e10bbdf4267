// Python syntax trees, from the embedded CPython 3.11 interpreter's own
// parser, so that "is this valid Python?" is answered exactly as Python
// answers it.
//
// The interpreter is started once, on first use, isolated: no environment
// variables, no `site`, no signal handlers, warnings ignored. It is never
// finalised. When the process already runs an interpreter, that one is used
// as it is. Any thread may parse; calls take the interpreter lock in turn.
//
// Source is only parsed, never run: it is handed over with its length as a
// Python `str` and compiled to a syntax tree alone (ast.parse). The grammar
// is Python 3.11's.
//
// Errors:
//   - velk::pyast::SyntaxError for source the parser rejects: what() is
//     Python's str(e) ("invalid syntax (<unknown>, line 1)"), type_name() the
//     class ("SyntaxError", "IndentationError", "TabError"). A NUL byte and
//     invalid UTF-8 are syntax errors too, saying so with their line.
//   - velk::pyast::ParserError for every other failure of the parser, its
//     Python kind kept in type_name(): too deep a nesting gives
//     "RecursionError" or "MemoryError" well below any size cap. Callers that
//     turn syntax errors into findings let these through.
// Deep nesting ends in such an error, never in a crash, on threads with the
// usual 8 MB stack (the main thread, std::thread): parse on no smaller one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/errors.hpp"

namespace velk::pyast {

class SyntaxError : public Error {
 public:
  explicit SyntaxError(const std::string& message, std::string kind = "SyntaxError")
      : Error(message), kind_(std::move(kind)) {}
  std::string_view type_name() const noexcept override { return kind_; }

 private:
  std::string kind_;
};

class ParserError : public Error {
 public:
  ParserError(const std::string& message, std::string kind) : Error(message), kind_(std::move(kind)) {}
  std::string_view type_name() const noexcept override { return kind_; }

 private:
  std::string kind_;
};

// A function's return annotation.
struct Returns {
  enum class Kind {
    none,      // no annotation
    name,      // a plain name: `text` is its identifier
    constant,  // a constant: `text` is Python's str() of its value (0x10 -> "16", ... -> "Ellipsis")
    other,     // anything else (a.b, list[int], int | None, -1)
  };
  Kind kind = Kind::none;
  std::string text;

  bool operator==(const Returns&) const = default;
};

// One `def` or `async def`, at any depth. Names are as Python stores them
// (NFKC-normalised: `def ﬁ()` is "fi"); a lone surrogate in a string
// annotation reads as U+FFFD.
struct FunctionDef {
  std::string name;
  bool is_async = false;
  // The plain positional parameters, in order; positional-only and
  // keyword-only ones are not listed.
  std::vector<std::string> args;
  std::optional<std::string> vararg;  // the name after `*`; none for a bare `*`
  std::optional<std::string> kwarg;   // the name after `**`
  Returns returns;

  bool operator==(const FunctionDef&) const = default;
};

// What a parse gives: the function definitions in ast.walk order
// (breadth-first from the module, each node's children in field order, so
// statements in source order).
struct Module {
  std::vector<FunctionDef> functions;
};

// Throws SyntaxError or ParserError when `source` is not a valid module.
void check_syntax(std::string_view source);

// The module's function definitions; throws as check_syntax does.
Module parse(std::string_view source);

// The bodies of the code blocks of a Markdown text fenced with `language`,
// in order: a block opens with "```" + language + a line feed (nothing else
// on that line, no carriage return) and ends at the first line feed directly
// followed by "```"; the body leaves out both of those line feeds. The
// search resumes after each closing "```". An opening without a closing
// fence after it is not a block.
std::vector<std::string> extract_code_blocks(std::string_view content, std::string_view language);

}  // namespace velk::pyast
