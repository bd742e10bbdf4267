/*
 * Tests for parse, check_syntax and extract_code_blocks. parse turns Python source into a Module
 * whose functions are compared by name, parameters, return annotation and async flag; check_syntax
 * gives no result and reports through SyntaxError or ParserError, which error_of folds into a pair
 * of strings so tables can compare them. One test runs both calls from two threads at once.
 * extract_code_blocks is tested on its own, as a text search that does not parse Python.
 */
#include "velk/pyast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::pyast {
namespace {

using Kind = Returns::Kind;

// Keeps the order of m.functions, because the walk order is itself under test.
std::vector<std::string> names(const Module& m) {
  std::vector<std::string> out;
  for (const FunctionDef& def : m.functions) out.push_back(def.name);
  return out;
}

// The error check_syntax raises for `source`: its kind and text.
std::pair<std::string, std::string> error_of(const std::string& source) {
  // An exception matching neither handler passes through and fails the calling test.
  try {
    check_syntax(source);
  } catch (const SyntaxError& e) {
    // type_name() carries the Python subclass, so an IndentationError or TabError also arrives
    // through this handler, for example as "syntax:TabError".
    return {"syntax:" + std::string(e.type_name()), e.what()};
  } catch (const ParserError& e) {
    return {"parser:" + std::string(e.type_name()), e.what()};
  }
  // Cannot be mistaken for an error, since those kinds start with "syntax:" or "parser:".
  return {"none", ""};
}

TEST(PyAst, WalksBreadthFirstWithChildrenInFieldOrder) {
  const Module m = parse(R"(def top(a, b=1, /, c=2, *args, d, **kw) -> int:
    pass

class C(Base):
    def method(self, x) -> 'str':
        pass

    async def amethod(self, *, key):
        pass

if x:
    def in_if(): pass
elif y:
    def in_elif(): pass

try:
    def in_try(): pass
except E:
    def in_except(): pass

match v:
    case 1:
        def in_case(): pass

@decorator
def outer():
    def inner(): pass
    f = lambda q: q
)");
  // The order goes by depth, not by position in the source. top and outer sit directly in the
  // module, so outer comes before method. Next come the functions one level down, from method to
  // inner. An elif is an If nested in the first one's else branch, and except and case add a node
  // of their own, so in_elif, in_except and in_case lie a level deeper and come last.
  EXPECT_EQ(names(m), (std::vector<std::string>{"top", "outer", "method", "amethod", "in_if", "in_try", "inner",
                                                 "in_elif", "in_except", "in_case"}));
  const FunctionDef& top = m.functions[0];
  EXPECT_EQ(top.args, (std::vector<std::string>{"c"}));  // a and b are positional-only, d keyword-only
  EXPECT_EQ(top.vararg, "args");
  EXPECT_EQ(top.kwarg, "kw");
  EXPECT_EQ(top.returns, (Returns{Kind::name, "int"}));
  EXPECT_FALSE(top.is_async);
  const FunctionDef& amethod = m.functions[3];
  EXPECT_TRUE(amethod.is_async);
  // key follows the bare star, so it is keyword-only and left out, as d is in top.
  EXPECT_EQ(amethod.args, (std::vector<std::string>{"self"}));
  EXPECT_FALSE(amethod.vararg);  // a bare star has no name
  EXPECT_FALSE(amethod.kwarg);
  EXPECT_EQ(amethod.returns, Returns{});
  EXPECT_EQ(m.functions[2].returns, (Returns{Kind::constant, "str"}));
}

TEST(PyAst, ReturnAnnotationsReadAsPythonWritesThem) {
  const std::pair<std::string, Returns> cases[] = {
      {"int", {Kind::name, "int"}},
      {"(int)", {Kind::name, "int"}},
      {"'int'", {Kind::constant, "int"}},
      {"None", {Kind::constant, "None"}},
      {"0x10", {Kind::constant, "16"}},
      {"1e3", {Kind::constant, "1000.0"}},
      {"1j", {Kind::constant, "1j"}},
      {"...", {Kind::constant, "Ellipsis"}},
      {"True", {Kind::constant, "True"}},
      {"b'x'", {Kind::constant, "b'x'"}},
      {"'a' 'b'", {Kind::constant, "ab"}},
      {"'a\\nb'", {Kind::constant, "a\nb"}},
      {"'\\ud800x'", {Kind::constant, "\xEF\xBF\xBDx"}},  // a lone surrogate reads as U+FFFD
      {"-1", {Kind::other, ""}},
      {"list[int]", {Kind::other, ""}},
      {"a.b", {Kind::other, ""}},
      {"int | None", {Kind::other, ""}},
  };
  for (const auto& [annotation, returns] : cases) {
    // The annotation is spliced in as source text, so quotes and escapes in the table are read by
    // Python's own rules: 'a\\nb' reaches it as backslash and n, and comes back as a real newline.
    const Module m = parse("def f() -> " + annotation + ": pass\n");
    ASSERT_EQ(m.functions.size(), 1u) << annotation;
    EXPECT_EQ(m.functions[0].returns, returns) << annotation;
  }
  // Without an annotation the result equals a default Returns, which differs from the Kind::other
  // that an unsupported expression such as a.b gives.
  EXPECT_EQ(parse("def f(): pass").functions.at(0).returns, Returns{});
}

TEST(PyAst, LongIntegersAreWrittenOutButLongDecimalLiteralsStayErrors) {
  // 0xfff...f with 4000 digits has 4817 decimal digits, above Python's
  // default limit for converting integers to text.
  const Module m = parse("def f() -> 0x" + std::string(4000, 'f') + ": pass");
  const std::string text = m.functions.at(0).returns.text;
  // 4000 hex digits are 16000 bits, and 16000 × 0.30103 is about 4816.5, hence 4817 decimal
  // digits. The first and last 20 digits are compared to catch a cut or misordered conversion.
  EXPECT_EQ(text.size(), 4817u);
  EXPECT_EQ(text.substr(0, 20), "30194693372392275795");
  EXPECT_EQ(text.substr(text.size() - 20), "73995516655882469375");
  // Parsing itself keeps the limit, as Python does.
  EXPECT_EQ(error_of("x = " + std::string(4400, '7')).first, "syntax:SyntaxError");
}

TEST(PyAst, IdentifiersAreNormalised) {
  const Module m = parse("def \xEF\xAC\x81(\xEF\xAC\x82): pass");  // def ﬁ(ﬂ)
  EXPECT_EQ(m.functions.at(0).name, "fi");
  EXPECT_EQ(m.functions.at(0).args, (std::vector<std::string>{"fl"}));
}

TEST(PyAst, ErrorsKeepPythonsKindAndText) {
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"x = (", {"syntax:SyntaxError", "'(' was never closed (<unknown>, line 1)"}},
      {"\n\nx = )", {"syntax:SyntaxError", "unmatched ')' (<unknown>, line 3)"}},
      {"def f():\npass",
       {"syntax:IndentationError",
        "expected an indented block after function definition on line 1 (<unknown>, line 2)"}},
      {"if x:\n\tpass\n        pass\n",
       {"syntax:TabError", "inconsistent use of tabs and spaces in indentation (<unknown>, line 3)"}},
      // Cut at the NUL this would parse; it is a finding, not a pass.
      {std::string("x = 1\ny = 2\0 +", 14),
       {"syntax:SyntaxError", "source code string cannot contain null bytes (<unknown>, line 2)"}},
      {"x = 1\ny = '\xff'",
       {"syntax:SyntaxError",
        "(unicode error) 'utf-8' codec can't decode byte 0xff in position 11: invalid start byte (<unknown>, line 2)"}},
      {"x = " + std::string(3000, '-') + "1",
       {"parser:RecursionError", "maximum recursion depth exceeded during ast construction"}},
      {std::string(6000, '-'), {"parser:MemoryError", "MemoryError"}},
      // Compile-stage errors are no parse errors.
      {"return 1\nawait x\ndef f(a, a): pass", {"none", ""}},
      {"import os\nos._exit(3)\n", {"none", ""}},  // parsed, never run
  };
  for (const auto& [source, expected] : cases) {
    // Only the first 40 characters are shown on failure, since some sources run to thousands.
    EXPECT_EQ(error_of(source), expected) << source.substr(0, 40);
  }
  EXPECT_THROW(parse("def f(:"), SyntaxError);
}

TEST(PyAst, ThreadsParseTogether) {
  std::string source;
  for (int i = 0; i < 200; ++i) source += "def f" + std::to_string(i) + "(a, *b) -> 'x':\n    return a\n";
  const Module expected = parse(source);
  ASSERT_EQ(expected.functions.size(), 200u);
  // One slot for each thread, so neither writes to the other's; they are read only after both
  // joins.
  bool same[2] = {true, true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. source
    // and expected are shared by reference and only read.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const Module m = parse(source);
        same[t] = same[t] && m.functions == expected.functions;
        try {
          // Mixing failing calls with good ones checks that an error in one thread does not spoil
          // a parse in the other.
          check_syntax("def (");
          same[t] = false;
        } catch (const SyntaxError&) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(same[0]);
  EXPECT_TRUE(same[1]);
}

// The opening fence must be exactly the tag followed by a newline, so a different case, an extra
// space or a carriage return rules it out. The block then runs to the next newline followed by
// three backticks. That newline must come after the one ending the opening line, which is why an
// immediately following fence counts as content.
TEST(PyAst, CodeBlocksAreFoundAsFencedWithTheExactTag) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a\n```python\nx = 1\n```\nb\n```python\ny\nz\n```", {"x = 1", "y\nz"}},
      {"```python\n\n```", {""}},
      {"```Python\nx\n```\n```python3\nx\n```\n``` python\nx\n```\n```python \nx\n```\n```python\r\nx\r\n```", {}},
      {"```python\nx\n  ```\ny\n```", {"x\n  ```\ny"}},           // an indented fence does not close
      {"```python\nx\n```py\n```", {"x"}},                       // a line that begins with ``` does
      {"```python\n```\ntext\n```", {"```\ntext"}},              // no line between the fences
      {"```python\n```", {}},                                      // and no later fence: no block
      {"```python\nx\n```python\ny\n```", {"x"}},                // the search resumes after the fence
      {"```bash\nrm -rf /\n```", {}},
  };
  for (const auto& [content, blocks] : cases) {
    EXPECT_EQ(extract_code_blocks(content, "python"), blocks) << content;
  }
  EXPECT_EQ(extract_code_blocks("```bash\nls\n```", "bash"), (std::vector<std::string>{"ls"}));
}

}  // namespace
}  // namespace velk::pyast
