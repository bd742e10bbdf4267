/*
 * Checks the logging layer from the call to the recorded text and the line on standard error.
 * Loggers are looked up by name and share one process-wide output level, while a live LogCapture
 * receives records of every level whatever that level is. The printf-like calls format in Python's
 * manner, escape control characters that arrive in arguments, and skip formatting when nobody
 * wants the line. Tests that change the level do so through a guard object, so that later tests
 * find it as it was.
 */
#include "velk/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fakes/log_capture.hpp"
#include "velk/regex.hpp"

namespace velk {
namespace {

using namespace std::string_literals;
using testing::describe;
using testing::LogCapture;

// Restores the process-wide output level after a test changes it.
class OutputLevel {
 public:
  // The old level is read in the initialiser, before the body sets the new one; the other order
  // would save the wrong level.
  explicit OutputLevel(LogLevel level) : saved_(log_level()) { set_log_level(level); }
  // Runs on early returns too, such as those of a failed ASSERT.
  ~OutputLevel() { set_log_level(saved_); }

 private:
  LogLevel saved_;
};

TEST(Logging, OneLoggerPerName) {
  Logger& a = get_logger("velk_agent_harness.test.a");
  // The name is put together at run time, so the lookup has to compare characters; comparing
  // literal addresses would give a second logger.
  EXPECT_EQ(&a, &get_logger(std::string("velk_agent_harness.test.") + "a"));
  EXPECT_NE(&a, &get_logger("velk_agent_harness.test.b"));
  EXPECT_EQ(a.name(), "velk_agent_harness.test.a");
}

TEST(Logging, CaptureRecordsEveryLevelWhateverTheOutputLevel) {
  OutputLevel quiet(LogLevel::error);
  const Logger& log = get_logger("velk_agent_harness.test.levels");
  LogCapture logs;
  // Debug is far below the output level of error, but a live capture makes the level enabled.
  EXPECT_TRUE(log.is_enabled_for(LogLevel::debug));
  log.debug("d");
  log.info("i");
  log.warning("w");
  log.error("e");
  // log() takes its text as it is: neither the percent sign nor the braces are expanded.
  log.log(LogLevel::info, "100% {} kept");
  const std::vector<LogRecord> expected = {
      {"velk_agent_harness.test.levels", LogLevel::debug, "d"},
      {"velk_agent_harness.test.levels", LogLevel::info, "i"},
      {"velk_agent_harness.test.levels", LogLevel::warning, "w"},
      {"velk_agent_harness.test.levels", LogLevel::error, "e"},
      {"velk_agent_harness.test.levels", LogLevel::info, "100% {} kept"},
  };
  EXPECT_EQ(logs.records(), expected) << describe(logs);
  // The level filter is an exact match, not a minimum: the warning and error texts are left out.
  EXPECT_EQ(logs.texts(LogLevel::info), (std::vector<std::string>{"i", "100% {} kept"}));
  EXPECT_TRUE(logs.contains("kept"));
  EXPECT_TRUE(logs.contains("kept", LogLevel::info));
  EXPECT_FALSE(logs.contains("kept", LogLevel::warning));
  // The empty text is found in each record, so this counts all five.
  EXPECT_EQ(logs.count(""), 5u);
  logs.clear();
  EXPECT_TRUE(logs.records().empty());
}

TEST(Logging, LevelNamesArePythons) {
  EXPECT_EQ(level_name(LogLevel::debug), "DEBUG");
  EXPECT_EQ(level_name(LogLevel::info), "INFO");
  EXPECT_EQ(level_name(LogLevel::warning), "WARNING");
  EXPECT_EQ(level_name(LogLevel::error), "ERROR");
}

TEST(Logging, PercentFormattingAsPythonPrintsIt) {
  const Logger& log = get_logger("velk_agent_harness.test.format");
  LogCapture logs;
  log.infof("[MediaInliner] Resolved %d/%d image reference(s) to base64", 2, 3);
  log.debugf(" [Normalize] 规范化了 %d 条消息的格式", 4);
  log.warningf("[CacheTtlPrune] offload failed for tool=%s: %s", std::string("grep"), "timed out");
  // With %s a bool prints as True and a JSON null as None, %r puts quotes around the text, and
  // %.2f turns 0.5 into 0.50.
  log.infof(" [Filter] Skipped (is_resume=%s, hitl=%s) %r %.2f", true, Json(nullptr), "x", 0.5);
  // Without arguments the text is not treated as a format, so the lone percent sign does no harm.
  log.errorf("100% literal with no arguments");
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "[MediaInliner] Resolved 2/3 image reference(s) to base64",
                              " [Normalize] 规范化了 4 条消息的格式",
                              "[CacheTtlPrune] offload failed for tool=grep: timed out",
                              " [Filter] Skipped (is_resume=True, hitl=None) 'x' 0.50",
                              "100% literal with no arguments",
                          }));
}

TEST(Logging, FormatThatDoesNotFitIsLoggedRaw) {
  const Logger& log = get_logger("velk_agent_harness.test.badformat");
  LogCapture logs;
  // These four calls have too few arguments, one of the wrong type, too many, and an unknown
  // conversion. Instead of throwing into the caller, each logs the format, a percent sign and the
  // arguments as a Python tuple, where a single argument keeps its trailing comma: ('x',).
  EXPECT_NO_THROW(log.warningf("a=%s b=%s", "x"));
  EXPECT_NO_THROW(log.warningf("n=%d", "text"));
  EXPECT_NO_THROW(log.warningf("no slot", 1, 2));
  EXPECT_NO_THROW(log.warningf("bad %y", 1));
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{"a=%s b=%s % ('x',)", "n=%d % ('text',)",
                                                    "no slot % (1, 2)", "bad %y % (1,)"}));
}

TEST(Logging, ArgumentsCannotForgeLinesOrDriveTheTerminal) {
  // Set explicitly so that the warning below reaches standard error, where the raw output is
  // checked.
  OutputLevel level(LogLevel::warning);
  const Logger& log = get_logger("velk_agent_harness.test.escape");
  LogCapture logs;
  ::testing::internal::CaptureStderr();
  log.warningf("[MediaInliner] HTTP fetch failed for %s: %s",
               "http://h/a.png\n2024-05-01 12:00:00,000 ERROR forged: line", "\x1b[31mred\x1b[0m");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // The one newline allowed is the one that ends the line; a second would mean that the argument
  // had started a line of its own.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;

  // The format's own text stays exact; widths and precisions apply to the
  // argument before it is escaped; %r is Python's repr, escaped already.
  log.infof("tab\tkept %s|%5s|%.2s|%r|%c", "a\tb\r", "\n", "\x1b[31m", "a\nb", 10);
  // DEL, C1 controls and bytes that are not UTF-8; the rest stays as it is.
  log.infof("%s %s", "\x7f\xc2\x85\xc2\x9b\xff\xe9!", "规范化 C:\\dir\\n ok");
  log.infof("%s %d", "plain", 3);
  // For %5s the newline counts as one character, so four spaces are added before it becomes \\n.
  // With %.2s the escape byte and the bracket are kept, giving \\x1b[. The character code 10 is a
  // newline and is escaped too. Backslashes already in an argument are not doubled, so C:\\dir\\n
  // comes out as it went in.
  EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                              "[MediaInliner] HTTP fetch failed for http://h/a.png\\n2024-05-01 12:00:00,000 ERROR "
                              "forged: line: \\x1b[31mred\\x1b[0m",
                              "tab\tkept a\\tb\\r|    \\n|\\x1b[|'a\\nb'|\\n",
                              "\\x7f\\x85\\x9b\\xff\\xe9! 规范化 C:\\dir\\n ok",
                              "plain 3",
                          }));
  // The s suffix keeps the leading zero byte, at which a plain literal would end. The line
  // separator U+2028 passes unchanged, while the three bytes of a surrogate are escaped one by
  // one.
  EXPECT_EQ(escape_log_text("\0\x01 \x1f"s + "\xe2\x80\xa8\xed\xa0\x80"), "\\x00\\x01 \\x1f\xe2\x80\xa8\\xed\\xa0\\x80");
}

// Counts conversions to Json, to show when arguments are formatted.
struct Counted {
  // Points at the test's own counter, so conversions of a copied argument are counted as well.
  int* conversions;
};
void to_json(Json& j, const Counted& c) {
  ++*c.conversions;
  j = "counted";
}

TEST(Logging, ArgumentsAreFormattedOnlyWhenTheLineIsWanted) {
  OutputLevel quiet(LogLevel::warning);
  const Logger& log = get_logger("velk_agent_harness.test.lazy");
  int conversions = 0;
  // Debug is below the output level and no capture is alive yet, so the argument must not be
  // converted. The same call under a capture further down converts it exactly once.
  log.debugf("%s", Counted{&conversions});
  EXPECT_FALSE(log.is_enabled_for(LogLevel::debug));
  EXPECT_EQ(conversions, 0);
  LogCapture logs;
  log.debugf("%s", Counted{&conversions});
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(logs.texts(), std::vector<std::string>{"counted"});
}

TEST(Logging, NestedCapturesSeeTheirOwnLifetime) {
  const Logger& log = get_logger("velk_agent_harness.test.nested");
  LogCapture outer;
  log.info("one");
  {
    // Receives "two" alongside the outer capture without taking it away, and is gone at the
    // closing brace, before "three" is logged.
    LogCapture inner;
    log.info("two");
    EXPECT_EQ(inner.texts(), std::vector<std::string>{"two"});
  }
  log.info("three");
  EXPECT_EQ(outer.texts(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(describe({outer.records().front()}), "INFO velk_agent_harness.test.nested: one\n");
}

TEST(Logging, StandardErrorGetsOnlyLinesAtTheOutputLevel) {
  const Logger& log = get_logger("velk_agent_harness.test.stderr");
  std::string printed;
  {
    OutputLevel level(LogLevel::info);
    ::testing::internal::CaptureStderr();
    log.debug("hidden");
    log.info("shown {} 100%");
    log.warningf("count=%d", 7);
    printed = ::testing::internal::GetCapturedStderr();
  }
  const Regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  // Both printed lines end with a newline, so splitting gives a third, empty piece.
  std::vector<std::string> lines = Regex("\n").split(printed);
  ASSERT_EQ(lines.size(), 3u) << printed;
  EXPECT_TRUE(line.match(lines[0])) << lines[0];
  // The stamp takes 24 characters: 10 for the date, a space, 12 for the time with milliseconds,
  // and another space.
  EXPECT_EQ(lines[0].substr(24), "INFO velk_agent_harness.test.stderr: shown {} 100%");
  EXPECT_EQ(lines[1].substr(24), "WARNING velk_agent_harness.test.stderr: count=7");
  EXPECT_EQ(lines[2], "");

  ::testing::internal::CaptureStderr();
  log.info("quiet by default");  // the output level is back to warning
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Logging, ConcurrentLoggingLosesNothing) {
  // Created before the threads start, so it is in place for their first line.
  LogCapture logs;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const Logger& log = get_logger("velk_agent_harness.test.thread" + std::to_string(t));
      for (int i = 0; i < 250; ++i) log.debugf("t%d i%d", t, i);
    });
  }
  // The records are counted after each thread has finished; 4 threads with 250 lines give 1000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(logs.records().size(), 1000u);
  EXPECT_EQ(logs.count("t3 i"), 250u);
}

}  // namespace
}  // namespace velk
