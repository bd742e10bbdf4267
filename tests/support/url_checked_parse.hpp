// Text checked with velk/url.hpp, then handed to Boost.URL the ways this
// code base does: the settings and the metadata checks, the HTTP client's
// targets and redirects, and the media inliner's base URL and log lines.
// Shared by the sweep in url_test.cpp and the fuzz driver url_fuzz.cpp; in a
// build with assertions on, a check that lets through text the parser
// cannot take ends the process.
#pragma once

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "velk/url.hpp"

namespace velk::testing {

namespace url_detail {

namespace urls = boost::urls;

// Reads the parts the callers read, and edits a copy as they do (nothing
// more: what else the parser offers is not used here).
inline std::size_t read_and_edit(urls::url_view u) {
  std::size_t seen = u.buffer().size();
  seen += u.encoded_host().size() + u.encoded_path().size() + u.encoded_query().size() + u.port().size();
  seen += static_cast<std::size_t>(u.scheme_id()) + u.has_authority() + u.has_userinfo() + u.has_port() +
          u.has_query() + u.has_fragment() + u.port_number();
  seen += u.host().size() + u.host_name().size();
  if (u.host_type() == urls::host_type::ipv4) seen += u.host_ipv4_address().to_string().size();
  if (u.host_type() == urls::host_type::ipv6) seen += u.host_ipv6_address().to_string().size();
  urls::url copy(u);
  copy.remove_userinfo();
  copy.remove_query();
  copy.remove_fragment();
  seen += copy.buffer().size();
  return seen;
}

// A resolved redirect as the HTTP client takes it: its text, checked and
// parsed again.
inline std::size_t reparse(const urls::url& dest) {
  const std::string_view text = dest.buffer();
  if (!velk::is_http_url(text)) return 0;
  auto u = urls::parse_uri(text);
  return u ? read_and_edit(*u) : 0;
}

}  // namespace url_detail

// Parses `text` as the callers do once it passes their check; gives how many
// parses succeeded (the sweep counts them to know it reached the parser).
inline std::size_t parse_checked_url_text(std::string_view text) {
  namespace urls = boost::urls;
  using url_detail::read_and_edit;
  using url_detail::reparse;
  std::size_t parsed = 0;
  static const urls::url_view base = urls::parse_uri("http://h.example/a/b/c?q#f").value();
  static const urls::url_view locations[] = {
      urls::parse_uri_reference("../x?y").value(), urls::parse_uri_reference("//other.example/p").value(),
      urls::parse_uri_reference(".").value(), urls::parse_uri_reference("").value(),
      urls::parse_uri_reference("http://h.example").value()};
  if (velk::is_http_url(text)) {
    if (auto u = urls::parse_uri(text)) {
      ++parsed;
      read_and_edit(*u);
      // The URL as the base of a redirect, once the HTTP client took it as
      // a target: a host, and a path that is empty or begins with "/".
      const auto path = u->encoded_path();
      const bool target = !u->encoded_host().empty() && (path.empty() || path.front() == '/');
      for (const urls::url_view& location : locations) {
        urls::url dest;
        if (target && urls::resolve(*u, location, dest)) reparse(dest);
      }
    }
    // The media inliner's local API origin: only a host and a port.
    auto u = urls::parse_absolute_uri(text);
    if (u && !u->encoded_host().empty() && !u->has_userinfo() && u->encoded_path().empty() && !u->has_query()) {
      ++parsed;
      urls::url edited(*u);
      edited.set_encoded_path("/api/media/files/x/content");
      edited.set_encoded_query("a=b");
      read_and_edit(edited);
    }
  }
  // The text as a redirect's location, or a reference shown in a log line.
  if (velk::is_http_url(text) || velk::is_relative_url_reference(text)) {
    if (auto ref = urls::parse_uri_reference(text)) {
      ++parsed;
      read_and_edit(*ref);
      urls::url dest;
      if (urls::resolve(base, *ref, dest)) reparse(dest);
    }
  }
  return parsed;
}

}  // namespace velk::testing
