#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

#include <gtest/gtest.h>

#include "fakes/processors.hpp"
#include "velk/errors.hpp"

namespace {

using namespace velk_agent_harness::agent::context_management::pipeline;
using velk::Json;

struct Record {
  int value = 0;
};

TEST(Metadata, KeepsOrderAndTellsKindsApart) {
  Metadata m = Metadata::from_json(Json::parse(R"({"b": null, "a": 1, "c": 1.5, "d": true, "e": "x", "f": [1], "g": {}})"));
  m.set_object("rec", std::make_shared<Record>(Record{7}));
  m.set("a", 2);  // keeps its place

  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c", "d", "e", "f", "g", "rec"}));
  EXPECT_FALSE(m.contains("missing"));
  EXPECT_EQ(m.find("missing"), nullptr);
  ASSERT_NE(m.find("b"), nullptr);
  EXPECT_TRUE(m.find("b")->is_null());
  EXPECT_TRUE(m.find("a")->is_number_integer());
  EXPECT_TRUE(m.find("c")->is_number_float());
  EXPECT_TRUE(m.find("d")->is_boolean());
  EXPECT_FALSE(m.find("d")->is_number());
  EXPECT_EQ(m.get("a"), 2);

  // A host object is neither absent nor data.
  EXPECT_TRUE(m.contains("rec"));
  EXPECT_TRUE(m.holds_object("rec"));
  EXPECT_EQ(m.find("rec"), nullptr);
  EXPECT_EQ(m.get("rec", "fallback"), "fallback");
  ASSERT_NE(m.get_object<Record>("rec"), nullptr);
  EXPECT_EQ(m.get_object<Record>("rec")->value, 7);
  EXPECT_EQ(m.get_object<std::string>("rec"), nullptr);
  EXPECT_EQ(m.get_object<Record>("a"), nullptr);

  // "None": a JSON null or a null host object; absent keys and other values are not.
  m.set_object("null-rec", std::shared_ptr<Record>());
  EXPECT_TRUE(m.holds_none("b"));
  EXPECT_TRUE(m.holds_none("null-rec"));
  EXPECT_FALSE(m.holds_none("rec"));
  EXPECT_FALSE(m.holds_none("a"));
  EXPECT_FALSE(m.holds_none("missing"));
  EXPECT_TRUE(m.erase("null-rec"));

  // Only data goes out as JSON, in order.
  EXPECT_EQ(m.data_to_json().dump(), R"({"b":null,"a":2,"c":1.5,"d":true,"e":"x","f":[1],"g":{}})");

  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.erase("b"));
  EXPECT_EQ(m.keys().front(), "a");
}

TEST(Metadata, RejectsNonObject) { EXPECT_THROW(Metadata::from_json(Json::array()), velk::TypeError); }

TEST(CachePreservation, ReferenceRuleAndOverride) {
  velk::testing::RecordingProcessor p("p");
  ProcessorContext ctx;
  EXPECT_FALSE(p._should_skip_for_cache_preservation(ctx));
  ctx.is_resume = true;
  EXPECT_TRUE(p._should_skip_for_cache_preservation(ctx));
  ctx.is_resume = false;

  struct Case {
    Json hitl;
    bool skip;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}, Case{nullptr, false}, Case{1, true}, Case{"", false},
                        Case{"yes", true}}) {
    ctx.merged_context = {{"hitl_session_active", c.hitl}};
    EXPECT_EQ(p._should_skip_for_cache_preservation(ctx), c.skip) << c.hitl.dump();
  }

  set_cache_preservation_rule([](const ProcessorContext&) { return true; });
  ctx.merged_context = Json::object();
  EXPECT_TRUE(p._should_skip_for_cache_preservation(ctx));
  set_cache_preservation_rule(nullptr);
  EXPECT_FALSE(p._should_skip_for_cache_preservation(ctx));
}

}  // namespace
