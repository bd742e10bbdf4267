/*
 * Types images in two independent ways: from a name, by its extension or its data URL's declared
 * type, and from the leading bytes of the data. The byte path goes from signature matching to a
 * detector that adds a fallback, and that detector is what a process-wide slot holds at first.
 * Callers receive the slot's content as a shared pointer taken under a mutex, so a detector they
 * hold survives a later replacement. The SVG check stands apart: neither path calls it.
 */
#include "velk_agent_harness/utils/mime_utils.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

namespace velk_agent_harness::utils::mime_utils {

namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// The image rows of the standard (strict) extension table, plus .webp.
constexpr std::array<ExtensionType, 24> kImageTypes{{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ief", "image/ief"},
    {".jpe", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".pbm", "image/x-portable-bitmap"},
    {".pgm", "image/x-portable-graymap"},
    {".png", "image/png"},
    {".pnm", "image/x-portable-anymap"},
    {".ppm", "image/x-portable-pixmap"},
    {".ras", "image/x-cmu-raster"},
    {".rgb", "image/x-rgb"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".webp", "image/webp"},
    {".xbm", "image/x-xbitmap"},
    {".xpm", "image/x-xpixmap"},
    {".xwd", "image/x-xwindowdump"},
}};

// Compares case-sensitively, so callers lower the case themselves. The returned view points into a
// string literal and stays valid after the call.
std::optional<std::string_view> table_lookup(std::string_view ext) {
  for (const auto& row : kImageTypes) {
    if (row.extension == ext) return row.type;
  }
  return std::nullopt;
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// posixpath.splitext: the extension of the last path component, unless that
// component is only leading dots and the extension.
std::string_view splitext_ext(std::string_view p) {
  const std::size_t sep = p.rfind('/');
  const std::size_t dot = p.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A dot before the last slash belongs to a directory: "a.b/c" has no extension.
  if (sep != std::string_view::npos && dot < sep) return {};
  std::size_t i = sep == std::string_view::npos ? 0 : sep + 1;
  // Some character other than a dot must come before the last dot: "a.png" gives ".png", while
  // "..png" runs out of the loop and gives nothing.
  for (; i < dot; ++i) {
    if (p[i] != '.') return p.substr(dot);
  }
  return {};
}

// Reads four bytes, lowest first, with no bounds check: the caller must ensure that at + 4 does
// not exceed the size. Going through unsigned char keeps bytes of 0x80 and above from being
// sign-extended into the higher bits.
std::uint32_t le32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

std::mutex& binding_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const DetectImageMime> reference_binding() {
  return std::make_shared<const DetectImageMime>(
      [](std::string_view data, std::string_view fallback) { return detect_image_mime(data, fallback); });
}

// Hands out a reference to the slot itself, so hold binding_mutex() for as long as it is used.
std::shared_ptr<const DetectImageMime>& binding_slot() {
  static std::shared_ptr<const DetectImageMime> slot = reference_binding();
  return slot;
}

}  // namespace

std::optional<std::string> guess_image_type(std::string_view name) {
  // A leading "scheme:" is split off first, as a URL's would be.
  std::string_view rest = name;
  const std::size_t colon = name.find(':');
  // A colon at the start, or one after a slash, is part of the name: "dir/a:b.png" stays whole,
  // while "file:a.PNG" leaves "a.PNG".
  if (colon != std::string_view::npos && colon > 0 && name.substr(0, colon).find('/') == std::string_view::npos) {
    const std::string scheme = ascii_lower(name.substr(0, colon));
    rest = name.substr(colon + 1);
    if (scheme == "data") {
      // data:[<type>][;...],<data>
      const std::size_t comma = rest.find(',');
      if (comma == std::string_view::npos) return std::nullopt;
      const std::size_t semi = rest.substr(0, comma).find(';');
      // For "data:image/png;base64,AAAA" the comma is at 16 and the semicolon at 9 of the rest, so
      // the type is "image/png". The semicolon is searched for only before the comma, since the
      // data may contain one too.
      std::string_view type = semi == std::string_view::npos ? rest.substr(0, comma) : rest.substr(0, semi);
      // An equals sign means that a parameter stands where the type would be, so no type was
      // declared.
      if (type.find('=') != std::string_view::npos || type.find('/') == std::string_view::npos) return std::nullopt;
      if (type.substr(0, 6) != "image/") return std::nullopt;
      return std::string(type);
    }
  }
  const std::string_view ext = splitext_ext(rest);
  if (ext.empty()) return std::nullopt;
  if (auto t = table_lookup(ext)) return std::string(*t);
  if (auto t = table_lookup(ascii_lower(ext))) return std::string(*t);
  return std::nullopt;
}

std::optional<std::string> sniff_image_mime(std::string_view d) {
  using namespace std::string_view_literals;
  // substr(0, n) shortens itself to the data available, so input that is too short, even empty,
  // simply compares unequal.
  if (d.substr(0, 8) == "\x89PNG\r\n\x1a\n"sv) return "image/png";
  if (d.substr(0, 3) == "\xff\xd8\xff"sv) return "image/jpeg";
  if (d.substr(0, 6) == "GIF87a"sv || d.substr(0, 6) == "GIF89a"sv) return "image/gif";
  // The size test must come first: substr(8, 4) throws when fewer than eight bytes exist.
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF"sv && d.substr(8, 4) == "WEBP"sv) return "image/webp";
  // The header size follows the 14-byte file header, so bytes 14 to 17 must exist before le32
  // reads them. Bytes 28 00 00 00 there give 40, which is accepted.
  if (d.size() >= 18 && d.substr(0, 2) == "BM"sv) {
    // BITMAPCOREHEADER, OS/2 v2 (16/64) and BITMAPINFOHEADER v1..v5.
    switch (le32(d, 14)) {
      case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124:
        return "image/bmp";
      default:
        break;
    }
  }
  return std::nullopt;
}

bool starts_like_svg(std::string_view d) {
  using namespace std::string_view_literals;
  if (d.substr(0, 3) == "\xEF\xBB\xBF"sv) d.remove_prefix(3);
  const auto skip_blanks = [&] {
    const std::size_t at = d.find_first_not_of(" \t\r\n"sv);
    d.remove_prefix(at == std::string_view::npos ? d.size() : at);
  };
  // Skips the construct that opens with `open` and ends with `close`;
  // false when `d` does not open with it or it never ends.
  const auto skip = [&](std::string_view open, std::string_view close) {
    if (d.substr(0, open.size()) != open) return false;
    // The search starts after the opening mark so that the two cannot share characters: "<!-->" is
    // an unclosed comment. `d` moves only on success, which lets the loop below try one construct
    // after another.
    const std::size_t end = d.find(close, open.size());
    if (end == std::string_view::npos) return false;
    d.remove_prefix(end + close.size());
    return true;
  };
  for (;;) {
    skip_blanks();
    if (skip("<?"sv, "?>"sv) || skip("<!--"sv, "-->"sv)) continue;
    if (d.substr(0, 9) == "<!DOCTYPE"sv) {
      // An internal subset in brackets may hold ">" of its own.
      const std::size_t bracket = d.find('[');
      const std::size_t close = d.find('>');
      // In `<!DOCTYPE svg [<!ENTITY a "b">]>` the first ">" lies inside the brackets, so the
      // subset is skipped up to "]" and the real ">" must follow. A "[" after the first ">"
      // belongs to later content and is ignored.
      if (bracket != std::string_view::npos && bracket < close) {
        if (!skip("<!DOCTYPE"sv, "]"sv)) return false;
        skip_blanks();
        if (d.empty() || d.front() != '>') return false;
        d.remove_prefix(1);
      } else if (!skip("<!DOCTYPE"sv, ">"sv)) {
        return false;
      }
      continue;
    }
    break;
  }
  // The fifth byte must end the element name: "<svg>" passes and "<svgx>" does not. Data cut off
  // right after "<svg" is also refused, and the size test keeps d[4] in range.
  return d.size() > 4 && d.substr(0, 4) == "<svg"sv && std::string_view(" \t\r\n/>"sv).find(d[4]) != std::string_view::npos;
}

// SVG text has no signature here, so it gets the fallback like any unknown data.
std::string detect_image_mime(std::string_view data, std::string_view fallback) {
  if (auto t = sniff_image_mime(data)) return std::move(*t);
  return std::string(fallback);
}

std::shared_ptr<const DetectImageMime> bind_detect_image_mime() {
  // The lock covers only the copy of the pointer; the caller runs the detector after it is
  // released.
  std::lock_guard lock(binding_mutex());
  return binding_slot();
}

void set_detect_image_mime_binding(DetectImageMime detector) {
  std::lock_guard lock(binding_mutex());
  // An empty function is stored as null rather than wrapped, so binding callers can test the
  // pointer instead of hitting std::bad_function_call.
  binding_slot() = detector ? std::make_shared<const DetectImageMime>(std::move(detector)) : nullptr;
}

void reset_detect_image_mime_binding() {
  std::lock_guard lock(binding_mutex());
  binding_slot() = reference_binding();
}

}  // namespace velk_agent_harness::utils::mime_utils
