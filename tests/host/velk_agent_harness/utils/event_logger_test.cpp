#include "velk_agent_harness/utils/event_logger.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/clock.hpp"
#include "fakes/subprocess.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace {

using velk_agent_harness::utils::event_logger::FileEventLogger;

TEST(FileEventLogger, AppendsOneJsonLinePerEventKeepingDataOrder) {
  velk::testing::ScopedTempDir dir("event_logger");
  const std::filesystem::path path = dir.path() / "events.jsonl";
  velk::testing::FakeClock clock(1'700'000'000.5);
  FileEventLogger events(path);

  velk::Json first = velk::Json::object();
  first["skill_id"] = "s1";
  first["reason"] = "line one\nline two \xff";
  first["confidence"] = 0.8;
  velk::run(events.log("EVOLUTION_REJECTED", first));
  velk::run(events.log("OTHER", velk::Json::object()));

  const std::vector<std::string> lines = velk::py::split(velk::testing::read_file(path.string()), std::string("\n"));
  ASSERT_EQ(lines.size(), 3u);  // two lines and the empty text after the last break
  EXPECT_EQ(lines[2], "");
  const velk::Json event = velk::py::json_loads(lines[0]);
  EXPECT_EQ(event["event_type"], "EVOLUTION_REJECTED");
  EXPECT_EQ(velk::py::json_dumps(event["data"]),
            R"({"skill_id": "s1", "reason": "line one\nline two \ufffd", "confidence": 0.8})");
  EXPECT_EQ(event["timestamp"], velk::time::DateTime::from_epoch_local(1'700'000'000.5).isoformat());
  EXPECT_EQ(velk::py::json_loads(lines[1])["event_type"], "OTHER");
}

TEST(FileEventLogger, AFileItCannotWriteRaises) {
  velk::testing::ScopedTempDir dir("event_logger");
  FileEventLogger missing_folder(dir.path() / "no" / "events.jsonl");
  EXPECT_THROW(velk::run(missing_folder.log("E", velk::Json::object())), velk::OSError);
  FileEventLogger a_folder(dir.path());
  EXPECT_THROW(velk::run(a_folder.log("E", velk::Json::object())), velk::OSError);
}

}  // namespace
