#include "velk_agent_harness/agent/context_management/pipeline/processors/media_inliner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk_agent_harness/utils/http_client.hpp"
#include "velk_agent_harness/utils/image_utils.hpp"
#include "velk_agent_harness/utils/logger_utils.hpp"
#include "velk_agent_harness/utils/mime_utils.hpp"

namespace velk_agent_harness::agent::context_management::pipeline::processors {

namespace {

namespace image_utils = velk_agent_harness::utils::image_utils;
namespace mime_utils = velk_agent_harness::utils::mime_utils;
namespace http_client = velk_agent_harness::utils::http_client;
using image_utils::MAX_IMAGE_READ_BYTES;

velk::Logger& logger() {
  static velk::Logger& l = utils::logger_utils::get_agent_logger(
      "velk_agent_harness.agent.context_management.pipeline.processors.media_inliner");
  return l;
}


// ------------------------------------------------------------- log texts --

bool is_network_address(std::string_view s) {
  return velk::py::startswith(s, "http://") || velk::py::startswith(s, "https://") || velk::py::startswith(s, "/api/");
}

// An http(s) URL or media API path as log lines show it: without the user
// information of its authority and without its query string (and anything
// after it). Other references are shown whole.
std::string shown(std::string_view address) {
  std::string s(address);
  if (is_network_address(s)) {
    if (const std::size_t scheme_end = s.find("://"); scheme_end != std::string::npos) {
      const std::size_t start = scheme_end + 3;
      std::size_t end = s.find_first_of("/?#", start);
      if (end == std::string::npos) end = s.size();
      const std::size_t at = s.substr(start, end - start).rfind('@');
      if (at != std::string::npos) s.erase(start, at + 1);
    }
    if (const std::size_t q = s.find('?'); q != std::string::npos) s.erase(q);
  }
  return velk::py::to_valid_utf8(s);
}

// The first 80 characters of what shown() gives.
std::string shown80(std::string_view address) { return velk::py::slice(shown(address), 0, 80); }

// ------------------------------------------------------------ local files --

enum class ReadKind { not_regular, too_large, bytes };

struct FileRead {
  ReadKind kind = ReadKind::not_regular;
  std::int64_t size = 0;  // for too_large: the size found
  std::string bytes;
};

[[noreturn]] void throw_os_error(int err, std::string_view path) {
  const std::string text = "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err) + ": " +
                           velk::py::repr(std::string(path));
  if (err == EACCES || err == EPERM) throw velk::PermissionError(text);
  throw velk::OSError(text);
}

// The first bytes of a regular file, never more than `cap` + 1 of them,
// whatever size the file system reports (files under /proc report 0).
// "Not a regular file" covers a missing path, a dangling or looping link and
// a path through a non-directory; other errors throw.
FileRead read_regular_file(const std::string& path, std::int64_t cap) {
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
  // Non-blocking, so that a path swapped for a FIFO cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) return out;

  const auto limit = static_cast<std::size_t>(cap) + 1;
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
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Percent-encodes what may not stand in a path segment (or, with
// `query`, a query) as it is; valid escapes are kept. Control characters
// are refused.
std::string encode_part(std::string_view text, bool query) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_control(c)) throw velk::ValueError("refused: control character in the media path");
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(static_cast<char>(c)) != std::string_view::npos || (query && (c == '/' || c == '?'))) {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.append(text.substr(i, 3));
      i += 2;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string pct_decode(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && is_hex(encoded[i + 1]) && is_hex(encoded[i + 2])) {
      out += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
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
  const std::string segment = encode_part(p.file_id, false);
  const std::string decoded = pct_decode(segment);
  bool plain = decoded != "." && decoded != "..";
  for (unsigned char c : decoded) plain = plain && c != '/' && c != '\\' && !is_control(c);
  if (!plain) throw velk::ValueError("refused: the file id is not a plain name");

  boost::urls::url u = boost::urls::parse_absolute_uri(base).value();
  u.set_encoded_path("/api/media/files/" + segment + "/content");
  if (!p.rest.empty() && p.rest.front() == '?') {
    std::string_view query = p.rest.substr(1);
    query = query.substr(0, query.find('#'));
    u.set_encoded_query(encode_part(query, true));
  }
  return std::string(u.buffer());
}

void check_seconds(double value, const char* what) {
  if (!(value > 0) || !std::isfinite(value)) {
    throw velk::ValueError(std::string(what) + " must be a positive number of seconds");
  }
}

std::string checked_base_url(std::string base) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  const bool ok = parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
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

// ---------------------------------------------------------------- sources --

std::optional<std::string> _resolve_local_file(std::string_view path_str) {
  const std::string path(path_str);
  try {
    FileRead file = read_regular_file(path, MAX_IMAGE_READ_BYTES);
    if (file.kind == ReadKind::not_regular) return std::nullopt;
    if (file.kind == ReadKind::too_large) {
      logger().warningf("[MediaInliner] Local file too large (%d bytes): %s", file.size, velk::py::to_valid_utf8(path));
      return std::nullopt;
    }
    // Only image files: anything else (keys, configuration, /proc entries,
    // text) never leaves the machine.
    if (!mime_utils::sniff_image_mime(file.bytes)) throw velk::ValueError("not a recognised image file");
    return _bytes_to_data_url(file.bytes, path);
  } catch (const std::exception& e) {
    logger().warningf("[MediaInliner] Local file read failed for %s: %s", velk::py::to_valid_utf8(path), e.what());
  }
  return std::nullopt;
}

velk::Awaitable<std::optional<std::string>> _resolve_http(std::string url, ImageFetchSettings settings) {
  std::exception_ptr error;
  try {
    http_client::HttpClientOptions options;
    options.timeout = settings.resolve_timeout;
    options.deadline = settings.fetch_deadline;
    options.max_redirects = detail::MAX_REDIRECTS;
    options.max_body_bytes = static_cast<std::uint64_t>(MAX_IMAGE_READ_BYTES);
    options.allow_private_networks = settings.allow_private_networks;
    options.trusted_origin = settings.trusted_origin;
    const http_client::HttpClient client(std::move(options));
    const http_client::HttpResponse response = co_await client.get(url);

    std::string mime;
    const std::string content_type = response.header("content-type");
    if (!content_type.empty()) mime = velk::py::strip(std::string_view(content_type).substr(0, content_type.find(';')));
    if (mime.empty() || !velk::py::startswith(mime, "image/")) mime = _detect_mime(response.body);
    co_return "data:" + mime + ";base64," + velk::base64_encode(response.body);
  } catch (...) {
    error = std::current_exception();
  }
  velk::rethrow_if_cancelled(error);
  try {
    std::rethrow_exception(error);
  } catch (const http_client::ResponseTooLarge& e) {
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
        pending.push_back(Pending{mi, ii, std::string(*url)});
      }
    }
  }
  if (pending.empty()) co_return context;

  velk::AsyncSemaphore sem(detail::MAX_CONCURRENT_RESOLVES);
  std::vector<velk::Awaitable<std::optional<std::string>>> resolutions;
  resolutions.reserve(pending.size());
  for (const Pending& p : pending) resolutions.push_back(_resolve_with_semaphore(sem, p.url));
  std::vector<velk::Outcome<std::optional<std::string>>> outcomes =
      co_await velk::gather_settled(std::move(resolutions));

  std::int64_t resolved_count = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Pending& p = pending[i];
    auto& outcome = outcomes[i];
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
                                                                                          std::string url) {
  velk::AsyncSemaphore::Permit permit = co_await sem.acquire();
  co_return co_await _resolve_url(std::move(url));
}

velk::Awaitable<std::optional<std::string>> MediaInlinerProcessor::_resolve_url(std::string url) {
  if (velk::py::startswith(url, "file://")) co_return _resolve_local_file(std::string_view(url).substr(7));
  if (velk::py::startswith(url, "http://") || velk::py::startswith(url, "https://")) {
    co_return co_await _resolve_http(std::move(url), _fetch);
  }
  if (velk::py::startswith(url, "/api/")) co_return co_await _resolve_api_file(std::move(url));
  co_return _resolve_local_file(url);
}

velk::Awaitable<std::optional<std::string>> MediaInlinerProcessor::_resolve_api_file(std::string path) {
  const std::optional<ApiFilePath> match = match_api_file_path(path);
  if (!match) {
    logger().warningf("[MediaInliner] HTTP fetch failed for %s: %s", shown80(path), "refused: not a media file path");
    co_return std::nullopt;
  }

  if (_file_reader) {
    std::exception_ptr error;
    try {
      const std::optional<std::string> bytes = co_await _file_reader->read(match->file_id);
      if (bytes && !bytes->empty()) co_return _bytes_to_data_url(*bytes, match->file_id);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      velk::rethrow_if_cancelled(error);
      logger().debugf("[MediaInliner] File reader failed for %s, falling back to HTTP: %s",
                      velk::py::to_valid_utf8(match->file_id), velk::error_message(error));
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
  co_return co_await _resolve_http(std::move(url), std::move(settings));
}

}  // namespace velk_agent_harness::agent::context_management::pipeline::processors
