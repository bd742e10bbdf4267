// [INPUT]
// - velk::Json content blocks.
// [OUTPUT]
// - MAX_IMAGE_READ_BYTES: the largest image accepted for inlining.
// - is_image_content_item, get_image_url, is_base64_data_url: reading image
//   items of a message's content list.
// [POS]
// Host image utilities shared by the media processors of the context pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velk/json.hpp"

namespace velk_agent_harness::utils::image_utils {

// The largest image, in bytes, read from a file or a response (20 MiB). A size
// equal to it is accepted.
inline constexpr std::int64_t MAX_IMAGE_READ_BYTES = 20 * 1024 * 1024;

// True for a content element that is an image item: a map whose "type" is
// "image_url". Any other element (a text, a list, another block) is not.
bool is_image_content_item(const velk::Json& element);

// The image address of an image item: its "image_url" entry when that is a
// text, or the "url" text of its "image_url" map. Nothing when there is none.
// The view points into `item` and lives as long as that text is unchanged.
std::optional<std::string_view> get_image_url(const velk::Json& item);

// True for a data URL that already carries base64 data:
// "data:<type>[;params];base64,<data>" (the scheme in any letter case).
bool is_base64_data_url(std::string_view url);

}  // namespace velk_agent_harness::utils::image_utils
