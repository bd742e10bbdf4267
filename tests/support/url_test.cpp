// The checks of velk/url.hpp that stand before every use of the URL parser.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/url_checked_parse.hpp"
#include "velk/url.hpp"

TEST(Url, ChecksTellTheShapesTheParserMayBeGiven) {
  struct Case {
    std::string text;
    bool http;      // is_http_url
    bool relative;  // is_relative_url_reference
  };
  const std::vector<Case> cases = {
      // What the settings, the metadata and the client's targets use.
      {"http://127.0.0.1:8080/v1", true, false},
      {"https://api.anthropic.com", true, false},
      {"HTTPS://Example.com/a?b#c", true, false},
      {"http://user:pw@[::1]:80/", true, false},
      {"http://", true, false},  // the parser reads an empty authority; the caller refuses it
      {"https://host/a%20b", true, false},
      // What a redirect may also name.
      {"/r2", false, true},
      {"r4?q=1", false, true},
      {"//127.0.0.1:8/r5", false, true},
      {"/a/b:c", false, true},
      {"?q=1", false, true},
      {"#f", false, true},
      {"", false, true},
      // A scheme followed by one delimiter and nothing else: the parser's own
      // assertion fires on these.
      {"http:?", false, false},
      {"http:#", false, false},
      {"http:[", false, false},
      {"a:?", false, false},
      {"https:]", false, false},
      // Other schemes, and http without an authority.
      {"ftp://127.0.0.1/a", false, false},
      {"file:///etc/passwd", false, false},
      {"http:", false, false},
      {"http:/a", false, false},
      {"http:host", false, false},
      {"httpx://host", false, false},
      {"a:b/c", false, false},
      {"1:b", false, false},
      {"127.0.0.1:8000", false, false},
      // Bytes no URL may hold, a space after the scheme among them.
      {"http: ", false, false},
      {"http:\x80", false, false},
      {"a:<", false, false},
      {"http://host/a b", false, false},
      {"http://host/\xc3\xa9", false, false},
      {"/a\tb", false, false},
      {"/a{b}", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(velk::is_http_url(c.text), c.http);
    EXPECT_EQ(velk::is_relative_url_reference(c.text), c.relative);
  }
}

// Every text of up to four bytes from an alphabet of what matters to the URL
// grammar, after each of a few beginnings, goes through the checks and then
// to the parser the ways the callers use it. In a build with assertions on,
// a text the checks let through that the parser cannot take ends the run.
// url_fuzz.cpp does the same with a fuzzer (see the README).
TEST(Url, ShortTextsThatPassTheChecksDoNotTripTheParser) {
  const std::string_view alphabet = ":/?#[]@%.a1 \x80";
  const std::string_view beginnings[] = {"", "a:", "http:", "http://", "//"};
  constexpr std::size_t kLength = 4;
  std::size_t texts = 0;
  std::size_t parsed = 0;
  std::vector<std::size_t> digits;
  for (const std::string_view beginning : beginnings) {
    for (std::size_t length = 0; length <= kLength; ++length) {
      digits.assign(length, 0);
      for (;;) {
        std::string text(beginning);
        for (const std::size_t d : digits) text += alphabet[d];
        parsed += velk::testing::parse_checked_url_text(text);
        ++texts;
        std::size_t i = 0;
        while (i < length && ++digits[i] == alphabet.size()) digits[i++] = 0;
        if (i == length) break;
      }
    }
  }
  EXPECT_EQ(texts, std::size(beginnings) * (1 + 13 + 13 * 13 + 13 * 13 * 13 + 13 * 13 * 13 * 13));
  EXPECT_GT(parsed, texts / 10) << "the sweep reaches the parser";
}
