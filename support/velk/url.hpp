// What may be handed to the URL parser.
//
// Boost.URL (1.81) trips assertions of its own on some text it should simply
// refuse: a scheme followed by one byte that no URL may hold ("http:\x80",
// "a:<"), or by one delimiter and nothing else ("http:?", "http:#",
// "http:["). A build with assertions on then aborts. Text from outside (a
// setting, a request's metadata, a server's redirect) therefore reaches the
// parser only in the shapes this code base uses, checked here first: an http
// or https URL with an authority (is_http_url), and for a redirect also a
// relative reference (is_relative_url_reference). Anything else is refused
// the way the caller refuses any bad URL.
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

// Whether `text` begins with "http://" or "https://" in any letter case and
// holds only the bytes url_bytes_allowed admits. After the "//" the parser
// reads an authority, where none of its assertions can fire; whether the
// host, port and the rest are valid is for the parser and the caller to say.
inline bool is_http_url(std::string_view text) noexcept {
  const auto starts_with = [text](std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char c) {
             return p == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
           });
  };
  return (starts_with("http://") || starts_with("https://")) && url_bytes_allowed(text);
}

// Whether `text` is a reference without a scheme ("/a", "a/b?q", "//host/a",
// "?q", "#f", ""): no ':' before the first '/', '?' or '#', and only the
// bytes url_bytes_allowed admits. The parser then never takes it for an
// absolute URL, so it reads it as a relative reference, which is safe.
inline bool is_relative_url_reference(std::string_view text) noexcept {
  return text.substr(0, text.find_first_of("/?#")).find(':') == std::string_view::npos && url_bytes_allowed(text);
}

}  // namespace velk
