// [INPUT]
// - BaseProcessor, ProcessorContext (pipeline base).
// - is_image_content_item, get_image_url, is_base64_data_url,
//   MAX_IMAGE_READ_BYTES (utils.image_utils); detect_image_mime
//   (utils.mime_utils, bound when first needed); the HTTP client
//   (utils.http_client).
// [OUTPUT]
// - MediaInlinerProcessor, FileContentReader, FolderFileContentReader.
// [POS]
// Converts storage-provider URLs and local file paths in image items to
// base64 data URLs before the model is invoked.
//
// The media inliner ("media_inliner") is the last processor before the model
// call. Messages keep lightweight image references (http(s) URLs, relative
// media API paths "/api/media/files/<id>/content", local file paths); this
// processor replaces each one that can be read by the image itself, written
// as "data:<type>;base64,<data>", so the model receives the full image.
// References that cannot be read keep their address. A URL scheme ("file",
// "http", "https") is recognised in any letter case.
//
// What an image reference may reach is limited, since image items can come
// from users, tools and the model:
// - a local file is inlined only when it is a regular file that starts with a
//   known image signature (PNG, JPEG, GIF, WEBP, BMP), and at most
//   MAX_IMAGE_READ_BYTES + 1 bytes of it are ever read;
// - an http(s) image is fetched only from public addresses, checked on the
//   resolved address of every hop, unless built with allow_private_networks;
//   at most 5 redirects; every network wait is bounded by the resolve
//   time-out and the whole fetch by the fetch deadline; the body is abandoned
//   as soon as it grows past MAX_IMAGE_READ_BYTES;
// - a fetched body is inlined only when it starts with a known image
//   signature, or is declared "image/svg+xml" and starts like an SVG
//   document: anything else would fail the whole model call;
// - one process call takes at most the pass deadline: what is still being
//   resolved then is cancelled and keeps its address;
// - one process call inlines at most max_inline_bytes of data URLs in all:
//   an image is checked against what is left before it is read (a local
//   file by its size, a fetched body as it arrives), so the images of one
//   call are never all held in memory at once; references past the bound
//   keep their address;
// - only media API paths go to the file reader or the local API, whose URL is
//   built from checked parts, so no other endpoint of it can be reached;
// - log lines show addresses without user information, query string and
//   fragment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velk/async.hpp"
#include "velk_agent_harness/agent/context_management/pipeline/base.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace detail {

// Seconds allowed for each network wait of one image fetch (resolving,
// connecting, sending, each wait for response data).
inline constexpr double RESOLVE_TIMEOUT = 10.0;
// Seconds allowed for one image fetch as a whole, redirects included.
inline constexpr double FETCH_DEADLINE = 30.0;
// Seconds allowed for the resolutions of one process call together.
inline constexpr double PASS_DEADLINE = 60.0;
// Redirects one image fetch follows.
inline constexpr int MAX_REDIRECTS = 5;
// References one process call resolves at the same time.
inline constexpr int MAX_CONCURRENT_RESOLVES = 8;
// Bytes of data URLs one process call inlines in all.
inline constexpr std::int64_t MAX_INLINE_BYTES = std::int64_t{64} * 1024 * 1024;
// A relative media API path, matched from the start of the text; group 1 is
// the media file id.
inline constexpr std::string_view API_FILE_PATTERN = "/api/media/files/([^/]+)/content";
// The host's own local API server (scheme, host, port; no trailing slash).
inline constexpr std::string_view LOCAL_API_BASE_URL = "http://127.0.0.1:8000";

}  // namespace detail

// Reads stored media files for the media inliner; implemented by the host's
// business layer and handed to the processor.
class FileContentReader {
 public:
  virtual ~FileContentReader() = default;
  // The bytes of the stored file `file_id`, or nothing. The id is the text
  // the media path carried, undecoded: an implementation must treat it as
  // an opaque value and never let it name anything outside its own store.
  virtual velk::Awaitable<std::optional<std::string>> read(std::string file_id) = 0;
};

// A FileContentReader over one folder: file id "abc.png" is the file
// "abc.png" directly inside it. An id that is not a plain file name ("..",
// anything with "/" or "\\", control characters), or whose file leads out of
// the folder through a link, throws velk::PermissionError. A missing id, or
// one that names no regular file, gives nothing; a file larger than
// MAX_IMAGE_READ_BYTES throws velk::ValueError. Reads synchronously.
class FolderFileContentReader : public FileContentReader {
 public:
  explicit FolderFileContentReader(std::filesystem::path folder);
  velk::Awaitable<std::optional<std::string>> read(std::string file_id) override;

 private:
  std::filesystem::path folder_;
};

// How one image is fetched over HTTP.
struct ImageFetchSettings {
  double resolve_timeout = detail::RESOLVE_TIMEOUT;
  double fetch_deadline = detail::FETCH_DEADLINE;
  bool allow_private_networks = false;
  // An origin exempt from the private-network guard (the local API); "" none.
  std::string trusted_origin;
};

// What one process call may still inline, in bytes of data URLs. A source
// given one checks an image against what is left before it reads the image
// (or, for a body that arrives over the network, while it does), and takes
// the size of each data URL it gives; an image that does not fit is noted
// as refused and keeps its address. Used on the event loop's thread only.
class InlineBudget {
 public:
  explicit InlineBudget(std::int64_t bytes) : left_(bytes) {}
  // Bytes of data URLs still allowed.
  std::int64_t left() const noexcept { return left_; }
  // The most image bytes whose Base64 text still fits in what is left.
  std::int64_t image_bytes_left() const noexcept { return left_ / 4 * 3; }
  // Takes `bytes` from what is left; false, and nothing taken, when fewer are left.
  bool take(std::int64_t bytes) noexcept;
  // Notes one image left out for want of room.
  void refuse() noexcept { ++refused_; }
  // Images left out so far.
  std::int64_t refused() const noexcept { return refused_; }

 private:
  std::int64_t left_;
  std::int64_t refused_ = 0;
};

struct MediaInlinerOptions {
  std::shared_ptr<FileContentReader> file_content_reader;
  // Fetch images from loopback, private, link-local and other non-public
  // addresses too. Off by default.
  bool allow_private_networks = false;
  // Seconds for one image fetch as a whole; and for each network wait.
  double fetch_deadline = detail::FETCH_DEADLINE;
  double resolve_timeout = detail::RESOLVE_TIMEOUT;
  // Seconds for all resolutions of one process call together.
  double pass_deadline = detail::PASS_DEADLINE;
  // Bytes of data URLs one process call inlines in all.
  std::int64_t max_inline_bytes = detail::MAX_INLINE_BYTES;
  // Where media API paths are fetched when the reader gives nothing.
  std::string local_api_base_url = std::string(detail::LOCAL_API_BASE_URL);
};

class MediaInlinerProcessor : public BaseProcessor {
 public:
  explicit MediaInlinerProcessor(std::shared_ptr<FileContentReader> file_content_reader = nullptr);
  // Throws velk::ValueError for a time limit that is not a positive number,
  // a negative max_inline_bytes, or a local API base that is not an http(s)
  // origin.
  explicit MediaInlinerProcessor(MediaInlinerOptions options);

  // Always "media_inliner".
  std::string_view name() const noexcept override { return "media_inliner"; }

  // Always true: the deciding happens in process().
  velk::Awaitable<bool> should_process(ContextPtr context) override;

  // Resolves every image item of every list content whose URL is neither
  // empty nor already a base64 data URL and whose "image_url" is a map (a
  // plain-text "image_url" has nowhere to take the data URL, so it is not
  // read), up to detail::MAX_CONCURRENT_RESOLVES at a time, and once all
  // have ended writes each data URL into its item's "image_url"."url", in
  // place on the message objects (every holder sees it; the list is kept).
  // An item that is gone or no longer has an "image_url" map by then is
  // skipped. A resolution that raises is logged and leaves its item
  // unchanged. When the pass deadline comes first, the resolutions still
  // running are cancelled, their items keep their addresses and one warning
  // says how many; the rest is written back as usual. The data URLs of one
  // call come to at most max_inline_bytes (an InlineBudget the resolutions
  // share): the items past that keep their addresses, and one warning says
  // how many. The caller's own
  // cancellation passes on, and then nothing is written back. Logs how many
  // items were rewritten, when any were. Gives back the same context.
  velk::Awaitable<ContextPtr> process(ContextPtr context) override;

  // One reference, holding one permit of `sem` until it is resolved.
  velk::Awaitable<std::optional<std::string>> _resolve_with_semaphore(velk::AsyncSemaphore& sem, std::string url,
                                                                      InlineBudget* budget = nullptr);

  // Chooses the source by the reference's form: "file://" (the rest as a
  // local path), "http://" or "https://" (schemes in any letter case),
  // "/api/", else a local path.
  // Gives the data URL, or nothing when the image cannot be read or does
  // not fit in `budget` (none: no bound); a data URL given has been taken
  // from `budget`.
  virtual velk::Awaitable<std::optional<std::string>> _resolve_url(std::string url, InlineBudget* budget = nullptr);

  // A relative media API path: through the file reader when there is one
  // and it gives bytes, else over HTTP from the local API. Paths of another
  // form give nothing. Bytes the reader gave that do not fit in `budget`
  // give nothing, without a fetch.
  velk::Awaitable<std::optional<std::string>> _resolve_api_file(std::string path, InlineBudget* budget = nullptr);

  const std::shared_ptr<FileContentReader>& file_content_reader() const noexcept { return _file_reader; }
  const ImageFetchSettings& fetch_settings() const noexcept { return _fetch; }
  const std::string& local_api_base_url() const noexcept { return _local_api_base_url; }
  double pass_deadline() const noexcept { return _pass_deadline; }
  std::int64_t max_inline_bytes() const noexcept { return _max_inline_bytes; }

 private:
  std::shared_ptr<FileContentReader> _file_reader;
  ImageFetchSettings _fetch;
  std::string _local_api_base_url;
  double _pass_deadline = detail::PASS_DEADLINE;
  std::int64_t _max_inline_bytes = detail::MAX_INLINE_BYTES;
};

// An http(s) image as a data URL, typed by a "content-type" of "image/..."
// or else by its bytes; nothing (and a warning) when the fetch fails or the
// body is not an image. With a `budget`, a body is abandoned as soon as its
// Base64 text could no longer fit, and the image is refused (silently).
velk::Awaitable<std::optional<std::string>> _resolve_http(std::string url, ImageFetchSettings settings = {},
                                                         InlineBudget* budget = nullptr);

// A local image file as a data URL, typed by its name first; nothing when the
// path names no regular file (silently), or the file is too large, unreadable
// or not an image (with a warning). With a `budget`, a file whose Base64
// text would not fit in it is not read, and is refused (silently).
std::optional<std::string> _resolve_local_file(std::string_view path_str, InlineBudget* budget = nullptr);

// "data:" + _detect_mime(data, hint) + ";base64," + Base64 of data.
std::string _bytes_to_data_url(std::string_view data, std::string_view hint = "");

// The image type that `hint`'s extension names, else the bound detector's
// answer for `data` with the fallback "image/png", else "image/png".
std::string _detect_mime(std::string_view data, std::string_view hint = "");

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
