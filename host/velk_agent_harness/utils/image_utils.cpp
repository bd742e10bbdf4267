/*
 * Recognizes image items in message content and reads their address without copying it. The checks
 * look only at JSON shape and text; no URL is fetched and no base64 is decoded.
 */
#include "velk_agent_harness/utils/image_utils.hpp"

namespace velk_agent_harness::utils::image_utils {

bool is_image_content_item(const velk::Json& element) {
  if (!element.is_object()) return false;
  const auto it = element.find("type");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == "image_url";
}

std::optional<std::string_view> get_image_url(const velk::Json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find("image_url");
  if (it == item.end()) return std::nullopt;
  if (it->is_string()) return std::string_view(it->get_ref<const std::string&>());
  if (it->is_object()) {
    const auto url = it->find("url");
    if (url != it->end() && url->is_string()) return std::string_view(url->get_ref<const std::string&>());
  }
  // An "image_url" of another type, or a map whose "url" is absent or not a text, ends here too.
  return std::nullopt;
}

bool is_base64_data_url(std::string_view url) {
  if (url.size() < 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "data:"[i]) return false;
  }
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string_view header = url.substr(0, comma);
  // The size test comes first because a header such as "data:" has 5 characters, and 5 - 7 would
  // wrap around.
  return header.size() >= 7 && header.substr(header.size() - 7) == ";base64";
}

}  // namespace velk_agent_harness::utils::image_utils
