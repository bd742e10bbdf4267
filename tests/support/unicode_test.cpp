// velk::unicode::map against utf8proc's own utf8proc_map, which it must
// match for every text, and its refusals.
#include "velk/unicode.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace {

// Gives the library's own result for a text, or a string with its error message. The text goes in
// by length, so its end is not looked for at a NUL.
std::string utf8proc_reference(const std::string& text, int options) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                          static_cast<utf8proc_option_t>(options));
  // A negative count is an error code and must be handled before n is used as a size.
  if (n < 0) return "error: " + std::string(utf8proc_errmsg(n));
  // utf8proc allocates the result with malloc, so it is released with free, here also when
  // building the string throws.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

// Lists a text as code points for failure messages, where combining marks and control characters
// could not be told apart.
std::string code_points(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    // The longest entry for a valid code point, "U+10FFFF ", takes ten bytes with its NUL.
    char hex[16];
    std::snprintf(hex, sizeof hex, "U+%04X ", static_cast<unsigned>(c));
    out += hex;
  }
  return out;
}

// Random texts over characters whose normalisation has something to get
// wrong: combining marks of many classes (out of order, repeated, between
// starters), marks that compose or decompose into several, Hangul syllables
// and jamo, characters whose case folding or compatibility form is several
// characters, ignorable and control characters, line ends.
TEST(Unicode, MapsEveryTextAsUtf8procDoes) {
  // Holds no surrogates, so any sequence drawn from it can be encoded as UTF-8. Keep it that way
  // when adding characters.
  const std::vector<char32_t> pool = {
      U'a', U'e', U'o', U'A', U' ', U'.', U'\n', U'\r', 0x2028, 0x0007, 0x00E9, 0x00C5, 0x212B, 0x1E0B, 0x1E63,
      0x0301, 0x0300, 0x0323, 0x0316, 0x031B, 0x0327, 0x0334, 0x0345, 0x0344, 0x0308, 0x0F73, 0x0F71, 0x0F72,
      0x05B0, 0x05BC, 0x0915, 0x093C, 0x094D, 0x093E, 0x3099, 0x304B, 0x30AB, 0xFF76, 0xFF9E, 0xAC00, 0x1100,
      0x1161, 0x11A8, 0xD4DB, 0x03B9, 0x0390, 0x1E9E, 0x00DF, 0xFB01, 0x01C5, 0x2126, 0x00AD, 0x200D, 0x034F,
      0xFEFF, 0x2018, 0x2013, 0x2212, 0x00A0, 0x2026, 0x33A1, 0x1D400, 0x0378, 0x10FFFF, 0x1F600,
  };
  // No set joins COMPOSE with DECOMPOSE, and STRIPMARK appears beside COMPOSE, because the test
  // below shows that the other arrangements are refused.
  const std::vector<int> option_sets = {
      UTF8PROC_STABLE | UTF8PROC_DECOMPOSE,
      UTF8PROC_STABLE | UTF8PROC_COMPOSE,
      UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT,
      UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE |
          UTF8PROC_STRIPMARK | UTF8PROC_LUMP,
      UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE | UTF8PROC_LUMP,
      UTF8PROC_COMPOSE | UTF8PROC_NLF2LF | UTF8PROC_STRIPCC,
      UTF8PROC_DECOMPOSE | UTF8PROC_NLF2LS | UTF8PROC_NLF2PS,
      UTF8PROC_CASEFOLD | UTF8PROC_LUMP,
  };
  // The fixed seed repeats the same texts on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20261218);
  // Both bounds are included, hence the size less one.
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  int compared = 0;
  for (const int options : option_sets) {
    for (int i = 0; i < 3000; ++i) {
      std::u32string text;
      // The length is drawn once per text, in the loop's initialiser; 0 gives the empty text,
      // which is compared as well.
      for (int n = length(random); n > 0; --n) text.push_back(pool[pick(random)]);
      const std::string utf8 = velk::py::encode_utf8(text);
      const std::string expected = utf8proc_reference(utf8, options);
      std::string got;
      try {
        got = velk::unicode::map(utf8, options);
      } catch (const velk::ValueError& e) {
        got = e.what();
      }
      // Stops at the first difference, with the options and code points needed to repeat it.
      ASSERT_EQ(got, expected) << "options " << options << ", text " << code_points(text);
      ++compared;
    }
  }
  EXPECT_EQ(compared, 3000 * static_cast<int>(option_sets.size()));
}

TEST(Unicode, RefusesWhatUtf8procRefuses) {
  // Turns the outcome into a string, so refusals and acceptance are compared the same way. `what`
  // names the text in the error message, as the "text" and "content" cases show.
  const auto message = [](const std::string& text, int options, std::string_view what) {
    try {
      velk::unicode::map(text, options, what);
    } catch (const velk::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string invalid_options = std::string("cannot normalise text: ") +
                                      utf8proc_errmsg(UTF8PROC_ERROR_INVALIDOPTS);
  EXPECT_EQ(message("a", UTF8PROC_COMPOSE | UTF8PROC_DECOMPOSE, "text"), invalid_options);
  // STRIPMARK needs COMPOSE or DECOMPOSE beside it.
  EXPECT_EQ(message("a", UTF8PROC_STRIPMARK, "text"), invalid_options);
  // U+0378 is unassigned, which matters only with REJECTNA; the sweep above maps it without that
  // flag.
  EXPECT_EQ(message("a\u0378", UTF8PROC_COMPOSE | UTF8PROC_REJECTNA, "content"),
            std::string("cannot normalise content: ") + utf8proc_errmsg(UTF8PROC_ERROR_NOTASSIGNED));
  // Same options with an assigned character, so the refusal above is due to the character and not
  // the flags.
  EXPECT_EQ(message("a\u0301", UTF8PROC_COMPOSE | UTF8PROC_REJECTNA, "content"), "no error");
}

}  // namespace
