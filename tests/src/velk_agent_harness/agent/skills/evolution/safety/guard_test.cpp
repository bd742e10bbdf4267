/*
 * Tests the guard that compares an evolved skill text with its original and returns a verdict with
 * a reason. The checks run in a fixed order, the absolute size cap, then the growth ratio, then
 * the function signatures, and the first failure supplies the reason. An original that parses as
 * Python is compared as one module; a Markdown document is compared through its python blocks.
 * Many tests raise the growth limit to 10, since short snippets would otherwise fail on length
 * before their signatures are looked at.
 */
#include "velk_agent_harness/agent/skills/evolution/safety/guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "velk/pyast.hpp"

namespace velk_agent_harness::agent::skills::evolution::safety {
namespace {

// Takes a string as its unit because the std::string fill constructor repeats a single byte and
// cannot build runs of a multi-byte character.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

GuardResult pass(std::string reason) { return {true, std::move(reason)}; }
GuardResult fail(std::string reason) { return {false, std::move(reason)}; }

// --- length -------------------------------------------------------------------

TEST(EvolutionGuardLength, CapCountsCharactersOfTheEvolvedTextOnly) {
  const EvolutionGuard guard;
  // Exactly 65536 characters is still allowed. An empty original gives no ratio to compute, so the
  // cap is the only length rule left and the reason says so.
  EXPECT_EQ(guard._check_length("", std::string(65536, 'x')), pass("Original is empty, within absolute limit"));
  EXPECT_EQ(guard._check_length(repeat("\xC3\xA9", 65536), repeat("\xC3\xA9", 65536)),  // 131072 bytes
            pass("Length check passed"));
  const GuardResult over = fail("Content exceeds absolute size limit: 65537 chars > 65536");
  EXPECT_EQ(guard._check_length("", std::string(65537, 'x')), over);
  // The text shrank compared with its original and is refused all the same, because the cap does
  // not depend on the ratio.
  EXPECT_EQ(guard._check_length(std::string(100000, 'x'), std::string(65537, 'x')), over);
  // The cap comes first: an unparsable text over it is reported for its size only.
  EXPECT_EQ(guard.validate("", "def (" + std::string(65537, 'x')),
            fail("Content exceeds absolute size limit: 65542 chars > 65536"));
}

TEST(EvolutionGuardLength, GrowthIsBoundByTheRatio) {
  struct Case {
    double limit;
    std::size_t original;
    std::size_t evolved;
    GuardResult result;
  };
  // The exact ratio is compared and the limit itself is allowed: 120 / 100 passes, 121 / 100
  // fails. Rounding to one decimal happens for the message only, which is why 1.21 reads as "1.2x
  // > 1.2x". The limit is printed unrounded, as 1e-05 shows, and with a limit below 1 even a
  // shorter text can fail.
  const Case cases[] = {
      {1.2, 100, 120, pass("Length check passed")},
      {1.2, 100, 121, fail("Code length exceeded limit: 1.2x > 1.2x")},
      {1.2, 100, 150, fail("Code length exceeded limit: 1.5x > 1.2x")},
      {1.2, 100, 3, pass("Length check passed")},
      {1.2, 1, 1, pass("Length check passed")},
      {1.2, 1, 2, fail("Code length exceeded limit: 2.0x > 1.2x")},
      {1.2, 4, 5, fail("Code length exceeded limit: 1.2x > 1.2x")},  // 1.25: ties go to even
      {1.2, 20, 27, fail("Code length exceeded limit: 1.4x > 1.2x")},  // 1.35 lies above its decimal
      {2.0, 10, 25, fail("Code length exceeded limit: 2.5x > 2.0x")},
      {1e-05, 10, 1, fail("Code length exceeded limit: 0.1x > 1e-05x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.original) + " -> " + std::to_string(c.evolved));
    EXPECT_EQ(EvolutionGuard(c.limit)._check_length(std::string(c.original, 'a'), std::string(c.evolved, 'b')),
              c.result);
  }
  // A line break alone is not empty.
  EXPECT_EQ(EvolutionGuard()._check_length("\n", "ab"), fail("Code length exceeded limit: 2.0x > 1.2x"));
  EXPECT_EQ(EvolutionGuard().max_growth_ratio, 1.2);
}

// --- signatures, whole module -----------------------------------------------------

TEST(EvolutionGuardSignatures, ChangesThatKeepEverySignaturePass) {
  // Covers a plain function, a method and a nested function, so the variants below exercise
  // definitions at each of these depths.
  const std::string original = R"(def f(a, b=1, *args, k=0, **kw) -> int:
    return a

class C:
    def m(self, x: int) -> 'Foo':
        return x

def g(p) -> list[int]:
    def helper(): pass
)";
  // The record of a function holds its ordinary parameters, the starred ones and the return
  // annotation. Defaults, parameter annotations, decorators, async, and keyword-only or
  // positional-only parameters are therefore free to change. A quoted 'Foo' equals a bare Foo, and
  // subscripted annotations such as list[int] and tuple[int] are not told apart.
  const std::string variants[] = {
      // a new function, a changed body, other defaults and annotations, a decorator
      R"(def f(a, b=2, *args, k=0, **kw) -> int:
    return a + 1

class C:
    @staticmethod
    def m(self, x: str = 'y') -> Foo:
        return None

def g(p) -> dict[str, str]:
    def helper(): pass

def added(q): pass
)",
      // keyword-only and positional-only parameters added; ordinary turned asynchronous
      R"(async def f(a, b, *args, extra, k=0, **kw) -> int: pass
class C:
    def m(pre, /, self, x, *, flag=False) -> "Foo": pass
def g(p) -> tuple[int]:
    async def helper(): pass
)",
  };
  const EvolutionGuard guard(10.0);
  for (const std::string& evolved : variants) {
    EXPECT_EQ(guard.validate(original, evolved), pass("All guard checks passed")) << evolved;
  }
  // Without functions in the original, anything that parses passes.
  EXPECT_EQ(guard._check_ast_signatures("x = 1\n", "import os\ny = 2\n"), pass("AST signature check passed"));
  // An empty original has no signatures to keep, so new functions are welcome.
  EXPECT_EQ(guard.validate("", "def new(): pass"), pass("All guard checks passed"));
}

TEST(EvolutionGuardSignatures, ChangedSignaturesAreReportedWithBothRecords) {
  struct Case {
    std::string original;
    std::string evolved;
    std::string reason;
  };
  // Order, number and names of the parameters all count, including the name behind a star. Making
  // b keyword-only takes it out of the record, so it reads as a lost parameter. A return
  // annotation of None is recorded as the text 'None', unlike a missing one. The records are
  // printed as Python would print them, so a text holding an apostrophe is put in double quotes.
  const Case cases[] = {
      {"def f(a, b): pass", "def f(a, *, b): pass",
       "Function 'f' signature changed from {'args': ['a', 'b'], 'returns': None} to {'args': ['a'], 'returns': None}"},
      {"def f(a, b): pass", "def f(b, a): pass",
       "Function 'f' signature changed from {'args': ['a', 'b'], 'returns': None} to {'args': ['b', 'a'], 'returns': None}"},
      {"def f(a): pass", "def f(a, c): pass",
       "Function 'f' signature changed from {'args': ['a'], 'returns': None} to {'args': ['a', 'c'], 'returns': None}"},
      {"def f(self, x, *args) -> int: pass", "def f(self, x, *rest) -> int: pass",
       "Function 'f' signature changed from {'args': ['self', 'x', '*args'], 'returns': 'int'} to "
       "{'args': ['self', 'x', '*rest'], 'returns': 'int'}"},
      {"def f(a): pass", "def f(a, **kw): pass",
       "Function 'f' signature changed from {'args': ['a'], 'returns': None} to {'args': ['a', '**kw'], 'returns': None}"},
      {"def f() -> None: pass", "def f(): pass",
       "Function 'f' signature changed from {'args': [], 'returns': 'None'} to {'args': [], 'returns': None}"},
      {"def f() -> int: pass", "def f() -> a.b: pass",
       "Function 'f' signature changed from {'args': [], 'returns': 'int'} to {'args': [], 'returns': 'complex_type'}"},
      {"def f() -> \"it's\": pass", "def f() -> 'x\\n': pass",
       "Function 'f' signature changed from {'args': [], 'returns': \"it's\"} to {'args': [], 'returns': 'x\\n'}"},
      {"def f(): pass\ndef g(): pass", "def g(): pass", "Function 'f' was removed"},
      {"def f(): pass", "def F(): pass", "Function 'f' was removed"},
  };
  // At the default limit some cases would stop at the length check: "def f(a): pass" to "def f(a,
  // c): pass" is 17 / 14, about 1.21.
  const EvolutionGuard guard(10.0);
  for (const Case& c : cases) {
    EXPECT_EQ(guard.validate(c.original, c.evolved), fail(c.reason)) << c.evolved;
  }
}

TEST(EvolutionGuardSignatures, TheFirstNameReachedIsTheOneReported) {
  const EvolutionGuard guard(10.0);
  // b is reached before a (a is nested one level deeper); both are gone.
  const std::string original = "class K:\n    def a(self): pass\ndef b(): pass\ndef c(): pass\n";
  // Reports follow the order in which functions are reached, level by level, not their order in
  // the text, where a comes first.
  EXPECT_EQ(guard.validate(original, "def c(): pass\n"), fail("Function 'b' was removed"));
  // A method shadows a top-level function of the same name: deleting the
  // top-level one is no removal.
  EXPECT_EQ(guard.validate("def f(x): pass\nclass K:\n    def f(self): pass\n", "class K:\n    def f(self): pass\n"),
            pass("All guard checks passed"));
}

TEST(EvolutionGuardSignatures, MapKeepsFirstReachOrderAndTheLastRecord) {
  const SignatureMap map = EvolutionGuard::_extract_function_signatures(
      velk::pyast::parse("def b(x): pass\ndef a(): pass\nclass C:\n    def b(self, *r, **k) -> 'T': pass\n"));
  // Three definitions give two entries, because both functions named b share one. The entry keeps
  // the place of the first b but holds the record of the method, which was reached later. ASSERT
  // protects the indexing below.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.entries()[0].first, "b");
  EXPECT_EQ(map.entries()[0].second, (FunctionSignature{{"self", "*r", "**k"}, "T"}));
  EXPECT_EQ(map.entries()[1].first, "a");
  EXPECT_EQ(map.entries()[1].second, (FunctionSignature{{}, std::nullopt}));
  EXPECT_EQ(map.find("zz"), nullptr);
}

TEST(EvolutionGuardSignatures, SyntaxErrorsOfTheEvolvedTextAreFindings) {
  const EvolutionGuard guard(10.0);
  // A syntax error becomes a failed result with the parser's message in the reason; it is not
  // thrown.
  EXPECT_EQ(guard.validate("def f(): pass", "def f(:\n"), fail("Evolved code has syntax error: invalid syntax (<unknown>, line 1)"));
  EXPECT_EQ(guard.validate("def f(): pass", "def f():\nreturn 1"),
            fail("Evolved code has syntax error: expected an indented block after function definition on line 1 "
                 "(<unknown>, line 2)"));
  // Growth is checked first: a text that grew too much is not parsed.
  EXPECT_EQ(EvolutionGuard().validate("def f(): pass", "def g(): pass\n" + std::string(40, '#')),
            fail("Code length exceeded limit: 4.2x > 1.2x"));
  // An original made of comments is a module; the whole-text rule holds.
  EXPECT_EQ(guard.validate("# Title\n# notes\n", "# Title\n\nSome prose.\n"),
            fail("Evolved code has syntax error: invalid syntax (<unknown>, line 3)"));
}

TEST(EvolutionGuardSignatures, ParserFailuresOtherThanSyntaxReachTheCaller) {
  // Input nested too deeply for the parser raises ParserError. It is not turned into a verdict,
  // whether it comes from the evolved text, as here, or from the original, as below, so callers
  // must be ready for the exception.
  EXPECT_THROW(EvolutionGuard().validate("", "x = " + std::string(3000, '-') + "1"), velk::pyast::ParserError);
  EXPECT_THROW(EvolutionGuard().validate(std::string(6000, '-'), "x = 1"), velk::pyast::ParserError);
}

// --- signatures, Markdown skills --------------------------------------------------

const std::string kSkill = R"(# PDF tools

Run the helper before anything else.

```python
def extract(path, *, pages=None) -> str:
    return ""
```

Then, for tables:

```python
class Table:
    def rows(self, sheet) -> list:
        return []
```

```bash
pdftotext in.pdf
```
)";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Changes the first occurrence only. If the searched text is absent, find returns npos and
  // replace throws std::out_of_range, so a mistyped case fails loudly instead of comparing the
  // skill with itself.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(EvolutionGuardBlocks, DocumentsAreCheckedBlockByBlock) {
  // The default limit of 1.2 is enough here, since these edits are small next to the length of
  // kSkill.
  const EvolutionGuard guard;
  EXPECT_EQ(guard.validate(kSkill, replaced(kSkill, "Run the helper", "Always run the helper")),
            pass("All guard checks passed"));
  EXPECT_EQ(guard.validate(kSkill, replaced(kSkill, "def rows(self, sheet)", "def rows(self, sheet, limit)")),
            fail("Function 'rows' signature changed from {'args': ['self', 'sheet'], 'returns': 'list'} to "
                 "{'args': ['self', 'sheet', 'limit'], 'returns': 'list'}"));
  EXPECT_EQ(guard.validate(kSkill, replaced(kSkill, "def extract(path", "def extract_text(path")),
            fail("Function 'extract' was removed"));
  // A function moved to another block is still there.
  const std::string moved = replaced(replaced(kSkill, "def extract(path, *, pages=None) -> str:\n    return \"\"\n", "x = 1\n"),
                                     "class Table:", "def extract(path) -> str: pass\nclass Table:");
  // Signatures are gathered over all python blocks before they are compared, so the block a
  // function sits in does not matter. The moved extract also loses pages, which is keyword-only
  // and therefore not part of the record.
  EXPECT_EQ(guard.validate(kSkill, moved), pass("All guard checks passed"));
}

TEST(EvolutionGuardBlocks, BlocksThatDoNotParseAreNamedByNumber) {
  const EvolutionGuard guard;
  EXPECT_EQ(guard.validate(kSkill, replaced(kSkill, "def rows(self, sheet) -> list:", "def rows(self, sheet) -> list")),
            fail("Evolved code has syntax error: block 2: expected ':' (<unknown>, line 2)"));
  // An original block that does not parse is reported as the original's,
  // whatever the evolved text holds.
  const std::string broken = replaced(kSkill, "def extract(path", "def extract(path(");
  // The evolved text is the intact skill, yet the result is a failure, because a broken original
  // leaves nothing to compare it with.
  EXPECT_EQ(guard.validate(broken, kSkill), fail("Original code has syntax error: block 1: invalid syntax (<unknown>, line 1)"));
}

TEST(EvolutionGuardBlocks, AnOriginalWithoutModuleOrBlocksFailsWithItsOwnError) {
  // Nothing of such an original can be checked, so no rewrite of it passes,
  // whatever the evolved text is; the original's parser text is the reason.
  const EvolutionGuard guard(10.0);
  EXPECT_EQ(guard.validate("def f(a:", "x = 1"),
            fail("Original code has syntax error: '(' was never closed (<unknown>, line 1)"));
  // Both texts are unparsable here, and the reason names the original, which shows that it is
  // examined first.
  EXPECT_EQ(guard.validate("def broken(:\n", "not python at all"),
            fail("Original code has syntax error: invalid syntax (<unknown>, line 1)"));
  EXPECT_EQ(guard.validate("Just prose, no code.", "Other prose."),
            fail("Original code has syntax error: invalid syntax (<unknown>, line 1)"));
  // The evolved text has a python block of its own, but that does not help when the original has
  // neither a module nor a block.
  EXPECT_EQ(guard.validate("Just prose.", "Prose.\n```python\ndef f(:\n```\n"),
            fail("Original code has syntax error: invalid syntax (<unknown>, line 1)"));
  // Blocks under another tag, or with carriage returns, are not read.
  EXPECT_EQ(guard.validate("Prose.\n```py\ndef f(): pass\n```\n", "Prose."),
            fail("Original code has syntax error: invalid syntax (<unknown>, line 1)"));
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::safety
