// What may be handed to the URL parser.
//
// Boost.URL (1.81) trips an assertion of its own on some text it should
// simply refuse: a scheme followed by one byte that no URL may hold
// ("http:\x80", "a:<"). A build with assertions on then aborts, so text from
// outside (a request's metadata, a server's redirect) is checked with
// url_bytes_allowed before any parser sees it.
#pragma once

#include <algorithm>
#include <string_view>

namespace velk {

// Whether `text` holds only bytes that may appear somewhere in a URL:
// printable ASCII other than space, '"', '<', '>', '\', '^', '`', '{', '|'
// and '}'. Controls, space and bytes of 0x80 and above give false.
inline bool url_bytes_allowed(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
  });
}

}  // namespace velk
