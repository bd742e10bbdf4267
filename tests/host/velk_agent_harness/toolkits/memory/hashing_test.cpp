#include "velk_agent_harness/toolkits/memory/hashing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::toolkits::memory;

TEST(ContentHashing, LevelsComeFromTheirNumbers) {
  EXPECT_EQ(normalization_level_from_int(0), NormalizationLevel::EXACT);
  EXPECT_EQ(normalization_level_from_int(1), NormalizationLevel::CASE_AND_SPACE);
  EXPECT_EQ(normalization_level_from_int(2), NormalizationLevel::ALL_VARIANTS);
  for (long long bad : {-1LL, 3LL, 99LL}) {
    try {
      normalization_level_from_int(bad);
      ADD_FAILURE() << bad;
    } catch (const velk::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(bad) + " is not a valid NormalizationLevel");
    }
  }
  EXPECT_THROW(compute_normalized_hash("x", static_cast<NormalizationLevel>(7)), velk::ValueError);
}

TEST(ContentHashing, EachLevelFoldsItsVariants) {
  struct Case {
    std::string a, b;
    bool same_at[3];  // EXACT, CASE_AND_SPACE, ALL_VARIANTS
  };
  const std::vector<Case> cases = {
      {"User likes tea", "User likes tea", {true, true, true}},
      {"User likes tea", "user  LIKES\ttea ", {false, true, true}},
      {"User likes tea.", "user likes tea", {false, false, true}},
      {"Café au lait", "cafe au lait", {false, false, true}},
      {"ＡＢＣ １２３", "abc 123", {false, false, true}},  // full-width forms
      {"zero\u200bwidth", "zerowidth", {false, false, true}},
      {"uses C++", "uses C", {false, false, false}},  // symbols stay
      {"likes tea", "likes coffee", {false, false, false}},
  };
  for (const Case& c : cases) {
    for (int level = 0; level < 3; ++level) {
      const auto l = normalization_level_from_int(level);
      EXPECT_EQ(compute_normalized_hash(c.a, l) == compute_normalized_hash(c.b, l), c.same_at[level])
          << "'" << c.a << "' vs '" << c.b << "' at level " << level;
    }
  }
  EXPECT_EQ(normalize_content("  Hello,   World!  ", NormalizationLevel::ALL_VARIANTS), "hello world");
  EXPECT_EQ(compute_normalized_hash("abc", NormalizationLevel::EXACT),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The default level drops a new fact whose normal form it has seen: texts
// that say different things must keep different forms, and only variants
// that never change what a text says may fold.
TEST(ContentHashing, AllVariantsKeepsApartWhatSaysSomethingElse) {
  const auto level = NormalizationLevel::ALL_VARIANTS;
  const std::vector<std::pair<std::string, std::string>> apart = {
      {"Request timeout is 3.5 seconds", "Request timeout is 35 seconds"},
      {"Freezer runs at -18 degrees", "Freezer runs at 18 degrees"},
      {"Office is in UTC-5", "Office is in UTC5"},
      {"Writes C#", "Writes C"},
      {"Discount is 50%", "Discount is 50"},
      {"Knows TCP/IP", "Knows TCPIP"},
      {"Runs version 1.2.3", "Runs version 123"},
      {"Budget is 1,000 euros", "Budget is 1000 euros"},
      {"Meeting at 10:30", "Meeting at 1030"},
      {"Minus \u22125 degrees", "Minus 5 degrees"},
      {"\u0915\u093e\u092e", "\u0915\u092e"},                              // काम / कम: a vowel sign
      {"\u304c\u3063\u3053\u3046", "\u304b\u3063\u3053\u3046"},        // がっこう / かっこう: a voicing mark
      {"5 - 3", "5 3"},
      // Compatibility forms that carry a value, and marks that belong to a number.
      {"The grant is 10\u2076 EUR", "The grant is 106 EUR"},   // a superscript
      {"Dose is 10\u207b\u00b3 g", "Dose is 10-3 g"},
      {"Takes 1\u00bd hours", "Takes 11/2 hours"},             // a fraction
      {"Area is x\u00b2", "Area is x2"},
      {"Drinks H\u2082O", "Drinks H2O"},                        // a subscript
      {"Ann's monitor is 27\"", "Ann's monitor is 27"},         // inches
      {"Ann's monitor is 27\u201d", "Ann's monitor is 27"},     // the same, as a typed quote turns it
      {"Ann's monitor is 27\"", "Ann's monitor is \"27\""},
      {"Q3 result: (4200)", "Q3 result: 4200"},                 // an accounting loss
      {"Q3 result: ($4,200).", "Q3 result: $4,200."},
      {"Q3 result: (4200 EUR)", "Q3 result: 4200 EUR"},
      {"Monitor is 27\u2033", "Monitor is 27"},                // a double prime is a unit
      {"He said \"hi\"; the monitor is 27\"", "He said \"hi\"; the monitor is 27"},  // that quotation is closed
      {"Weighs 5 \u338f", "Weighs 5 kg"},                      // a squared form
      {"Use \u2039b\u203a", "Use <b>"},                        // quotation marks are not a tag's brackets
      {"users' files", "users files"},                        // a possessive
  };
  for (const auto& [a, b] : apart) {
    EXPECT_NE(normalize_content(a, level), normalize_content(b, level)) << a << " / " << b;
  }
  const std::vector<std::pair<std::string, std::string>> alike = {
      {"tea.", "tea"},
      {"Caf\u00e9", "cafe"},
      {"Cafe\u0301", "cafe"},
      {"\uff34\uff45\uff41 \uff13\uff10\uff05", "tea 30%"},  // full-width letters, digits and sign
      {"User likes  TEA!", "user likes tea"},
      {"He said \"tea\", then (coffee).", "he said tea then coffee"},
      {"\u00bfTea?", "tea"},
      {"Timeout is 3.5 seconds.", "timeout is 3.5 seconds"},
      {"'tea'", "tea"},
      {"\u201cNi\u00f1o\u201d", "nino"},
      {"\u5b66\u6821\u306b\u884c\u304d\u307e\u3059\u3002", "\u5b66\u6821\u306b\u884c\u304d\u307e\u3059"},
      {"\u0928\u092e\u0938\u094d\u0924\u0947\u0964", "\u0928\u092e\u0938\u094d\u0924\u0947"},
      {"\ufb01le", "file"},  // a ligature
      {"\U0001d413\U0001d41e\U0001d41a \U0001d7d1", "tea 3"},    // mathematical bold letters and digit
      {"\u210eour", "hour"},                                  // a letter-like form
      {"100\u2103", "100\u00b0C"},                              // letter-like symbols
      {"\u2116 5", "No 5"},
      {"\u216b", "XII"},                                        // a Roman numeral
      {"wait\u2026what", "wait...what"},                      // punctuation written as one character
      {"wait\u2025what", "wait..what"},
      {"what\u2047\u203cno\u2048\u2049", "what?\?!!no?!!?"},
      {"Velk\u2122", "VelkTM"},                                // the last of the letter-like symbols
      {"\ufefb", "\u0644\u0627"},                             // Arabic positional forms
      {"\ufe8d", "\u0627"},
      {"\uff76\uff9e", "\u30ac"},                              // half-width katakana
      {"Freezer runs at \u221218", "freezer runs at -18"},      // minus sign
      {"Range is 10\u201320", "range is 10-20"},              // en dash
      {"I don\u2019t", "i don't"},                            // apostrophe
      // Quotation marks and brackets that wrap a number, a sentence or a word.
      {"He said \"27\"", "he said 27"},
      {"tea\"", "tea"},                                        // a closing mark that closes nothing
      {"\u300c100\u300d", "100"},                              // corner brackets quote
      {"\u300e100\u300f", "100"},
      {"\u201eTee\u201c", "tee"},                              // as German quotes
      {"\u201e4200\u201c", "4200"},
      {"\u201e4200\u201d", "4200"},                              // as Polish quotes
      {"\ufe41100\ufe42", "100"},                              // vertical corner brackets
      // Every pair of quotation marks, in either orientation, around a word.
      {"\u201aok\u2018", "ok"},                                // German single quotes
      {"\u201bok\u2019", "ok"},
      {"\u2039ok\u203a", "ok"},                                // single guillemets
      {"\u203aok\u2039", "ok"},
      {"\u00bbok\u00ab", "ok"},                                // guillemets in the Danish order
      {"\u201dok\u201d", "ok"},                                // as Swedish quotes
      {"\u201cok\u201c", "ok"},
      {"\u2e42ok\u201c", "ok"},
      {"\u300dok\u300c", "ok"},
      {"\u00bbDer Monitor ist 27\u00bb", "der monitor ist 27"},  // a mark that closes a quotation
      {"\u201aAnn's\u2018", "ann's"},
      {"\u201aTea for users'\u2018", "tea for users'"},
      {"He said \u201dyes\u201d, then \u201d27\u201d", "he said yes then 27"},
      {"He said \"it is 27\".", "he said it is 27"},
      {"\u201cMy monitor is 27\".\u201d", "my monitor is 27\""},
      {"Ann's monitor is 27\".", "ann's monitor is 27\""},
      {"Q3 result: (4200).", "q3 result: (4200)"},
      {"(See \"Q3\", (4200))", "see q3 (4200)"},
  };
  for (const auto& [a, b] : alike) {
    EXPECT_EQ(normalize_content(a, level), normalize_content(b, level)) << a << " / " << b;
    EXPECT_EQ(compute_normalized_hash(a, level), compute_normalized_hash(b, level)) << a << " / " << b;
  }
  EXPECT_EQ(normalize_content(" \u300c\u306f\u3044\u300d ", level), "\u306f\u3044");
  EXPECT_EQ(normalize_content("users' files", level), "users' files");  // a possessive stays
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Seconds the default level takes over `text`; its normal form to `normal_form`.
double timed(const std::string& text, std::string* normal_form = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  std::string form = normalize_content(text, NormalizationLevel::ALL_VARIANTS);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (normal_form != nullptr) *normal_form = std::move(form);
  return seconds;
}

// An opener left open stays open for the rest of the text, so a closer that
// matches none of them must not look through them all: 80,000 "(" and then
// 80,000 words that end in a quotation mark closing nothing took seconds, and
// a model reply carrying such a memory held the event loop. A text with
// openers piled up costs about what the same words with nothing left open
// cost (the best of a few runs, so that a pause of the machine does not count).
TEST(ContentHashing, OpenersLeftOpenDoNotSlowTheWordsAfterThem) {
  constexpr int kWords = 80'000;
  const std::string words_alone = "a" + repeated(" a", kWords - 1);
  struct Case {
    std::string piled, unpiled;  // the same words after openers left open, and after letters
  };
  const std::vector<Case> cases = {
      {repeated("(", kWords) + repeated(" a\"", kWords), repeated("b", kWords) + repeated(" a\"", kWords)},
      {repeated("\u201c", kWords) + repeated(" a)", kWords), repeated("\u3042", kWords) + repeated(" a)", kWords)},
  };
  for (const Case& c : cases) {
    std::string form;
    double piled = timed(c.piled, &form);
    EXPECT_TRUE(form == words_alone) << c.piled.substr(0, 3) << " gives " << form.substr(0, 24) << "...";
    const double unpiled = std::min(timed(c.unpiled), timed(c.unpiled));
    for (int retry = 0; retry < 2 && piled > 10 * unpiled; ++retry) piled = std::min(piled, timed(c.piled));
    EXPECT_LT(piled, 10 * unpiled) << c.piled.substr(0, 3) << ": " << piled << " s against " << unpiled << " s";
  }
}

// Combining marks are put in canonical order before they are folded. Done
// by swapping neighbours, a run of marks out of order costs the square of
// its length: a 40 KB memory of alternating accents took a second to hash,
// 400 KB over a minute, all that time holding the event loop. A text of
// long mark runs costs about what a plain text of its length costs (the best
// of a few runs, so that a pause of the machine does not count), and keeps
// its meaning: the accents go from a Latin letter, the marks of another
// script stay, in canonical order.
TEST(ContentHashing, LongRunsOfMarksHashInTimeProportionalToTheirLength) {
  constexpr int kMarks = 10'000;
  struct Case {
    std::string text, normal_form;
  };
  const std::vector<Case> cases = {
      {"a" + repeated("\u0301\u0316", kMarks), "a"},
      {"\u4e00" + repeated("\u0301", kMarks) + repeated("\u0316", kMarks),
       "\u4e00" + repeated("\u0316", kMarks) + repeated("\u0301", kMarks)},
      {"\u0915" + repeated("\u0301\u093c", kMarks), "\u0915" + repeated("\u093c", kMarks) + repeated("\u0301", kMarks)},
  };
  for (const Case& c : cases) {
    std::string form;
    double marked = timed(c.text, &form);
    EXPECT_TRUE(form == c.normal_form) << c.text.substr(0, 8) << " gives " << form.substr(0, 24) << "...";
    const std::string plain = repeated("abcd ", static_cast<int>(c.text.size() / 5));
    const double unmarked = std::min(timed(plain), timed(plain));
    for (int retry = 0; retry < 2 && marked > 10 * unmarked; ++retry) marked = std::min(marked, timed(c.text));
    EXPECT_LT(marked, 10 * unmarked) << c.text.substr(0, 8) << ": " << marked << " s against " << unmarked << " s";
  }
}

}  // namespace
