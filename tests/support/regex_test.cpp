/*
 * Pins down how patterns compile, search, substitute and split over UTF-8 text, with results that
 * agree with Python's `re`. A Regex is built from a pattern and optional flags, and its calls
 * return Match objects, strings or lists of strings. Positions are byte offsets into the subject,
 * so a CJK character moves them by three. Most cases are literal inputs with the expected spans or
 * text beside them; the last two tests cover concurrent use and a very long subject.
 */
#include "velk/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "velk/errors.hpp"

namespace velk {
namespace {

// Expected values were taken from Python 3.11's `re` on the same inputs;
// offsets are bytes of the UTF-8 subject.
struct SearchCase {
  const char* pattern;
  RegexFlags flags;
  const char* subject;
  bool found;
  // Rows with found == false leave this and the offsets at their defaults; the loop moves on
  // before reading them.
  const char* text = "";
  std::size_t start = 0;
  std::size_t end = 0;
};

TEST(Regex, SearchFollowsPythonSemantics) {
  const std::vector<SearchCase> cases = {
      {"错(误)", {}, "这是错误的", true, "错误", 6, 12},
      {"hello", {.ignore_case = true}, "HeLLo wORLD", true, "HeLLo", 0, 5},
      {"ΣΑΣ", {.ignore_case = true}, "σας", true, "σας", 0, 6},  // final sigma folds
      {"a.b", {}, "a\nb", false},
      {"a.b", {.dot_all = true}, "a\nb", true, "a\nb", 0, 3},
      {"a.b", {}, "a\rb", true, "a\rb", 0, 3},  // only LF is a newline
      {"^two", {}, "one\ntwo", false},
      {"^two", {.multiline = true}, "one\ntwo", true, "two", 4, 7},
      {"end$", {}, "the end\n", true, "end", 4, 7},  // $ before a final newline
      {R"(\bthat\b)", {.ignore_case = true}, "That’s it", true, "That", 0, 4},
      {R"(\d+)", {}, "code 4٠٤ x", true, "4٠٤", 5, 10},  // Unicode digits
      {R"(\w+)", {}, "错误TypeError", true, "错误TypeError", 0, 15},
      {R"(\s+)", {}, "a\u3000b", true, "\u3000", 1, 4},
      {R"(a b # comment
          c)", {.verbose = true}, "xabc", true, "abc", 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The temporary Regex is gone after this statement, so the match read below must not depend on
    // it.
    auto m = Regex(c.pattern, c.flags).search(c.subject);
    // Ends the whole test on a mismatch, so the group and offset checks never dereference an
    // unexpected empty result.
    ASSERT_EQ(m.has_value(), c.found);
    if (!m) continue;
    EXPECT_EQ(m->group(), c.text);
    EXPECT_EQ(m->start(), c.start);
    EXPECT_EQ(m->end(), c.end);
  }
}

TEST(Regex, MatchAndFullmatchAreAnchored) {
  Regex ab("a|ab");
  // Alternatives are tried left to right, so "a" wins although "ab" would be longer.
  EXPECT_EQ(ab.match("ab")->group(), "a");
  EXPECT_EQ(ab.fullmatch("ab")->group(), "ab");  // backtracks into the alternative
  EXPECT_FALSE(Regex("b").match("ab"));
  // The second argument is the byte offset where the match must begin; from 0 the same pattern
  // fails.
  EXPECT_EQ(Regex("b").match("ab", 1)->group(), "b");
  EXPECT_FALSE(Regex(R"(\w+)").fullmatch("abc "));
  EXPECT_FALSE(Regex("^a").search("ba", 1));  // ^ is the subject's start, not pos
  EXPECT_FALSE(Regex("a").search("a", 2));    // pos past the end
}

TEST(Regex, GroupsByNumberAndName) {
  Regex r(R"((?P<key>\w+)=(?P<val>\w*)(;)?)");
  auto m = r.search("x 名字=值 y");
  ASSERT_TRUE(m);
  EXPECT_EQ(r.groups(), 3u);
  EXPECT_EQ(m->groups(), 3u);
  EXPECT_EQ(m->group("key"), "名字");
  EXPECT_EQ(m->group(2), "值");
  // Bytes: "x " takes 0-2, the two-character key 2-8, "=" is 8, and the three-byte value spans
  // 9-12.
  EXPECT_EQ(m->start("val"), 9u);
  EXPECT_EQ(m->end("val"), 12u);
  // A group that did not take part differs from one that matched "".
  EXPECT_FALSE(m->has_group(3));
  EXPECT_EQ(m->group(3), "");
  EXPECT_EQ(m->group_opt(3), std::nullopt);
  EXPECT_EQ(m->start(3), std::string::npos);
  auto empty = r.search("k=");
  EXPECT_EQ(empty->group_opt("val"), std::optional<std::string>(""));
  // A bad number and an unknown name fail with different exception types; group 3 above exists and
  // merely took no part.
  EXPECT_THROW(m->group(4), std::out_of_range);
  EXPECT_THROW(m->group("nope"), KeyError);
}

TEST(Regex, MatchOutlivesRegexAndSubject) {
  std::optional<Match> m;
  {
    std::string subject = "id=42";
    m = Regex(R"(id=(?P<n>\d+))").search(subject);
  }
  EXPECT_EQ(m->group("n"), "42");
}

TEST(Regex, EmptyMatchesAdvanceByCodePoint) {
  auto spans = [](const Regex& r, std::string_view s) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& m : r.finditer(s)) out.emplace_back(m.start(), m.end());
    return out;
  };
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  // After the empty match at 1 the scan jumps the three bytes of the CJK character to 4. There "x"
  // matches as 4-5, and an empty match at the end, 5, still counts.
  EXPECT_EQ(spans(Regex("x*"), "a中x"), (Spans{{0, 0}, {1, 1}, {4, 5}, {5, 5}}));
  EXPECT_EQ(spans(Regex(""), "中文"), (Spans{{0, 0}, {3, 3}, {6, 6}}));
  // An empty match at 0 does not use up that position: a non-empty match may still start there,
  // hence "a" as the second item.
  EXPECT_EQ(Regex("|a").findall("a"), (std::vector<std::string>{"", "a", ""}));
  // The double dash comes from "x" itself, replaced at 2-3, and then the empty match at 3 before
  // "d".
  EXPECT_EQ(Regex("x*").sub("-", "abxd"), "-a-b--d-");
  EXPECT_EQ(Regex("").sub("-", "中文"), "-中-文-");
  EXPECT_EQ(Regex("(?=x)").sub("-", "axbx"), "a-xb-x");
}

TEST(Regex, FindallFollowsGroupCount) {
  EXPECT_EQ(Regex(R"(\d+)").findall("a1 b22 c"), (std::vector<std::string>{"1", "22"}));
  EXPECT_EQ(Regex(R"((\w)=)").findall("a= b="), (std::vector<std::string>{"a", "b"}));
  // With two or more groups a flat list cannot hold the result, so findall refuses and
  // findall_groups gives one row per match.
  EXPECT_THROW(Regex(R"((\w)(\d)?)").findall("a1"), ValueError);
  EXPECT_EQ(Regex(R"((\w)(\d)?)").findall_groups("a1 b"),
            (std::vector<std::vector<std::string>>{{"a", "1"}, {"b", ""}}));
  // Without groups, a row holds the whole match.
  EXPECT_EQ(Regex(R"(\d)").findall_groups("1 2"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
}

TEST(Regex, SubTemplateSyntax) {
  Regex r(R"((?P<w>\w+)@(\w+))");
  // `\\` gives one backslash, while `\&` is no known escape and stays as two characters. `\101` is
  // octal for "A" and `\0` is a NUL. The expected string is joined from pieces because a C string
  // literal converted to std::string would stop at the NUL.
  EXPECT_EQ(r.sub(R"(\2 at \g<w>,\g<1>\n\\\&\101\0\1x)", "joe@host! 张@三"),
            std::string("host at joe,joe\n\\\\&A") + '\0' + "joex! 三 at 张,张\n\\\\&A" + '\0' +
                "张x");
  // A group that did not take part is replaced by "".
  EXPECT_EQ(Regex("(a)|b").sub(R"([\1])", "ab"), "[a][]");
  EXPECT_EQ(Regex(R"(\d)").sub("#", "a1b22c333", 3), "a#b##c333");
  EXPECT_EQ(Regex("x").sub(R"(\g<0>\g<0>)", "axb"), "axxb");
}

TEST(Regex, BadTemplatesThrowEvenWithoutMatch) {
  // Two groups exist, so \3 and \g<9> point past them. The others are an unknown name, two
  // malformed \g forms, an unknown letter escape, a trailing backslash, and octal 400, which is
  // 256 and does not fit a byte.
  Regex r("(a)(?P<n>b)");
  for (const char* bad : {R"(\3)", R"(\g<9>)", R"(\g<zz>)", R"(\g<1)", R"(\g1)", R"(\q)",
                          "x\\", R"(\400)"}) {
    SCOPED_TRACE(bad);
    // The subject has no "ab", so the template has to be checked before or apart from any
    // replacement.
    EXPECT_THROW(r.sub(bad, "no match here"), ValueError);
  }
}

TEST(Regex, SubWithCallback) {
  Regex r(R"(\d+)");
  int calls = 0;
  auto out = r.sub(
      [&](const Match& m) {
        ++calls;
        return std::to_string(std::stoi(m.group()) * 2);
      },
      "a1 b20 c300", 2);
  // The limit of 2 stops the callback as well: 1 and 20 are doubled, 300 is copied unchanged.
  EXPECT_EQ(out, "a2 b40 c300");
  EXPECT_EQ(calls, 2);
}

TEST(Regex, SplitKeepsGroupsAndHonoursMaxsplit) {
  using V = std::vector<std::string>;
  // The captured comma is kept between the pieces; where ";" matched, the group took no part and
  // leaves "".
  EXPECT_EQ(Regex(R"(\s*(,)\s*|;)").split("a , b;c,中"), (V{"a", ",", "b", "", "c", ",", "中"}));
  EXPECT_EQ(Regex(",").split("a,b,c,d", 2), (V{"a", "b", "c,d"}));
  // Empty matches split too: at 0, at 2 right after the "x", at 3 and at the end, 4.
  EXPECT_EQ(Regex("x*").split("axbc"), (V{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(Regex(",").split(""), (V{""}));
}

TEST(Regex, InvalidPatternThrowsValueErrorWithReason) {
  for (const char* bad : {"(abc", "a{2,1}", "[z-a]", R"(\u4e00)", "(?P<n>a)(?P<n>b)"}) {
    SCOPED_TRACE(bad);
    try {
      Regex r(bad);
      ADD_FAILURE() << "compiled";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
  }
}

TEST(Regex, RejectsInvalidUtf8AndSplitCodePoints) {
  Regex r("a");
  // The literal is in two parts because "a" is a hex digit and would otherwise join the \xff
  // escape.
  EXPECT_THROW(r.search("\xff" "a"), ValueError);
  EXPECT_THROW(r.search("中a", 1), ValueError);  // inside a code point
  // The call itself must throw; nothing here iterates the result.
  EXPECT_THROW(r.finditer("a\xc3"), ValueError);
}

TEST(Regex, ConstRegexIsSharedAcrossThreads) {
  const Regex r(R"((\w+)@(\w+))", {.ignore_case = true});
  const std::string subject = "joe@host 张@三 ann@example";
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves; each thread writes its own slot and the
  // counts are read after the joins.
  std::vector<std::size_t> found(4);
  for (std::size_t t = 0; t < found.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) found[t] += r.finditer(subject).size();
    });
  }
  for (auto& th : threads) th.join();
  // Three matches in the subject times 500 rounds.
  for (std::size_t n : found) EXPECT_EQ(n, 1500u);
}

TEST(Regex, DeepMatchDoesNotFail) {
  // Backtracking state deep enough to overflow the JIT's default stack.
  std::string subject(200000, 'a');
  // There is no "c", so the first alternative consumes the run and has to give it all back before
  // the second one can match to the end.
  auto m = Regex("(a|b)*c|(?:a|b)*").search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), subject.size());
}

}  // namespace
}  // namespace velk
