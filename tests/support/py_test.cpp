// Python-compatible helpers: every expected text below is what Python 3.11
// prints for the same input.
#include <gtest/gtest.h>

// PCRE2 needs the code unit width set before its header is read. With 8, generic names such as
// pcre2_compile stand for the 8-bit functions, which take UTF-8 bytes, so this define must stay
// above the include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace py = velk::py;
using velk::Json;

namespace {

// Turns a code point into its bytes through append_utf8, so the whitespace tests can loop over
// numbers and still feed helpers that take byte strings.
std::string utf8(char32_t c) {
  std::string s;
  py::append_utf8(s, c);
  return s;
}

// The 29 code points of Python's str.isspace().
const std::vector<char32_t> kSpaces = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
    0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Look-alikes that Python does not strip.
const std::vector<char32_t> kNotSpaces = {0x00, 0x08, 0x0E, 0x1B, 0x7F,   0x180E,
                                          0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x00AD};

}  // namespace

// ---------------------------------------------------------------- UTF-8 --

TEST(PyUtf8, LenCountsCodePointsAndEachInvalidByteOnce) {
  // The expected value is a count of code points, which differs from text.size() as soon as the
  // text leaves ASCII.
  struct Case {
    std::string text;
    std::size_t expected;
  };
  // A malformed sequence counts once per byte, not once as a whole: F4 90 80 80 would decode to
  // 0x110000, over the limit, and gives 4, while ED A0 80 would be the surrogate U+D800 and gives
  // 3. "a\xFF" "b" is written as two literals because a hex escape swallows any hex digits after
  // it, so the letter b would join the escape.
  const std::vector<Case> cases = {
      {"", 0},
      {"hello", 5},
      {"h\xC3\xA9llo", 5},                 // é
      {"\xE4\xB8\xAD\xE6\x96\x87", 2},     // 中文
      {"\xF0\x9F\x98\x80!", 2},            // 😀!
      {"a\xFF" "b", 3},                    // invalid byte
      {"\xE2\x82", 2},                     // truncated sequence: two bytes
      {"\xC0\xAF", 2},                     // overlong '/'
      {"\xED\xA0\x80", 3},                 // encoded surrogate
      {"\xF4\x90\x80\x80", 4},             // above U+10FFFF
      {"\x80\x80x", 3},                    // stray continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(py::len(c.text), c.expected) << py::repr(c.text);
}

// Bounds count code points, a negative bound counts from the end, bounds outside the text are
// clamped, and a start at or past the stop gives an empty result instead of an error.
TEST(PyUtf8, SliceFollowsPythonRules) {
  // The text takes 14 bytes for its 8 code points: é has two bytes, 中 three and 😀 four. A slice
  // that mixed up bytes and code points would therefore cut inside a character.
  const std::string s = "h\xC3\xA9llo \xE4\xB8\xAD\xF0\x9F\x98\x80";  // "héllo 中😀", 8 code points
  using O = std::optional<std::int64_t>;
  // An unset optional stands for a bound left out in Python, as in s[:-3].
  struct Case {
    O start, stop;
    std::string expected;
  };
  // For {-3, -1} the bounds become 8-3=5 and 8-1=7, which selects code points 5 and 6, the blank
  // and 中. For {-100, 3} the start is clamped to 0, and {-1, -2} becomes 7 to 6, which is empty.
  const std::vector<Case> cases = {
      {0, 2, "h\xC3\xA9"},
      {1, std::nullopt, "\xC3\xA9llo \xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {-2, std::nullopt, "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {std::nullopt, -3, "h\xC3\xA9llo"},
      {-100, 3, "h\xC3\xA9l"},
      {5, 100, " \xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {6, 7, "\xE4\xB8\xAD"},
      {7, 8, "\xF0\x9F\x98\x80"},
      {8, 9, ""},
      {100, std::nullopt, ""},
      {4, 2, ""},
      {-1, -2, ""},
      {-3, -1, " \xE4\xB8\xAD"},
      {std::nullopt, std::nullopt, s},
  };
  for (const auto& c : cases) {
    // The label prints an unset bound as nothing, so a failing case shows up in Python's own
    // notation, such as [:-3].
    EXPECT_EQ(py::slice(s, c.start, c.stop), c.expected)
        << "[" << (c.start ? std::to_string(*c.start) : "") << ":" << (c.stop ? std::to_string(*c.stop) : "") << "]";
  }
  // Invalid bytes are single code points, so a slice never reaches past the end.
  EXPECT_EQ(py::slice("ab\xE2\x82", -1), "\x82");
  // The text has four code points here: a, b and the two bytes of the cut-off sequence. Index 2 is
  // therefore the lone E2, and the slice does not pull in the 82 that follows it.
  EXPECT_EQ(py::slice("ab\xE2\x82", 2, 3), "\xE2");
}

TEST(PyUtf8, DecodeEncodeAndValidity) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  EXPECT_EQ(py::decode_utf8(text), (std::u32string{U'a', 0xE9, 0x4E2D, 0x1F600}));
  // The round trip holds for valid text only. Once a bad byte has been decoded to U+FFFD, encoding
  // writes EF BF BD and the first byte is lost.
  EXPECT_EQ(py::encode_utf8(py::decode_utf8(text)), text);
  // Three bad bytes give three replacements, so the decoded length agrees with what len() counts
  // for the same text.
  EXPECT_EQ(py::decode_utf8("a\xFF\xE2\x82"), (std::u32string{U'a', 0xFFFD, 0xFFFD, 0xFFFD}));
  // Values with no UTF-8 form are written as U+FFFD.
  EXPECT_EQ(py::encode_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");

  EXPECT_TRUE(py::is_valid_utf8(text));
  EXPECT_TRUE(py::is_valid_utf8(""));
  EXPECT_TRUE(py::is_valid_utf8("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  // The list covers the different ways to be malformed: a byte that UTF-8 does not use, overlong
  // forms of '/' in two and three bytes, a surrogate, a value above U+10FFFF, a cut-off sequence,
  // a stray continuation byte, and a lead byte at the end of otherwise good text.
  for (std::string bad : {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xE2\x82", "\x80", "ok\xC3"}) {
    EXPECT_FALSE(py::is_valid_utf8(bad)) << py::repr(bad);
  }
  // Replacement goes byte by byte, so the two bytes of the cut-off sequence become two U+FFFD and
  // the text grows: 5 bytes in, 11 bytes out.
  EXPECT_EQ(py::to_valid_utf8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  // Valid text must come back unchanged, including the characters of two, three and four bytes.
  EXPECT_EQ(py::to_valid_utf8(text), text);
}

// ----------------------------------------------------------- whitespace --

TEST(PyWhitespace, IsSpaceIsExactlyPythonsSet) {
  // The count and the loop over kSpaces work together. With 29 hits in the scanned range and all
  // 29 listed values among them, no other value in that range can be a space. The list alone would
  // not notice an extra one.
  std::size_t count = 0;
  for (char32_t c = 0; c < 0x11000; ++c) count += py::is_space(c) ? 1 : 0;
  EXPECT_EQ(count, 29u);
  // The cast to unsigned makes a failure print the code point as a hex number. C++20 deletes
  // stream output of char32_t on a narrow stream, so the bare value would not compile.
  for (char32_t c : kSpaces) EXPECT_TRUE(py::is_space(c)) << std::hex << unsigned(c);
  for (char32_t c : kNotSpaces) EXPECT_FALSE(py::is_space(c)) << std::hex << unsigned(c);
}

// Runs the three strip functions over both tables, so a change to the whitespace set shows up here
// as well as in the is_space test.
TEST(PyWhitespace, StripRemovesEachSpaceAndNothingElse) {
  for (char32_t c : kSpaces) {
    const std::string sp = utf8(c);
    // Two spaces in front show that stripping goes on past the first one, and the space between a
    // and b shows that it stops at the first other character.
    EXPECT_EQ(py::strip(sp + sp + "a" + sp + "b" + sp), "a" + sp + "b") << std::hex << unsigned(c);
    EXPECT_EQ(py::lstrip(sp + "a" + sp), "a" + sp);
    EXPECT_EQ(py::rstrip(sp + "a" + sp), sp + "a");
  }
  // The plain blanks on the outside must go, then the look-alike must stop the strip on both
  // sides. With U+200B the result is U+200B, a, U+200B.
  for (char32_t c : kNotSpaces) {
    const std::string other = utf8(c);
    EXPECT_EQ(py::strip(" " + other + "a" + other + " "), other + "a" + other) << std::hex << unsigned(c);
  }
  EXPECT_EQ(py::strip(""), "");
  // Text made of whitespace only strips to nothing, so the scans from both ends must not cross.
  EXPECT_EQ(py::strip(" \t\n "), "");
  // A trailing invalid byte is not whitespace, even after a space's lead byte.
  EXPECT_EQ(py::rstrip("a \xE3\x80"), "a \xE3\x80");
  // The blank goes, then the stray continuation byte ends the scan from the right. It stands for
  // itself and is not taken as part of the letter before it.
  EXPECT_EQ(py::rstrip("a\x80 "), "a\x80");
}

// The second argument is a set of code points, not a prefix or suffix, and it replaces whitespace
// as the thing to strip.
TEST(PyWhitespace, StripWithChars) {
  // The x and y characters go in whatever order they stand, but the blanks behind them stay, since
  // a blank is not in the set.
  EXPECT_EQ(py::strip("xx h\xC3\xA9llo yx", "xy"), " h\xC3\xA9llo ");
  // The set holds é as one code point of two bytes. Both leading é go, while the one after the
  // letter a is out of reach for lstrip.
  EXPECT_EQ(py::lstrip("\xC3\xA9\xC3\xA9" "a\xC3\xA9", "\xC3\xA9"), "a\xC3\xA9");
  EXPECT_EQ(py::rstrip("ab\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"), "ab");
  EXPECT_EQ(py::strip("aaa", "a"), "");
  // An empty set strips nothing. That differs from leaving the argument out, which strips
  // whitespace.
  EXPECT_EQ(py::strip("  a  ", ""), "  a  ");
  // Only the ideographic spaces on the outside go. U+200B is not whitespace, so it stops the strip
  // and shields the plain blanks inside it.
  EXPECT_EQ(std::string(py::strip_view("\xE3\x80\x80\xE2\x80\x8B a \xE2\x80\x8B\xE3\x80\x80")),
            "\xE2\x80\x8B a \xE2\x80\x8B");
}

// Two modes are covered. Without a separator, runs of whitespace split the text and no empty
// pieces appear. With one, each occurrence splits, so neighbouring separators leave an empty piece
// between them.
TEST(PyWhitespace, Split) {
  using V = std::vector<std::string>;
  EXPECT_EQ(py::split(" \t a b\xE3\x80\x80" "c\x1c "), (V{"a", "b", "c"}));
  // Empty text gives no pieces in whitespace mode, while the same text with a separator, further
  // down, gives one empty piece. Callers that index the first piece depend on this difference.
  EXPECT_EQ(py::split(""), V{});
  EXPECT_EQ(py::split("   "), V{});
  EXPECT_EQ(py::split("a\xE2\x80\x8B" "b"), V{"a\xE2\x80\x8B" "b"});
  // The third argument limits the number of splits, not of pieces. After one split the blanks
  // before b are dropped, but the rest is kept as it stands, including the blanks at its end.
  EXPECT_EQ(py::split("  a  b  c  ", std::nullopt, 1), (V{"a", "b  c  "}));
  // With a limit of 0 nothing is split, yet the leading whitespace still goes and the trailing
  // whitespace stays, so the result is not the same as the input.
  EXPECT_EQ(py::split("  a  b  ", std::nullopt, 0), (V{"a  b  "}));
  EXPECT_EQ(py::split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(py::split("a,b,,c", ",", 1), (V{"a", "b,,c"}));
  EXPECT_EQ(py::split("", ","), V{""});
  EXPECT_EQ(py::split("xAyAz", "A", 0), V{"xAyAz"});
  // The separator may be longer than one character, and one at the very end leaves an empty last
  // piece.
  EXPECT_EQ(py::split("a::b::", "::"), (V{"a", "b", ""}));
  // An empty separator would match everywhere without moving forward, so it is refused with an
  // error.
  EXPECT_THROW(py::split("abc", ""), velk::ValueError);

  EXPECT_EQ(py::join(", ", V{"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(py::join("-", std::vector<std::string_view>{}), "");
}

// Keeps two spellings of one set in step: the text in WHITESPACE_CLASS, used inside regular
// expressions, and the function is_space. If only one is changed, this test fails and names the
// code point.
TEST(PyWhitespace, ClassSpellsTheSameSetForPcre2) {
  // The constant holds only the inside of a character class, so the brackets are added here. The
  // anchors make the single character the whole match.
  const std::string pattern = "^[" + std::string(py::WHITESPACE_CLASS) + "]$";
  int err = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF makes the pattern and subject read as code points rather than bytes, and PCRE2_UCP
  // makes classes such as \s follow Unicode properties.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                 PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
  // An ASSERT rather than an EXPECT, because it leaves the test at once and the calls below would
  // otherwise use a null pattern.
  ASSERT_NE(re, nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  // The range runs past U+3000, the highest space in the table, so both the spaces and their
  // neighbours are compared.
  for (char32_t c = 1; c < 0x3100; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    // pcre2_match returns a negative number both for no match and for an error, so only zero or
    // more counts as a hit.
    const bool hit = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr) >= 0;
    EXPECT_EQ(hit, py::is_space(c)) << std::hex << unsigned(c);
  }
  // These are plain C objects that have to be freed by hand. The loop above uses EXPECT, which
  // does not leave the function, so a mismatch still reaches these calls.
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}

// ----------------------------------------------------------------- case --

TEST(PyCase, LowerAndUpperUseFullUnicodeMappings) {
  // Both results are given for each input, because lowering and raising are not inverse: ſ rises
  // to S, but lowering leaves it as it is.
  struct Case {
    std::string in, lower, upper;
  };
  // A mapping may change the length: ß rises to SS, and İ lowers to i plus U+0307. Sigma depends
  // on its surroundings: at the end of a word after a letter it becomes ς, alone it becomes σ, and
  // in ΑΣ'Α it stays σ because a letter follows beyond the apostrophe. An invalid byte comes out
  // as U+FFFD in both directions.
  const std::vector<Case> cases = {
      {"ABC d\xC3\xA9" "F", "abc d\xC3\xA9" "f", "ABC D\xC3\x89" "F"},
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},                                 // ß
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},                          // İ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",             // ΟΔΟΣ -> οδος
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"\xCE\xA3", "\xCF\x83", "\xCE\xA3"},                                                // lone Σ -> σ
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82.", "\xCE\x91\xCE\xA3."},                     // ΑΣ. -> ας.
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1", "\xCE\x91\xCE\xA3'\xCE\x91"},  // ΑΣ'Α
      {"\xEF\xAC\x81ne", "\xEF\xAC\x81ne", "FINE"},                                        // ﬁ
      {"\xC5\x89", "\xC5\x89", "\xCA\xBCN"},                                               // ŉ -> ʼN
      {"\xE1\xBE\xB3", "\xE1\xBE\xB3", "\xCE\x91\xCE\x99"},                                // ᾳ -> ΑΙ
      {"\xE2\x84\xAA", "k", "\xE2\x84\xAA"},                                               // Kelvin sign
      {"ye\xC5\xBF", "ye\xC5\xBF", "YES"},                                                 // ſ
      {"a\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},                                         // invalid byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py::lower(c.in), c.lower) << py::repr(c.in);
    EXPECT_EQ(py::upper(c.in), c.upper) << py::repr(c.in);
  }
  // The ASCII variants change only A to Z and a to z. É and the Kelvin sign keep their bytes here,
  // although lower() turns the Kelvin sign into k.
  EXPECT_EQ(py::ascii_lower("AbC \xC3\x89\xE2\x84\xAA"), "abc \xC3\x89\xE2\x84\xAA");
  EXPECT_EQ(py::ascii_upper("aBc \xC3\x9F"), "ABC \xC3\x9F");
  EXPECT_TRUE(py::startswith("claude-3", "claude-"));
  // The text is shorter than the prefix, so the comparison must not read past its end.
  EXPECT_FALSE(py::startswith("cl", "claude-"));
  EXPECT_TRUE(py::endswith("a.png", ".png"));
  EXPECT_FALSE(py::endswith("png", ".png"));
  EXPECT_TRUE(py::contains("api.example.com/x", "example"));
}

// ----------------------------------------------------------- str / repr --

TEST(PyRepr, FloatReprIsShortestRoundTripInPythonLayout) {
  struct Case {
    double v;
    const char* expected;
  };
  // Plain digits are used while the decimal exponent lies from -4 to 15, so 0.0001 and 1e15 are
  // written out and 1e-05 and 1e16 are not. A whole number keeps ".0", an exponent has at least
  // two digits, and the sign of zero is kept while the sign of NaN is dropped.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {1e22, "1e+22"},
      {-1.25e-7, "-1.25e-07"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    // For a double, str() and float_repr() must give the same text, as in Python 3.
    EXPECT_EQ(py::float_repr(c.v), c.expected);
    EXPECT_EQ(py::str(c.v), c.expected);
  }
}

TEST(PyRepr, StringsAreQuotedAndEscapedAsPythonDoes) {
  struct Case {
    std::string in, expected;
  };
  const std::vector<Case> cases = {
      {"a", "'a'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r\x1b\x7f", "'\\t\\n\\r\\x1b\\x7f'"},
      {std::string("\0", 1), "'\\x00'"},
      {"\xC2\x85\xC2\xA0\xC2\xAD \xC3\xA9", "'\\x85\\xa0\\xad \xC3\xA9'"},
      {"\xE2\x80\x8B\xE2\x80\xA8\xEF\xBB\xBF", "'\\u200b\\u2028\\ufeff'"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "'\xE4\xB8\xAD\xF0\x9F\x98\x80'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},  // a format character
      {"\xEE\x80\x80", "'\\ue000'"},          // private use
      {"\xE0\xB3\xB3", "'\\u0cf3'"},          // assigned after Python 3.11's Unicode
  };
  for (const auto& c : cases) EXPECT_EQ(py::repr(c.in), c.expected) << c.expected;
}

TEST(PyRepr, ValuesPrintAsPythonPrintsThem) {
  // The two texts differ only when the value itself is a string. Inside a list or map both use the
  // quoted form, so str(["a"]) prints ['a'].
  struct Case {
    Json v;
    const char* str;
    const char* repr;
  };
  // The large unsigned case lies above the int64 range, so printing it through a signed type would
  // give -1.
  const std::vector<Case> cases = {
      {nullptr, "None", "None"},
      {true, "True", "True"},
      {false, "False", "False"},
      {42, "42", "42"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615", "18446744073709551615"},
      {-7, "-7", "-7"},
      {1.0, "1.0", "1.0"},
      {1.5, "1.5", "1.5"},
      {"a", "a", "'a'"},
      {"", "", "''"},
      {Json::array(), "[]", "[]"},
      {Json::object(), "{}", "{}"},
      {Json::array({0, 17, 42}), "[0, 17, 42]", "[0, 17, 42]"},
      {Json::parse(R"(["a", 1, 1.5, null, true, {"k": [false]}, "é", "it's"])"),
       R"(['a', 1, 1.5, None, True, {'k': [False]}, 'é', "it's"])",
       R"(['a', 1, 1.5, None, True, {'k': [False]}, 'é', "it's"])"},
      {Json::parse(R"({"result_type": "nothing", "score": 0.5})"), "{'result_type': 'nothing', 'score': 0.5}",
       "{'result_type': 'nothing', 'score': 0.5}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py::str(c.v), c.str);
    EXPECT_EQ(py::repr(c.v), c.repr);
  }
  EXPECT_EQ(py::str(7), "7");
  EXPECT_EQ(py::str(std::int64_t{-3}), "-3");
  EXPECT_EQ(py::str(true), "True");
  // A pointer converts to bool more readily than to std::string, so without a fitting overload
  // this literal would print as True.
  EXPECT_EQ(py::str("text"), "text");
  EXPECT_EQ(py::str(std::string("text")), "text");
  // A binary value has no counterpart among the printed kinds, so it raises a TypeError instead of
  // producing made-up text.
  EXPECT_THROW(py::repr(Json::binary({1, 2})), velk::TypeError);
}

TEST(PyRepr, TruthinessFollowsPython) {
  // Zero counts as false in each number type, -0.0 included, and so do empty text, list and map.
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(std::uint64_t{0}), Json(0.0), Json(-0.0),
                        Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(py::truthy(v)) << v.dump();
  }
  // These are values that look empty but are not: NaN is not equal to zero, a blank is a
  // character, and a list or map counts by its size, so [0] is true although its item is false.
  for (const Json& v : {Json(true), Json(-1), Json(0.5), Json(std::nan("")), Json(" "), Json::array({0}),
                        Json::object({{"a", nullptr}})}) {
    EXPECT_TRUE(py::truthy(v)) << v.dump();
  }
}

// ----------------------------------------------------------------- JSON --

TEST(PyJson, DumpsDefaultsMatchPython) {
  // By default everything outside ASCII is escaped, with lower-case hex digits.
  EXPECT_EQ(py::json_dumps(Json::parse(R"({"hashes": ["a", "é"]})")), R"({"hashes": ["a", "\u00e9"]})");
  EXPECT_EQ(py::json_dumps(Json::parse(R"({"m": "é中😀"})"), {.ensure_ascii = false}), R"({"m": "é中😀"})");
  // A code point above U+FFFF needs a surrogate pair. For U+1F600, subtracting 0x10000 leaves
  // 0xF600; its upper ten bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
  EXPECT_EQ(py::json_dumps(Json::parse(R"(["😀", "\u2028"])")), R"(["\ud83d\ude00", "\u2028"])");
  EXPECT_EQ(py::json_dumps(Json::array()), "[]");
  EXPECT_EQ(py::json_dumps(Json("plain")), "\"plain\"");

  // NaN and the infinities are not JSON, but Python writes them under these names. The large
  // integer is above the int64 range and must come out with all its digits, not as a float.
  const Json numbers = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(), 1e16, 1e-05, 2.0, -0.0,
                                    std::uint64_t{10000000000000000000ULL}, nullptr, true, false});
  EXPECT_EQ(py::json_dumps(numbers),
            "[NaN, Infinity, -Infinity, 1e+16, 1e-05, 2.0, -0.0, 10000000000000000000, null, true, false]");
}

TEST(PyJson, DumpsEscapesControlCharactersOnlyAsPythonDoes) {
  // The length of 11 is given by hand because the text starts with a NUL, at which a C string
  // would end.
  const Json v = Json::array({std::string("\x00\x1f\x7f/\"\\\b\f\n\r\t", 11)});
  EXPECT_EQ(py::json_dumps(v), R"(["\u0000\u001f\u007f/\"\\\b\f\n\r\t"])");
  // Without ensure_ascii, 0x7F goes out as a raw byte, but characters below 0x20 are still
  // escaped, since JSON forbids them inside text. The slash is not escaped in either mode.
  EXPECT_EQ(py::json_dumps(v, {.ensure_ascii = false}), "[\"\\u0000\\u001f\x7f/\\\"\\\\\\b\\f\\n\\r\\t\"]");
  // Invalid UTF-8 is written as U+FFFD rather than passed through.
  EXPECT_EQ(py::json_dumps(Json("a\xFF")), R"("a\ufffd")");
  EXPECT_EQ(py::json_dumps(Json("a\xFF"), {.ensure_ascii = false}), "\"a\xEF\xBF\xBD\"");
}

// Besides the layout, this pins the key order. Sorting goes by code point, so U+FFFF comes before
// U+1F600; comparing UTF-16 units would reverse them, because D83D is less than FFFF.
TEST(PyJson, DumpsIndentSortKeysAndSeparators) {
  const Json v = Json::parse(R"({"b": [1, 2.0, {"é": null}], "a": "x\u2028😀"})");
  // With indent the default separator loses its blank, so lines end in a bare comma. Sorting puts
  // "a" first although "b" was inserted first.
  EXPECT_EQ(py::json_dumps(v, {.indent = 2, .sort_keys = true}),
            "{\n"
            "  \"a\": \"x\\u2028\\ud83d\\ude00\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    {\n"
            "      \"\\u00e9\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // Empty containers stay on one line; insertion order without sort_keys.
  EXPECT_EQ(py::json_dumps(Json::parse(R"({"b": [], "a": {}, "c": [1]})"), {.indent = 2}),
            "{\n  \"b\": [],\n  \"a\": {},\n  \"c\": [\n    1\n  ]\n}");
  // An indent of 0 still breaks lines, only without leading blanks. It is therefore not the same
  // as leaving indent unset, which keeps everything on one line.
  EXPECT_EQ(py::json_dumps(Json::parse(R"({"k": [1, "a"]})"), {.indent = 0}), "{\n\"k\": [\n1,\n\"a\"\n]\n}");
  // An explicit item separator is kept with indent, trailing blank included.
  EXPECT_EQ(py::json_dumps(Json::parse("[1, [2]]"), {.indent = 2, .item_separator = ", "}),
            "[\n  1, \n  [\n    2\n  ]\n]");
  EXPECT_EQ(py::json_dumps(Json::parse(R"({"a": [1, 2]})"), {.item_separator = ",", .key_separator = ":"}),
            R"({"a":[1,2]})");
  // Code-point order: "Z" < "a" < "é" < U+FFFF < "😀".
  EXPECT_EQ(py::json_dumps(Json::parse(R"({"é": 1, "a": 2, "Z": 3, "😀": 4, "\uffff": 5})"), {.sort_keys = true}),
            R"({"Z": 3, "a": 2, "\u00e9": 1, "\uffff": 5, "\ud83d\ude00": 4})");
  // A binary value has no JSON form, so it is refused, as repr() refuses it.
  EXPECT_THROW(py::json_dumps(Json::binary({1})), velk::TypeError);
}

TEST(PyJson, LoadsAcceptsWhatPythonAccepts) {
  const Json v = py::json_loads(R"( [NaN, Infinity, -Infinity, 1e400, -0, -0.0, 1.0, "\ud83d\ude00\u00e9\/"] )");
  // An ASSERT, so that a wrong size ends the test before the items are indexed.
  ASSERT_EQ(v.size(), 8u);
  EXPECT_TRUE(std::isnan(v[0].get<double>()));
  EXPECT_EQ(v[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[2].get<double>(), -std::numeric_limits<double>::infinity());
  // A float too large for a double is read as infinity rather than refused; the exact option,
  // tested further down, refuses it.
  EXPECT_EQ(v[3].get<double>(), std::numeric_limits<double>::infinity());
  // -0 has neither a point nor an exponent, so it is an integer and loses its sign. -0.0 is a
  // float and keeps it, which signbit checks because -0.0 == 0.0.
  EXPECT_TRUE(v[4].is_number_integer());
  EXPECT_TRUE(v[5].is_number_float());
  EXPECT_TRUE(std::signbit(v[5].get<double>()));
  EXPECT_TRUE(v[6].is_number_float());
  EXPECT_EQ(v[7], "\xF0\x9F\x98\x80\xC3\xA9/");

  // The last duplicate wins, at the first one's place, in small and large maps.
  EXPECT_EQ(py::repr(py::json_loads(R"({"a": 1, "b": 2, "a": 3})")), "{'a': 3, 'b': 2}");
  std::string large = "{";
  // Writes k0 to k39, each followed by a comma and a blank, so that the two duplicates and the new
  // key can be appended directly.
  for (int i = 0; i < 40; ++i) large += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  large += R"("k3": "dup", "k39": "dup2", "new": 1})";
  const Json big = py::json_loads(large);
  // The 40 keys plus "new" make 41; the two duplicates add nothing.
  ASSERT_EQ(big.size(), 41u);
  // Positions are checked apart from values: a duplicate that was removed and appended again would
  // have the right value but stand at the end.
  EXPECT_EQ(std::next(big.begin(), 3).key(), "k3");
  EXPECT_EQ(big["k3"], "dup");
  EXPECT_EQ(std::next(big.begin(), 39).key(), "k39");
  EXPECT_EQ(big["k39"], "dup2");
  EXPECT_EQ(std::prev(big.end()).key(), "new");

  // Integers fit up to the unsigned 64-bit maximum and down to the signed minimum. One beyond that
  // range becomes a float and loses digits.
  const Json ints = py::json_loads("[18446744073709551615, -9223372036854775808, 99999999999999999999]");
  EXPECT_EQ(ints[0].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(ints[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(ints[2].is_number_float());
  // On request such an integer keeps its digits, as text; the others and
  // floats are read as before.
  EXPECT_EQ(py::repr(py::json_loads("[18446744073709551615, -99999999999999999999, 1e20, 18446744073709551616]",
                                    {.big_integers_as_text = true})),
            "[18446744073709551615, '-99999999999999999999', 1e+20, '18446744073709551616']");

  // A lone surrogate escape and invalid bytes read as U+FFFD.
  EXPECT_EQ(py::json_loads(R"("\ud800x")"), "\xEF\xBF\xBDx");
  EXPECT_EQ(py::json_loads("\"a\xFF\""), "a\xEF\xBF\xBD");
}

TEST(PyJson, LoadsRejectsWithPythonsMessages) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"  ", "Expecting value: line 1 column 3 (char 2)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("a\qb")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {R"("\u12x4")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"{\"\xC3\xA9\":\n tru}", "Expecting value: line 2 column 2 (char 7)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\xEF\xBB\xBF[]", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"nan", "Expecting value: line 1 column 1 (char 0)"},
  };
  for (const auto& c : cases) {
    try {
      py::json_loads(c.text);
      // Without this line a text that is wrongly accepted would pass, since the check on the
      // message runs only in the catch block.
      ADD_FAILURE() << "accepted " << py::repr(c.text);
    } catch (const velk::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << py::repr(c.text);
    }
  }
}

TEST(PyJson, OutlineLoadsCheckAllButBuildOnlyTheTop) {
  // Whatever json_loads refuses, the outline refuses with the same message,
  // however deep the fault lies.
  const std::vector<std::string> texts = {
      R"({"a": 1, "b": {"c": [1, {"d": "\q"}]}})", R"([{"a": 1}, {"b": [1, 2 3]}])", R"([1, 2, {"x": tru}])",
      R"({"a": {"b": {"c": {"d": "\u12x4"}}}})", "[1, [2, [\"a\tb\"]]]", R"([0, [1, "\ud800\u00"]])",
      R"({"k": [[["unterminated]]]})", R"([{"a": {"b": {"c": 01}}}])", R"({"a": [NaN, -Infinity, 1e999, "\xff"]})",
      std::string(2000, '[') + std::string(2000, ']'), "[1, " + std::string(999, '[') + std::string(999, ']') + "]",
      R"({"a": 1} x)", R"([{"k": {"k2": 1,}}])"};
  for (const std::string& text : texts) {
    // Only the start of the text goes into the trace, because some inputs are thousands of
    // brackets long.
    SCOPED_TRACE(text.substr(0, 60));
    // Both messages start empty, so a text that both readers accept compares equal, while one
    // refused by only one of them fails the comparison below.
    std::string full, outline;
    try {
      py::json_loads(text);
    } catch (const velk::ValueError& e) {
      full = e.what();
    }
    try {
      py::json_loads_outline(text);
    } catch (const velk::ValueError& e) {
      outline = e.what();
    }
    EXPECT_EQ(outline, full);
  }

  // A map: its members with their kinds and sizes (duplicates counted once).
  const Json map = py::json_loads_outline(
      R"({"rows": [{"a": "long text"}, 2, 3], "n": 3, "s": "t", "m": {"x": [1], "y": 2, "x": {}}, "n": 4})");
  // Plain values at the top are kept, but a list or map keeps only its shape: "rows" becomes three
  // nulls, and "m" keeps the keys x and y with null values. The second "n" replaces the value 3
  // with 4 at the first one's place.
  EXPECT_EQ(map.dump(), R"({"rows":[null,null,null],"n":4,"s":"t","m":{"x":null,"y":null}})");
  // A list: its first item as a map a level deeper, the others only counted.
  const Json list = py::json_loads_outline(R"([{"a": {"b": {"c": 1}, "d": [1, 2]}, "e": "f"}, {"g": 1}, [3]])");
  // The first item is opened one level further than in the map case: "a" keeps its keys b and d,
  // whose contents become null, and "e" keeps its text. The second and third items are bare nulls,
  // so the size of the list is still right.
  EXPECT_EQ(list.dump(), R"([{"a":{"b":null,"d":null},"e":"f"},null,null])");
}

TEST(PyJson, DumpsInPiecesGivesTheSameText) {
  Json doc = py::json_loads(R"({"k": [1, "\u00e9", {"a": null}], "big": "x"})");
  // One value far longer than the small piece sizes, to see what happens when a single value does
  // not fit.
  doc["big"] = std::string(5000, 'b');
  // The sizes cover a piece that takes in several small values, the smallest possible one, and one
  // larger than the whole document. The options vary too, since the text must match json_dumps for
  // each format.
  for (const auto& [format, piece_size] : std::vector<std::pair<py::DumpsOptions, std::size_t>>{
           {{.indent = 2, .ensure_ascii = false}, 16}, {{}, 1}, {{.sort_keys = true}, 1 << 20}}) {
    std::vector<std::string> pieces;
    // Each piece is copied into a string of its own, since a string_view does not own its bytes.
    py::json_dumps_pieces(doc, format, [&](std::string_view piece) { pieces.emplace_back(piece); }, piece_size);
    std::string joined;
    for (const std::string& piece : pieces) {
      EXPECT_FALSE(piece.empty());
      // A piece ends once it has reached its size, at the next value.
      if (piece.size() > piece_size + 40) {
        // A value is not cut to meet the size, so a piece may go well over it only when it carries
        // the long text.
        EXPECT_NE(piece.find(std::string(5000, 'b')), std::string::npos);
      }
      joined += piece;
    }
    EXPECT_EQ(joined, py::json_dumps(doc, format));
    // For the small sizes this shows that the output really arrives in steps; a single piece with
    // the whole text would pass the comparison above.
    if (piece_size < 100) {
      EXPECT_GT(pieces.size(), 3u);
    }
  }
}

TEST(PyJson, LoadsBoundsNestingInsteadOfOverflowingTheStack) {
  // At 100000 levels a reader that recursed without a limit could exhaust the stack, which no
  // catch block could handle. The test expects an ordinary ValueError instead.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(py::json_loads(deep), velk::ValueError);
  // The limit must still leave room for deep but reasonable input, so 500 levels have to load.
  const std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(py::json_loads(ok));
}

TEST(PyJson, ExactLoadsRefusesWhatItCouldNotCarryBack) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"[1, NaN]", "NaN is not allowed: line 1 column 5 (char 4)"},
      {R"({"a": Infinity})", "Infinity is not allowed: line 1 column 7 (char 6)"},
      {"[\n-Infinity]", "-Infinity is not allowed: line 2 column 1 (char 2)"},
      {"[1e400]", "Number out of range: line 1 column 2 (char 1)"},
      {"[-1e400]", "Number out of range: line 1 column 2 (char 1)"},
      {"[18446744073709551616]", "Integer out of 64-bit range: line 1 column 2 (char 1)"},
      {"[-9223372036854775809]", "Integer out of 64-bit range: line 1 column 2 (char 1)"},
      {"[99999999999999999999999]", "Integer out of 64-bit range: line 1 column 2 (char 1)"},
      {R"(["\ud800"])", "Lone surrogate escape: line 1 column 3 (char 2)"},
      {R"(["ok\udc00"])", "Lone surrogate escape: line 1 column 5 (char 4)"},
      {R"(["\ud800\u0041"])", "Lone surrogate escape: line 1 column 3 (char 2)"},
      {R"({"\udbff": 1})", "Lone surrogate escape: line 1 column 3 (char 2)"},
      {"[\"a\xFF\"]", "Invalid UTF-8: line 1 column 4 (char 3)"},
      {"{\"k\xC3\x28\": 1}", "Invalid UTF-8: line 1 column 4 (char 3)"},
      {"[\"\xED\xA0\x80\"]", "Invalid UTF-8: line 1 column 3 (char 2)"},
      {"[\"\xC0\xAF\"]", "Invalid UTF-8: line 1 column 3 (char 2)"},
  };
  for (const auto& c : cases) {
    try {
      py::json_loads(c.text, {.exact = true});
      ADD_FAILURE() << "accepted " << py::repr(c.text);
    } catch (const velk::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << py::repr(c.text);
    }
    // Python's reading is unchanged for every other caller.
    EXPECT_NO_THROW(py::json_loads(c.text)) << py::repr(c.text);
  }

  // Everything a 64-bit value holds passes exactly, and so do paired surrogates.
  const std::string text =
      R"({"u": 18446744073709551615, "i": -9223372036854775808, "f": 1e+308, "t": "\ud83d\ude00\u00e9 \u4e2d"})";
  // These are the outermost values still accepted: the unsigned maximum, the signed minimum and a
  // float close to the largest double.
  const Json v = py::json_loads(text, {.exact = true});
  EXPECT_EQ(v["u"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(v["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v["t"], "\xF0\x9F\x98\x80\xC3\xA9 \xE4\xB8\xAD");
  // The input is written just as json_dumps writes by default, with lower-case escapes and 1e+308,
  // so the output can be compared byte for byte.
  EXPECT_EQ(py::json_dumps(v), text);
}

// Reading and writing must undo each other for text in the default layout, including key order,
// NaN and surrogate pairs.
TEST(PyJson, RoundTripsThroughDumps) {
  const std::string text = R"({"z": [1, -2, 3.25, "\u00e9\ud83d\ude00", null, true], "a": {"n": NaN}})";
  EXPECT_EQ(py::json_dumps(py::json_loads(text)), text);

  // Maps inside maps, each with a duplicate, and texts ending in escaped
  // backslashes and quotes: every map keeps its own members in order.
  const std::string nested =
      R"({"a": {"x": {"p": 1, "p": 2}, "y": "q\\", "x": {"r": "\"\\\""}}, "b": [{"c": {}}, {"d": 1, "e": {"f": 2}}], "a": 7, "g": "\\"})";
  // The later "a": 7 replaces the whole first map but keeps its place in front of "b". The
  // duplicates inside the dropped map must leave no trace in the outer one.
  EXPECT_EQ(py::json_dumps(py::json_loads(nested)),
            R"({"a": 7, "b": [{"c": {}}, {"d": 1, "e": {"f": 2}}], "g": "\\"})");
  const std::string inner = R"({"a": {"x": {"p": 1, "p": 2}, "y": "q\\", "x": {"r": "\"\\\""}}})";
  // Here the inner map survives. The second "x" replaces {"p": 2} and stays in front of "y",
  // although it was read after it.
  EXPECT_EQ(py::json_dumps(py::json_loads(inner)), R"({"a": {"x": {"r": "\"\\\""}, "y": "q\\"}})");
}

TEST(PyJson, DumpsIntoAppendsToTheGivenText) {
  std::string out = "head:";
  // The text is added behind what the string already holds, so a caller can build one buffer from
  // several parts.
  py::json_dumps_into(out, py::json_loads(R"({"k": [1, "\u00e9"]})"), {.indent = 2, .ensure_ascii = false});
  EXPECT_EQ(out, "head:{\n  \"k\": [\n    1,\n    \"\xC3\xA9\"\n  ]\n}");
}

// -------------------------------------------------------------- numbers --

TEST(PyNumbers, ParseIntFollowsInt) {
  // An unset result means the text is no integer. The function reports this by its return value
  // and does not throw.
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  // An underscore is allowed only between two digits, so 1_000 passes and _1, 1_ and 1__0 do not.
  // Decimal digits of other scripts count by their value. The signed minimum needs care: its
  // magnitude, 9223372036854775808, does not fit into int64, so reading the digits first and
  // negating afterwards would overflow.
  const std::vector<Case> cases = {
      {"42", 42},
      {" 5 ", 5},
      {"\xE3\x80\x80" "5\xE3\x80\x80", 5},  // ideographic spaces
      {"\xC2\xA0" "1\xC2\xA0", 1},
      {"\x0b" "5", 5},
      {"+0", 0},
      {"-0", 0},
      {"-17", -17},
      {"007", 7},
      {"1_000", 1000},
      {"0_0", 0},
      {"\xEF\xBC\x91\xEF\xBC\x92", 12},  // full-width １２
      {"\xD9\xA1\xD9\xA2", 12},          // Arabic-Indic ١٢
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},  // beyond int64
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"3.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1A", std::nullopt},
      {"1,000", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"- 5", std::nullopt},
      {"+-1", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"+_1", std::nullopt},
      {"\x1c" "5", std::nullopt},  // whitespace to str.strip(), but not to int()
      {std::string("5\0", 2), std::nullopt},
      {"\x7f" "1", std::nullopt},
      {"1\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(py::parse_int(c.text), c.expected) << py::repr(c.text);
}

TEST(PyNumbers, ParseFloatFollowsFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  // Too large or too small is not an error here: 1e400 gives infinity and 1e-400 gives 0.
  // Underscores need a digit on both sides, so 1_.5 and 1_e5 fail while 1e1_0 is 1e10. Hex is
  // refused, although C's strtod would take 0x10.
  const std::vector<Case> cases = {
      {"0.9", 0.9},
      {" +0.9 ", 0.9},
      {"90.", 90.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"007.5", 7.5},
      {"+1E5", 1e5},
      {"1e+5", 1e5},
      {"1e-400", 0.0},
      {"1e400", inf},
      {"-1e400", -inf},
      {"inFINity", inf},
      {"-iNf", -inf},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"\xEF\xBC\x90.\xEF\xBC\x99", 0.9},  // full-width ０.９
      {"\xD9\xA3.\xD9\xA5", 3.5},          // ٣.٥
      {"\xE2\x81\x9F" "7\xE3\x80\x80", 7.0},
      {"9223372036854775808", 9223372036854775808.0},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1_e5", std::nullopt},
      {"inf_inity", std::nullopt},
      {"infinityx", std::nullopt},
      {"-+inf", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"1,5", std::nullopt},
      {"\x1c" "1.5", std::nullopt},
      {"1.5\x1c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(py::parse_float(c.text), c.expected) << py::repr(c.text);

  // NaN does not equal itself, so these cases cannot stand in the table above, which compares with
  // ==.
  for (const char* nan : {"nan", " NaN", "-nan"}) {
    const auto v = py::parse_float(nan);
    ASSERT_TRUE(v.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*v));
  }
  // Checked by its sign bit, because -0.0 == 0.0 and a plain comparison would miss a lost sign.
  EXPECT_TRUE(std::signbit(*py::parse_float("-0")));
}

TEST(PyNumbers, FloatOfAJsonValueFollowsFloat) {
  EXPECT_EQ(py::float_of(Json(0.25)), 0.25);
  EXPECT_EQ(py::float_of(Json(3)), 3.0);
  EXPECT_EQ(py::float_of(Json(true)), 1.0);
  // Text goes by the same rules as parse_float, with blanks around it and underscores between
  // digits.
  EXPECT_EQ(py::float_of(Json(" 1_0.5 ")), 10.5);
  // The two failures have different types: text that cannot be read is a ValueError, while a kind
  // that can never be a number, such as null, is a TypeError.
  try {
    py::float_of(Json("high"));
    ADD_FAILURE() << "text that is no number was converted";
  } catch (const velk::ValueError& e) {
    EXPECT_STREQ(e.what(), "could not convert string to float: 'high'");
  }
  try {
    py::float_of(Json());
    ADD_FAILURE() << "null was converted";
  } catch (const velk::TypeError& e) {
    EXPECT_STREQ(e.what(), "float() argument must be a string or a real number, not null");
  }
}

TEST(PyNumbers, FloorDivisionAndModuloTakeTheDivisorsSign) {
  // In each row a == b * q + r holds, with r zero or of the sign of b.
  struct IntCase {
    std::int64_t a, b, q, r;
  };
  // C++ truncates toward zero, so -7 / 2 is -3 with remainder -1. Flooring takes one more off the
  // quotient and adds the divisor to the remainder: -4 and 1, and -4 * 2 + 1 is -7 again. When the
  // remainder is 0, as for -6 and 3, nothing is adjusted.
  for (const auto& c : std::vector<IntCase>{{7, 2, 3, 1}, {-7, 2, -4, 1}, {7, -2, -4, -1}, {-7, -2, 3, -1},
                                            {0, -3, 0, 0}, {6, 3, 2, 0}, {-6, 3, -2, 0}}) {
    EXPECT_EQ(py::floordiv(c.a, c.b), c.q) << c.a << " // " << c.b;
    EXPECT_EQ(py::mod(c.a, c.b), c.r) << c.a << " % " << c.b;
  }
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The quotient of the minimum and -1 would be 2^63, which int64 cannot hold and which is
  // undefined in C++, for % as well. The remainder is still 0 by arithmetic, so mod answers while
  // floordiv throws.
  EXPECT_EQ(py::mod(min, std::int64_t{-1}), 0);
  EXPECT_THROW(py::floordiv(min, std::int64_t{-1}), velk::ValueError);

  const double inf = std::numeric_limits<double>::infinity();
  // Results are compared as text, because float_repr shows the sign of a zero, which == would
  // ignore.
  struct FloatCase {
    double a, b;
    const char* q;
    const char* r;
  };
  // A zero remainder takes the divisor's sign, hence -0.0 for 0.0 and -3.0. For -5.0 and infinity
  // the remainder -5 has the wrong sign, so the divisor is added and gives infinity. 1.0 // 0.1 is
  // 9 because the double nearest to 0.1 is slightly above it, so ten of them do not fit.
  for (const auto& c : std::vector<FloatCase>{{7.5, 2.0, "3.0", "1.5"},
                                              {-7.5, 2.0, "-4.0", "0.5"},
                                              {7.5, -2.0, "-4.0", "-0.5"},
                                              {-7.5, -2.0, "3.0", "-1.5"},
                                              {0.0, -3.0, "-0.0", "-0.0"},
                                              {-0.0, 3.0, "-0.0", "0.0"},
                                              {5.0, inf, "0.0", "5.0"},
                                              {-5.0, inf, "-1.0", "inf"},
                                              {1.0, 0.1, "9.0", "0.09999999999999995"}}) {
    EXPECT_EQ(py::float_repr(py::floordiv(c.a, c.b)), c.q) << c.a << " // " << c.b;
    EXPECT_EQ(py::float_repr(py::mod(c.a, c.b)), c.r) << c.a << " % " << c.b;
  }
  EXPECT_THROW(py::floordiv(1, 0), velk::ValueError);
  EXPECT_THROW(py::mod(1, 0), velk::ValueError);
  EXPECT_THROW(py::floordiv(1.0, 0.0), velk::ValueError);
  // A negative zero is a zero divisor too and must be refused in the same way.
  EXPECT_THROW(py::mod(1.0, -0.0), velk::ValueError);
}

// ---------------------------------------------------------- %-formatting --

TEST(PyFormat, PercentFormatMatchesPython) {
  struct Case {
    std::string fmt;
    std::vector<Json> args;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Width and precision count code points, so %.3s of héllo gives hél, and a sign takes up width,
  // so %03d of -7 gives -07. %d cuts toward zero: -12.7 gives -12. A tie goes to the even digit:
  // 0.25 gives 0.2. A star takes its number from the arguments first, so %*d with 5 and 3 prints 3
  // in a field of five.
  const std::vector<Case> cases = {
      {"%s|%r|%d|%5.2f|%-4s|%x|%%|%.3s|%03d",
       {nullptr, "a", true, 3.14159, "ab", 255, "h\xC3\xA9llo", -7},
       "None|'a'|1| 3.14|ab  |ff|%|h\xC3\xA9l|-07"},
      {" [Filter] Skipped (is_resume=%s, hitl_session_active=%s)",
       {true, nullptr},
       " [Filter] Skipped (is_resume=True, hitl_session_active=None)"},
      {"%d %d %i", {12.7, -12.7, 3.99}, "12 -12 3"},
      {"%d", {1e20}, "100000000000000000000"},
      {"%.1f %.1f %.2f %.0f %.0f", {0.25, 0.75, 2.675, 0.5, 1.5}, "0.2 0.8 2.67 0 2"},
      {"%.1f", {-0.04}, "-0.0"},
      {"%s %s %s", {Json::array({1.0, "a"}), 1e16, Json::object({{"k", 1.5}})}, "[1.0, 'a'] 1e+16 {'k': 1.5}"},
      {"%e %g %g %+d %#x %#o %X", {12345.678, 0.0001, 1e-5, 5, 255, 8, 255}, "1.234568e+04 0.0001 1e-05 +5 0xff 0o10 FF"},
      {"%c%c %r %a", {"\xC3\xA9", 0x4E2D, "\xC3\xA9", "\xC3\xA9"}, "\xC3\xA9\xE4\xB8\xAD '\xC3\xA9' '\\xe9'"},
      {"%5s|%-5s|", {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD"}, "   \xE4\xB8\xAD\xE6\x96\x87|\xE4\xB8\xAD    |"},
      {"%10.3e|%010.3f|%-8s|", {-1234.5, -2.5, nullptr}, "-1.234e+03|-00002.500|None    |"},
      {"%05x|%-#6x|%#X|%+.3d", {-255, -255, -255, 5}, "-00ff|-0xff |-0XFF|+005"},
      {"%f %F %010f %+f", {std::nan(""), inf, inf, inf}, "nan INF 0000000inf +inf"},
      {"%*d|%-*s|%.*f", {5, 3, 4, "a", 2, 3.14159}, "    3|a   |3.14"},
      {"%s%%", {50}, "50%"},
      {"no args", {}, "no args"},
      {"%ld", {3}, "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(py::percent_format(c.fmt, c.args), c.expected) << c.fmt;
}

TEST(PyFormat, FixedIsPercentF) {
  const double inf = std::numeric_limits<double>::infinity();
  // The double written as 2.675 lies slightly below it, so it rounds down to 2.67.
  EXPECT_EQ(py::fixed(2.675, 2), "2.67");
  EXPECT_EQ(py::fixed(0.5, 0), "0");
  EXPECT_EQ(py::fixed(-0.04, 1), "-0.0");
  // The sign of a NaN is dropped, while the sign of a negative zero or an infinity is kept.
  EXPECT_EQ(py::fixed(-std::nan(""), 2), "nan");
  EXPECT_EQ(py::fixed(-inf, 1), "-inf");
  // No bound on the length of the result.
  EXPECT_EQ(py::fixed(1e300, 2).size(), 301u + 3u);
}

TEST(PyFormat, PercentFormatErrors) {
  struct Case {
    std::string fmt;
    std::vector<Json> args;
    std::string message;
    // True for a TypeError, meaning the arguments do not fit the format; false for a ValueError,
    // meaning the format is faulty or a value cannot be converted.
    bool type_error;
  };
  // The index in a message is that of the conversion character, not of the percent sign: 1 for
  // "%y" and 2 for "%+%", where the flag stands in between. Too few and too many arguments are
  // both refused.
  const std::vector<Case> cases = {
      {"%s %s", {1}, "not enough arguments for format string", true},
      {"%s", {1, 2}, "not all arguments converted during string formatting", true},
      {"%d", {"a"}, "%d format: a real number is required, not str", true},
      {"%x", {1.5}, "%x format: an integer is required, not float", true},
      {"%f", {nullptr}, "must be real number, not NoneType", true},
      {"%c", {"ab"}, "%c requires int or char", true},
      {"%(a)s", {1}, "format requires a mapping", true},
      {"%y", {1}, "unsupported format character 'y' (0x79) at index 1", false},
      {"%+%", {1}, "unsupported format character '%' (0x25) at index 2", false},
      {"abc %", {}, "incomplete format", false},
      {"%d", {std::nan("")}, "cannot convert float NaN to integer", false},
  };
  for (const auto& c : cases) {
    try {
      py::percent_format(c.fmt, c.args);
      ADD_FAILURE() << "no error for " << c.fmt;
    } catch (const velk::Error& e) {
      // The catch takes the common base class, so both kinds arrive here and the name checked
      // below tells them apart.
      EXPECT_EQ(std::string(e.what()), c.message) << c.fmt;
      EXPECT_EQ(e.type_name(), c.type_error ? "TypeError" : "ValueError") << c.fmt;
    }
  }
}
