/*
 * Runs tables of inputs through the image helpers. One test asks of each JSON element both whether
 * it is an image item and which URL it carries; the other feeds strings to the base64 data URL
 * check.
 */
#include "velk_agent_harness/utils/image_utils.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_agent_harness::utils::image_utils;
using velk::Json;

TEST(ImageUtils, RecognisesImageItemsAndTheirUrls) {
  struct Case {
    Json element;
    bool is_item;
    std::optional<std::string_view> url;
  };
  // The two answers are independent: a text element still yields the URL under image_url, while an
  // image_url element without a string URL remains an item and yields nullopt. The type must match
  // in case.
  const std::vector<Case> cases = {
      {Json::parse(R"({"type":"image_url","image_url":{"url":"http://x/a.png"}})"), true, "http://x/a.png"},
      {Json::parse(R"({"type":"image_url","image_url":"/tmp/a.png"})"), true, "/tmp/a.png"},
      {Json::parse(R"({"type":"image_url","image_url":{"detail":"low"}})"), true, std::nullopt},
      {Json::parse(R"({"type":"image_url","image_url":{"url":5}})"), true, std::nullopt},
      {Json::parse(R"({"type":"image_url"})"), true, std::nullopt},
      {Json::parse(R"({"type":"text","image_url":{"url":"http://x/a.png"}})"), false, "http://x/a.png"},
      {Json::parse(R"({"image_url":{"url":"http://x/a.png"}})"), false, "http://x/a.png"},
      {Json::parse(R"({"type":"IMAGE_URL"})"), false, std::nullopt},
      {Json("image_url"), false, std::nullopt},
      {Json::array(), false, std::nullopt},
      {Json(), false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_image_content_item(c.element), c.is_item) << c.element.dump();
    EXPECT_EQ(get_image_url(c.element), c.url) << c.element.dump();
  }
}

TEST(ImageUtils, TellsBase64DataUrls) {
  for (const char* yes : {"data:image/png;base64,iVBO", "DATA:image/png;base64,", "data:;base64,AA==",
                          "data:image/png;name=a.png;base64,AA=="}) {
    EXPECT_TRUE(is_base64_data_url(yes)) << yes;
  }
  // The marker counts only right before the first comma: in the text/plain case ;base64 comes
  // after it and is payload.
  for (const char* no : {"", "data:", "data:image/png,plain", "data:image/png;base64", "http://x/data:;base64,",
                         "data:text/plain,;base64,AA", "/tmp/a.png"}) {
    EXPECT_FALSE(is_base64_data_url(no)) << no;
  }
}

}  // namespace
