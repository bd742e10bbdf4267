// [INPUT]
// - (none)
// [OUTPUT]
// - guess_image_type: the image type that a file name's extension names.
// - sniff_image_mime: the image type that a byte string's signature shows.
// - starts_like_svg: whether a byte string begins as an SVG document does.
// - detect_image_mime: the signature's type, or a fallback.
// - bind_detect_image_mime / set_detect_image_mime_binding: the detector as
//   callers that bind it lazily see it, replaceable and removable.
// [POS]
// Host MIME utilities: typing image bytes for data URLs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk_agent_harness::utils::mime_utils {

// The MIME type that the standard extension table gives for `name`, when that
// type is an image type ("image/..."); nothing otherwise. Follows Python's
// mimetypes.guess_type: the extension is the one posixpath.splitext finds (a
// name that is only dots and an extension, like ".png", has none), matched
// exactly first and then in lower case; a "data:" URL gives its declared type.
// Names of compressed files (".svgz", ".png.gz") give nothing.
std::optional<std::string> guess_image_type(std::string_view name);

// The image type whose signature `data` starts with: PNG, JPEG, GIF, WEBP or
// BMP (a BMP also needs a known header size, since "BM" alone is too weak to
// tell an image from text). Nothing when no signature matches.
std::optional<std::string> sniff_image_mime(std::string_view data);

// True when `data` starts like an SVG document: after an optional UTF-8
// byte-order mark, white space, an XML declaration, processing
// instructions, comments and a document type declaration, the first element
// is <svg>. SVG has no binary signature; this is its stand-in.
bool starts_like_svg(std::string_view data);

// sniff_image_mime(data), or `fallback` when no signature matches.
std::string detect_image_mime(std::string_view data, std::string_view fallback = "application/octet-stream");

// The detector that lazily binding callers use: `(data, fallback) -> type`.
using DetectImageMime = std::function<std::string(std::string_view data, std::string_view fallback)>;

// The bound detector, or null when it cannot be bound. detect_image_mime
// unless replaced.
std::shared_ptr<const DetectImageMime> bind_detect_image_mime();

// Replaces the detector; an empty function makes it unbindable. For the
// host's wiring and for tests.
void set_detect_image_mime_binding(DetectImageMime detector);
// Restores detect_image_mime.
void reset_detect_image_mime_binding();

}  // namespace velk_agent_harness::utils::mime_utils
