/*
 * Checks how image types are found from three kinds of evidence: leading bytes, a file name or
 * URL, and the opening markup of an SVG document. Each is driven by a table that pairs accepted
 * inputs with near misses. The last test swaps the process-wide detector binding and must put the
 * default back, since other code in the process would see the replacement.
 */
#include "velk_agent_harness/utils/mime_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace velk_agent_harness::utils::mime_utils;
using namespace std::string_literals;

// The s suffix keeps the length of the literal; built from a plain char pointer, the string would
// end at the first NUL byte.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
const std::string kJpeg = "\xff\xd8\xff\xe0\0\x10JFIF"s;
const std::string kGif = "GIF89a\x01\0\x01\0"s;
const std::string kWebp = "RIFF\x24\0\0\0WEBPVP8 "s;
// "BM", file size, reserved, pixel offset, then a 40-byte info header.
const std::string kBmp = "BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0"s;

TEST(MimeUtils, SniffsImageSignatures) {
  struct Case {
    std::string data;
    std::optional<std::string> type;
  };
  // Two letters are not enough for BMP: the text starting with BMW has them too, so the header
  // size at offset 14 must also be a known one, such as the 40 (0x28) in kBmp.
  const std::vector<Case> cases = {
      {kPng, "image/png"},
      {kJpeg, "image/jpeg"},
      {kGif, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {kWebp, "image/webp"},
      {kBmp, "image/bmp"},
      {"", std::nullopt},
      {kPng.substr(0, 7), std::nullopt},          // cut signature
      {"RIFF\x24\0\0\0WAVEfmt "s, std::nullopt},  // another RIFF kind
      {"BMW drivers manual, chapter 1"s, std::nullopt},
      {"BM" + std::string(12, '\0') + "\x05\0\0\0"s, std::nullopt},  // no known header size
      {"GIF90a"s, std::nullopt},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>"s, std::nullopt},
      {"PATH=/usr/bin\0HOME=/root\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_image_mime(c.data), c.type) << testing::PrintToString(c.data);
    // What the bytes show wins over the fallback, which is returned only when sniffing finds
    // nothing.
    EXPECT_EQ(detect_image_mime(c.data, "image/png"), c.type.value_or("image/png"));
  }
  EXPECT_EQ(detect_image_mime("text"), "application/octet-stream");
}

TEST(MimeUtils, GuessesImageTypesFromNames) {
  struct Case {
    std::string name;
    std::optional<std::string> type;
  };
  // Only the last extension of the last path component counts, in any case, and leading dots do
  // not start one: "a..png" has an extension, "..png" has none. A data URL is judged by the type
  // before its comma, so a payload ending in .png does not matter.
  const std::vector<Case> cases = {
      {"a.png", "image/png"},
      {"/x/y/photo.JPG", "image/jpeg"},
      {"pic.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"s.svg", "image/svg+xml"},
      {"i.webp", "image/webp"},
      {"f.ico", "image/vnd.microsoft.icon"},
      {"t.TiF", "image/tiff"},
      {"a.b.png", "image/png"},
      {"a..png", "image/png"},
      {"file_123.png", "image/png"},
      {"doc.pdf", std::nullopt},
      {"noext", std::nullopt},
      {".png", std::nullopt},       // a hidden file, no extension
      {"..png", std::nullopt},
      {"dir.png/file", std::nullopt},
      {"a.png.gz", std::nullopt},
      {"a.svgz", std::nullopt},
      {"", std::nullopt},
      {"http://host/x.png", "image/png"},
      {"data:image/gif;base64,R0lG", "image/gif"},
      {"data:text/plain,a.png", std::nullopt},
      {"data:nocomma.png", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_image_type(c.name), c.type) << c.name;
}

TEST(MimeUtils, TellsSvgDocumentsByTheirStart) {
  struct Case {
    std::string data;
    bool svg;
  };
  // A byte order mark, white space, processing instructions, comments and a DOCTYPE may precede
  // the root. Each must be closed, and a > inside a comment or the DOCTYPE's brackets does not
  // close it. The name must then be exactly svg, followed by a delimiter, which rules out
  // "<svgz/>" and a bare "<svg".
  const std::vector<Case> cases = {
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"<svg>", true},
      {"\xEF\xBB\xBF \r\n\t<svg\n width=\"1\">", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><?xml-stylesheet href=\"a.css\"?><!-- a > b --><svg/>", true},
      {"<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"svg11.dtd\">\n<svg/>", true},
      {"<!DOCTYPE svg [ <!ENTITY a \"<b>\"> ] >\n<svg/>", true},
      {"", false},
      {"<svg", false},
      {"<svgz/>", false},
      {"<SVG/>", false},
      {"<html><svg/></html>", false},
      {"hello <svg/>", false},
      {"<!-- never closed <svg/>", false},
      {"<?xml version=\"1.0\"<svg/>", false},
      {"<!DOCTYPE svg [ <svg/>", false},
      {kPng, false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_like_svg(c.data), c.svg) << c.data;
}

TEST(MimeUtils, DetectorBindingCanBeReplacedAndRemoved) {
  ASSERT_NE(bind_detect_image_mime(), nullptr);
  EXPECT_EQ((*bind_detect_image_mime())(kGif, "image/png"), "image/gif");

  // The replacement ignores the data and marks the fallback, so the result shows which detector
  // ran.
  set_detect_image_mime_binding([](std::string_view, std::string_view fallback) { return "x/" + std::string(fallback); });
  EXPECT_EQ((*bind_detect_image_mime())(kGif, "image/png"), "x/image/png");
  // Null removes the detector altogether; only the reset below brings the built-in one back.
  set_detect_image_mime_binding(nullptr);
  EXPECT_EQ(bind_detect_image_mime(), nullptr);
  reset_detect_image_mime_binding();
  EXPECT_EQ((*bind_detect_image_mime())(kJpeg, "image/png"), "image/jpeg");
}

}  // namespace
