#include "velk_agent_harness/agent/context_management/pipeline/processors/media_inliner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/url.hpp"
#include "velk_agent_harness/utils/http_client.hpp"
#include "velk_agent_harness/utils/image_utils.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"
#include "velk_agent_harness/utils/mime_utils.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

namespace image_utils = velk_agent_harness::utils::image_utils;
namespace mime_utils = velk_agent_harness::utils::mime_utils;
namespace http_client = velk_agent_harness::utils::http_client;
namespace urls = boost::urls;
using image_utils::MAX_IMAGE_READ_BYTES;

velk::Logger& logger() {
  static velk::Logger& l = utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.media_inliner");
  return l;
}


// ----------------------------------------------------------- addresses --

// A URL scheme compares without regard to letter case: "HTTP://" is "http://".
bool has_scheme(std::string_view s, std::string_view scheme_and_slashes) {
  return s.size() >= scheme_and_slashes.size() &&
         urls::grammar::ci_is_equal(s.substr(0, scheme_and_slashes.size()), scheme_and_slashes);
}

bool is_web_address(std::string_view s) { return has_scheme(s, "http://") || has_scheme(s, "https://"); }

bool is_network_address(std::string_view s) { return is_web_address(s) || velk::py::startswith(s, "/api/"); }

// What delimits the parts of a URL, and what never needs an escape.
constexpr urls::grammar::lut_chars kDelimitersAndPlain =
    urls::unreserved_chars + urls::sub_delim_chars + urls::grammar::lut_chars("/?#@");

// `text` parsed as a URL reference, with what may carry secrets dropped:
// user information, query and fragment. Nothing when it does not parse.
std::optional<std::string> without_secrets(std::string text) {
  // Only an http or https URL or a reference without a scheme reaches the parser (velk/url.hpp).
  for (;;) {
    if (!velk::is_http_url(text) && !velk::is_relative_url_reference(text)) return std::nullopt;
    const auto parsed = urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    // The parser ends the user information at its first "@" and lets the
    // rest pass as a path ("u:p@ss@host/x"); the user information runs to
    // the last "@" before the path, so escape the earlier ones and look again.
    const auto path = parsed->encoded_path();
    if (parsed->has_authority() && !path.empty() && path.front() == '@') {
      text.replace(text.find('@', text.find("//") + 2), 1, "%40");
      continue;
    }
    urls::url u(*parsed);
    u.remove_userinfo();
    u.remove_query();
    u.remove_fragment();
    return std::string(u.buffer());
  }
}

// An http(s) URL or media API path as log lines show it: without the user
// information of its authority, its query and its fragment. Other
// references are shown whole.
std::string shown(std::string_view address) {
  if (!is_network_address(address)) return velk::py::to_valid_utf8(address);
  if (auto shown = without_secrets(std::string(address))) return std::move(*shown);
  // Not a valid URL as written (blanks, control or non-ASCII characters):
  // escape all but the delimiters (and the scheme's ":") to find its parts,
  // then undo the escapes, so that the rest shows as it was written.
  const std::size_t after_scheme = is_web_address(address) ? address.find(':') + 1 : 0;
  std::string escaped(address.substr(0, after_scheme));
  escaped += urls::encode(address.substr(after_scheme), kDelimitersAndPlain);
  if (const auto shown = without_secrets(std::move(escaped))) {
    return velk::py::to_valid_utf8(urls::pct_string_view(*shown).decode());
  }
  return "(not a valid URL)";
}

// The first 80 characters of what shown() gives.
std::string shown80(std::string_view address) { return velk::py::slice(shown(address), 0, 80); }

// ------------------------------------------------------------ local files --

enum class ReadKind { not_regular, too_large, no_room, bytes };

struct FileRead {
  ReadKind kind = ReadKind::not_regular;
  std::int64_t size = 0;  // for too_large: the size found
  std::string bytes;
};

constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void throw_os_error(int err, std::string_view path) {
  const std::string text = "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err) + ": " +
                           velk::py::repr(std::string(path));
  if (err == EACCES || err == EPERM) throw velk::PermissionError(text);
  throw velk::OSError(text);
}

// The first bytes of a regular file, never more than `cap` + 1 of them,
// whatever size the file system reports (files under /proc report 0).
// "Not a regular file" covers a missing path, a dangling or looping link and
// a path through a non-directory; other errors throw. A file within `cap`
// but larger than `room` is "no room": not read when its size says so, and
// dropped once it grows past `room` while it is read.
FileRead read_regular_file(const std::string& path, std::int64_t cap, std::int64_t room = kUnbounded) {
  FileRead out;
  if (path.find('\0') != std::string::npos) return out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return out;
    throw_os_error(err, path);
  }
  if (!S_ISREG(st.st_mode)) return out;
  if (st.st_size > cap) {
    out.kind = ReadKind::too_large;
    out.size = st.st_size;
    return out;
  }
  if (st.st_size > room) {
    out.kind = ReadKind::no_room;
    return out;
  }
  // Non-blocking, so that a path swapped for a FIFO cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) return out;

  const auto limit = static_cast<std::size_t>(std::min(cap, room)) + 1;
  std::string data;
  data.resize(std::min<std::size_t>(limit, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096));
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() >= limit) break;
      data.resize(std::min(limit, data.size() * 2));
    }
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  if (static_cast<std::int64_t>(got) > room && room < cap) {
    out.kind = ReadKind::no_room;
    return out;
  }
  if (static_cast<std::int64_t>(got) > cap) {
    out.kind = ReadKind::too_large;
    out.size = std::max<std::int64_t>(st.st_size, static_cast<std::int64_t>(got));
    return out;
  }
  out.kind = ReadKind::bytes;
  out.size = static_cast<std::int64_t>(got);
  out.bytes = std::move(data);
  return out;
}

// ------------------------------------------------------------- media API --

struct ApiFilePath {
  std::string file_id;
  std::string_view rest;  // what follows "/content"
};

// detail::API_FILE_PATTERN, matched from the start of `path`.
std::optional<ApiFilePath> match_api_file_path(std::string_view path) {
  constexpr std::string_view prefix = "/api/media/files/";
  constexpr std::string_view suffix = "/content";
  if (!velk::py::startswith(path, prefix)) return std::nullopt;
  const std::size_t end = path.find('/', prefix.size());
  if (end == std::string_view::npos || end == prefix.size()) return std::nullopt;
  if (path.substr(end, suffix.size()) != suffix) return std::nullopt;
  return ApiFilePath{std::string(path.substr(prefix.size(), end - prefix.size())), path.substr(end + suffix.size())};
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// `text` percent-encoded for one part of a URL: what `allowed` admits stays
// as it is, and so do escapes that are already valid; a "%" that begins none
// is encoded like anything else. Control characters are refused.
std::string encode_part(std::string_view text, const urls::grammar::lut_chars& allowed) {
  for (const char c : text) {
    if (is_control(static_cast<unsigned char>(c))) throw velk::ValueError("refused: control character in the media path");
  }
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t pct = text.find('%', start);
    out += urls::encode(text.substr(start, pct == std::string_view::npos ? pct : pct - start), allowed);
    if (pct == std::string_view::npos) return out;
    const bool escape = pct + 2 < text.size() && urls::grammar::hexdig_chars(text[pct + 1]) &&
                        urls::grammar::hexdig_chars(text[pct + 2]);
    out += escape ? "%" : "%25";
    start = pct + 1;
  }
}

// The local API URL of a media path: the base, then
// "/api/media/files/<id>/content" and the path's query. The id must stay one
// path segment (never ".", "..", or anything that decodes to a separator or
// a control character); after "/content" only a query or fragment may
// follow. Throws velk::ValueError saying why a path is refused.
std::string local_api_url(const std::string& base, const ApiFilePath& p) {
  if (!p.rest.empty() && p.rest.front() != '?' && p.rest.front() != '#') {
    throw velk::ValueError("refused: unexpected text after the media path");
  }
  const std::string segment = encode_part(p.file_id, urls::pchars);
  const std::string decoded = urls::pct_string_view(segment).decode();
  bool plain = decoded != "." && decoded != "..";
  for (unsigned char c : decoded) plain = plain && c != '/' && c != '\\' && !is_control(c);
  if (!plain) throw velk::ValueError("refused: the file id is not a plain name");

  boost::urls::url u = boost::urls::parse_absolute_uri(base).value();
  u.set_encoded_path("/api/media/files/" + segment + "/content");
  if (!p.rest.empty() && p.rest.front() == '?') {
    std::string_view query = p.rest.substr(1);
    query = query.substr(0, query.find('#'));
    u.set_encoded_query(encode_part(query, urls::pchars + urls::grammar::lut_chars("/?")));
  }
  return std::string(u.buffer());
}

using Outcome = velk::Outcome<std::optional<std::string>>;

// Awaits one resolution and keeps how it ended in `outcome` the moment it
// ends; a cancellation is kept too, as an error.
velk::Awaitable<void> settle(velk::Awaitable<std::optional<std::string>> resolution, Outcome* outcome) {
  try {
    outcome->value.emplace(co_await std::move(resolution));
  } catch (...) {
    outcome->error = std::current_exception();
  }
}

// A time limit in seconds as a clock duration; beyond a century it makes no
// difference, and the conversion could overflow.
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(value, 100.0 * 365 * 24 * 3600)));
}

void check_seconds(double value, const char* what) {
  if (!(value > 0) || !std::isfinite(value)) {
    throw velk::ValueError(std::string(what) + " must be a positive number of seconds");
  }
}

std::string checked_base_url(std::string base) {
  const bool parsable = velk::is_http_url(base);  // what the parser may be given (velk/url.hpp)
  auto parsed = boost::urls::parse_absolute_uri(parsable ? std::string_view(base) : std::string_view());
  const bool ok = parsable && parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                             parsed->scheme_id() == boost::urls::scheme::https) &&
                  parsed->has_authority() && !parsed->encoded_host().empty() && !parsed->has_userinfo() &&
                  parsed->encoded_path().empty() && !parsed->has_query() && !parsed->has_fragment();
  if (!ok) throw velk::ValueError("local_api_base_url must be an http(s) origin without a path: " + base);
  return base;
}

}  // namespace

// ------------------------------------------------------------ data URLs --

std::string _detect_mime(std::string_view data, std::string_view hint) {
  if (!hint.empty()) {
    if (auto guessed = mime_utils::guess_image_type(hint)) return std::move(*guessed);
  }
  const auto detector = mime_utils::bind_detect_image_mime();
  if (!detector) return "image/png";
  return (*detector)(data, "image/png");
}

std::string _bytes_to_data_url(std::string_view data, std::string_view hint) {
  return "data:" + _detect_mime(data, hint) + ";base64," + velk::base64_encode(data);
}

// ----------------------------------------------------------- byte bound --

bool InlineBudget::take(std::int64_t bytes) noexcept {
  if (bytes > left_) return false;
  left_ -= bytes;
  return true;
}

namespace {

// `data_url` when it still fits in `budget` (taken from it then), else
// nothing and the image is noted as refused. No budget: no bound.
std::optional<std::string> within(std::string data_url, InlineBudget* budget) {
  if (budget && !budget->take(static_cast<std::int64_t>(data_url.size()))) {
    budget->refuse();
    return std::nullopt;
  }
  return data_url;
}

}  // namespace

// ---------------------------------------------------------------- sources --

std::optional<std::string> _resolve_local_file(std::string_view path_str, InlineBudget* budget) {
  const std::string path(path_str);
  try {
    // Read and encoded at once, with nothing else running in between: what
    // is left of the budget cannot change before the data URL is taken from it.
    FileRead file = read_regular_file(path, MAX_IMAGE_READ_BYTES, budget ? budget->image_bytes_left() : kUnbounded);
    if (file.kind == ReadKind::not_regular) return std::nullopt;
    if (file.kind == ReadKind::no_room) {
      budget->refuse();
      return std::nullopt;
    }
    if (file.kind == ReadKind::too_large) {
      logger().warningf("[MediaInliner] Local file too large (%d bytes): %s", file.size, velk::py::to_valid_utf8(path));
      return std::nullopt;
    }
    // Only image files: anything else (keys, configuration, /proc entries,
    // text) never leaves the machine.
    if (!mime_utils::sniff_image_mime(file.bytes)) throw velk::ValueError("not a recognised image file");
    return within(_bytes_to_data_url(file.bytes, path), budget);
  } catch (const std::exception& e) {
    logger().warningf("[MediaInliner] Local file read failed for %s: %s", velk::py::to_valid_utf8(path), e.what());
  }
  return std::nullopt;
}

velk::Awaitable<std::optional<std::string>> _resolve_http(std::string url, ImageFetchSettings settings,
                                                         InlineBudget* budget) {
  std::exception_ptr error;
  // Fetches running side by side each see what is left when they start;
  // which of them fit is settled as each ends.
  const std::int64_t room = budget ? budget->image_bytes_left() : kUnbounded;
  try {
    http_client::HttpClientOptions options;
    options.timeout = settings.resolve_timeout;
    options.deadline = settings.fetch_deadline;
    options.max_redirects = detail::MAX_REDIRECTS;
    options.max_body_bytes = static_cast<std::uint64_t>(std::min(MAX_IMAGE_READ_BYTES, room));
    options.allow_private_networks = settings.allow_private_networks;
    options.trusted_origin = settings.trusted_origin;
    const http_client::HttpClient client(std::move(options));
    const http_client::HttpResponse response = co_await client.get(url);

    std::string declared;
    const std::string content_type = response.header("content-type");
    if (!content_type.empty()) declared = velk::py::strip(std::string_view(content_type).substr(0, content_type.find(';')));
    // Only images: anything else would fail the whole model call. SVG has no
    // binary signature, so a body declared as SVG must start like one.
    const bool image = mime_utils::sniff_image_mime(response.body) ||
                       (declared == "image/svg+xml" && mime_utils::starts_like_svg(response.body));
    if (!image) {
      const std::string shown_type = velk::py::slice(velk::py::to_valid_utf8(declared), 0, 80);
      throw velk::ValueError("the response is not an image" + (declared.empty() ? "" : " (" + shown_type + ")"));
    }
    std::string mime = declared;
    if (mime.empty() || !velk::py::startswith(mime, "image/")) mime = _detect_mime(response.body);
    co_return within("data:" + mime + ";base64," + velk::base64_encode(response.body), budget);
  } catch (...) {
    error = std::current_exception();
  }
  velk::rethrow_if_cancelled(error);
  try {
    std::rethrow_exception(error);
  } catch (const http_client::ResponseTooLarge& e) {
    if (room < MAX_IMAGE_READ_BYTES && e.received() <= static_cast<std::uint64_t>(MAX_IMAGE_READ_BYTES)) {
      budget->refuse();  // within the size limit, past what is left of the budget
      co_return std::nullopt;
    }
    logger().warningf("[MediaInliner] HTTP response too large (%d bytes): %s", static_cast<std::int64_t>(e.received()),
                      shown80(url));
  } catch (...) {
    logger().warningf("[MediaInliner] HTTP fetch failed for %s: %s", shown80(url), velk::error_message(std::current_exception()));
  }
  co_return std::nullopt;
}

// ------------------------------------------------------ folder file reader --

FolderFileContentReader::FolderFileContentReader(std::filesystem::path folder) : folder_(std::move(folder)) {}

velk::Awaitable<std::optional<std::string>> FolderFileContentReader::read(std::string file_id) {
  bool plain = !file_id.empty() && file_id != "." && file_id != "..";
  for (unsigned char c : file_id) plain = plain && c != '/' && c != '\\' && !is_control(c);
  if (!plain) throw velk::PermissionError("file id is not a plain file name");

  // The file, links resolved, must sit directly in the folder, links resolved.
  const std::filesystem::path root = std::filesystem::weakly_canonical(folder_);
  const std::filesystem::path file = std::filesystem::weakly_canonical(folder_ / file_id);
  if (file.parent_path() != root) throw velk::PermissionError("file id leads outside the media folder");

  FileRead got = read_regular_file(file.string(), MAX_IMAGE_READ_BYTES);
  if (got.kind == ReadKind::too_large) {
    throw velk::ValueError("media file too large (" + std::to_string(got.size) + " bytes)");
  }
  if (got.kind == ReadKind::not_regular) co_return std::nullopt;
  co_return std::move(got.bytes);
}

// --------------------------------------------------------------- processor --

MediaInlinerProcessor::MediaInlinerProcessor(std::shared_ptr<FileContentReader> file_content_reader)
    : _file_reader(std::move(file_content_reader)), _local_api_base_url(detail::LOCAL_API_BASE_URL) {}

MediaInlinerProcessor::MediaInlinerProcessor(MediaInlinerOptions options)
    : _file_reader(std::move(options.file_content_reader)),
      _local_api_base_url(checked_base_url(std::move(options.local_api_base_url))) {
  check_seconds(options.fetch_deadline, "fetch_deadline");
  check_seconds(options.resolve_timeout, "resolve_timeout");
  check_seconds(options.pass_deadline, "pass_deadline");
  if (options.max_inline_bytes < 0) throw velk::ValueError("max_inline_bytes must not be negative");
  _pass_deadline = options.pass_deadline;
  _max_inline_bytes = options.max_inline_bytes;
  _fetch.allow_private_networks = options.allow_private_networks;
  _fetch.fetch_deadline = options.fetch_deadline;
  _fetch.resolve_timeout = options.resolve_timeout;
}

velk::Awaitable<bool> MediaInlinerProcessor::should_process(ContextPtr) { co_return true; }

velk::Awaitable<ContextPtr> MediaInlinerProcessor::process(ContextPtr context) {
  struct Pending {
    std::size_t message_index;
    std::size_t item_index;
    std::string url;
  };
  std::vector<Pending> pending;
  if (context->messages) {
    const MessageList& messages = *context->messages;
    for (std::size_t mi = 0; mi < messages.size(); ++mi) {
      if (!messages[mi] || !messages[mi]->content.is_array()) continue;
      const Json& items = messages[mi]->content;
      for (std::size_t ii = 0; ii < items.size(); ++ii) {
        if (!image_utils::is_image_content_item(items[ii])) continue;
        const std::optional<std::string_view> url = image_utils::get_image_url(items[ii]);
        if (!url || url->empty() || image_utils::is_base64_data_url(*url)) continue;
        // Only an "image_url" map can take the data URL: an image that could
        // not be written back is not read either.
        if (!items[ii].at("image_url").is_object()) continue;
        pending.push_back(Pending{mi, ii, std::string(*url)});
      }
    }
  }
  if (pending.empty()) co_return context;

  // Each outcome is kept as soon as its resolution ends, so that what ended
  // before the pass deadline is written back even when the rest is cut off.
  velk::AsyncSemaphore sem(detail::MAX_CONCURRENT_RESOLVES);
  InlineBudget budget(_max_inline_bytes);
  std::vector<Outcome> outcomes(pending.size());
  std::vector<velk::Awaitable<void>> resolutions;
  resolutions.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    resolutions.push_back(settle(_resolve_with_semaphore(sem, pending[i].url, &budget), &outcomes[i]));
  }
  bool deadline_passed = false;
  try {
    co_await velk::with_timeout(velk::gather(std::move(resolutions)), seconds(_pass_deadline));
  } catch (const velk::TimeoutError&) {
    deadline_passed = true;  // the caller's cancellation is no TimeoutError: it passes on
  }
  // Cut off by the deadline: never started, or cancelled while running.
  const auto unresolved = [deadline_passed](const Outcome& o) {
    return deadline_passed && !o.value && (!o.error || velk::is_cancellation(o.error));
  };
  if (deadline_passed) {
    const auto left = static_cast<std::int64_t>(std::count_if(outcomes.begin(), outcomes.end(), unresolved));
    if (left > 0) {
      logger().warningf("[MediaInliner] Pass deadline of %ss passed; %d image reference(s) left unresolved",
                        _pass_deadline, left);
    }
  }

  if (budget.refused() > 0) {
    logger().warningf("[MediaInliner] Inline limit of %d bytes reached; %d image reference(s) left unresolved",
                      _max_inline_bytes, budget.refused());
  }

  std::int64_t resolved_count = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Pending& p = pending[i];
    auto& outcome = outcomes[i];
    if (unresolved(outcome)) continue;
    if (outcome.error) {
      velk::rethrow_if_cancelled(outcome.error);
      logger().warningf("[MediaInliner] Failed to resolve %s: %s", shown80(p.url), velk::error_message(outcome.error));
      continue;
    }
    if (!outcome.value || !*outcome.value) continue;
    // The list may have changed while the resolutions ran: check every step.
    const auto& messages = context->messages;
    if (!messages || p.message_index >= messages->size() || !(*messages)[p.message_index]) continue;
    Json& content = (*messages)[p.message_index]->content;
    if (!content.is_array() || p.item_index >= content.size()) continue;
    Json& item = content[p.item_index];
    if (!item.is_object()) continue;
    auto image_url = item.find("image_url");
    if (image_url == item.end() || !image_url->is_object()) continue;
    (*image_url)["url"] = std::move(**outcome.value);
    ++resolved_count;
  }
  if (resolved_count > 0) {
    logger().infof("[MediaInliner] Resolved %d/%d image reference(s) to base64", resolved_count,
                   static_cast<std::int64_t>(pending.size()));
  }
  co_return context;
}

velk::Awaitable<std::optional<std::string>> MediaInlinerProcessor::_resolve_with_semaphore(velk::AsyncSemaphore& sem,
                                                                                          std::string url,
                                                                                          InlineBudget* budget) {
  velk::AsyncSemaphore::Permit permit = co_await sem.acquire();
  co_return co_await _resolve_url(std::move(url), budget);
}

velk::Awaitable<std::optional<std::string>> MediaInlinerProcessor::_resolve_url(std::string url, InlineBudget* budget) {
  if (has_scheme(url, "file://")) co_return _resolve_local_file(std::string_view(url).substr(7), budget);
  if (is_web_address(url)) co_return co_await _resolve_http(std::move(url), _fetch, budget);
  if (velk::py::startswith(url, "/api/")) co_return co_await _resolve_api_file(std::move(url), budget);
  co_return _resolve_local_file(url, budget);
}

velk::Awaitable<std::optional<std::string>> MediaInlinerProcessor::_resolve_api_file(std::string path,
                                                                                     InlineBudget* budget) {
  const std::optional<ApiFilePath> match = match_api_file_path(path);
  if (!match) {
    logger().warningf("[MediaInliner] HTTP fetch failed for %s: %s", shown80(path), "refused: not a media file path");
    co_return std::nullopt;
  }

  if (_file_reader) {
    const std::string file_id = match->file_id;
    auto read_start = [this, file_id] { return _file_reader->read(file_id); };
    velk::Outcome<std::optional<std::string>> read = co_await velk::settle(std::move(read_start));
    if (read.ok()) {
      const std::optional<std::string>& bytes = *read.value;
      if (bytes && !bytes->empty()) {
        // Refused before it is encoded when its Base64 text could not fit.
        if (budget && static_cast<std::int64_t>(bytes->size()) > budget->image_bytes_left()) {
          budget->refuse();
          co_return std::nullopt;
        }
        co_return within(_bytes_to_data_url(*bytes, file_id), budget);
      }
    } else {
      logger().debugf("[MediaInliner] File reader failed for %s, falling back to HTTP: %s",
                      velk::py::to_valid_utf8(file_id), velk::error_message(read.error));
    }
  }

  std::string url;
  std::string refusal;
  try {
    url = local_api_url(_local_api_base_url, *match);
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (!refusal.empty()) {
    logger().warningf("[MediaInliner] HTTP fetch failed for %s: %s", shown80(path), refusal);
    co_return std::nullopt;
  }
  ImageFetchSettings settings = _fetch;
  settings.trusted_origin = _local_api_base_url;
  co_return co_await _resolve_http(std::move(url), std::move(settings), budget);
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
