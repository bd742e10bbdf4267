// The hash layer's entries and the hash cache file.
#include "velk_agent_harness/toolkits/memory/strategies/deduplicator_hash_cache.hpp"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/fs.hpp"
#include "velk/json.hpp"
#include "velk/logging.hpp"
#include "velk/py.hpp"
#include "velk/record.hpp"
#include "velk_agent_harness/toolkits/memory/infra/files.hpp"

namespace velk_agent_harness::toolkits::memory::strategies::detail {

namespace {

using velk::Json;

// The cache's lines are the deduplicator's.
velk::Logger& logger() { return velk::get_logger("velk_agent_harness.toolkits.memory.strategies.deduplicator"); }

// The hash file holds a few dozen bytes per hash; a file past this is not one.
constexpr std::size_t kMaxHashFileBytes = std::size_t{256} << 20;

// Ends the text an entry hashes: the entries written under earlier normal
// forms (in which "10⁶" and "106", "(4200)" and "4200" were alike, then a
// German quotation „Tee“ kept its closing mark as a stray "Tee“" does, then
// »Tee« and "so‥" kept their marks) lack it or end otherwise, so that none of
// them can match a text it was not made from.
constexpr std::string_view kNormalFormTag = "\nnormal form 4";

}  // namespace

// ---- Entries.

bool OrderedHashSet::contains(std::string_view hash) const { return index_.contains(hash); }

bool OrderedHashSet::insert(std::string hash) {
  if (index_.contains(hash)) return false;
  order_.push_back(std::move(hash));
  const auto node = std::prev(order_.end());
  index_.emplace(std::string_view(*node), node);
  return true;
}

void OrderedHashSet::pop_oldest() {
  if (order_.empty()) return;
  index_.erase(std::string_view(order_.front()));
  order_.pop_front();
}

bool OrderedHashSet::erase(std::string_view hash) {
  const auto it = index_.find(hash);
  if (it == index_.end()) return false;
  const auto node = it->second;
  index_.erase(it);
  order_.erase(node);
  return true;
}

void OrderedHashSet::clear() {
  index_.clear();
  order_.clear();
}

std::string hash_cache_key(std::string_view user_id, std::string_view content, NormalizationLevel level) {
  std::string keyed(user_id);
  keyed += '\n';
  keyed += compute_normalized_hash(content, level);
  keyed += kNormalFormTag;
  return velk::sha256_hex(keyed);
}

// ---- The cache.

HashCache::HashCache(bool persist, std::string path)
    : persist_(persist), path_(path.empty() ? default_path(persist) : std::move(path)) {}

std::size_t HashCache::insert_bounded(std::string hash, std::size_t capacity) {
  std::size_t removed = 0;
  if (entries_.size() >= capacity) {
    entries_.pop_oldest();
    removed = 1;
  }
  entries_.insert(std::move(hash));
  return removed;
}

std::size_t HashCache::trim(std::size_t capacity) {
  std::size_t removed = 0;
  while (entries_.size() > capacity) {
    entries_.pop_oldest();
    removed += 1;
  }
  return removed;
}

// ---- The file.

std::string HashCache::default_path(bool persist) {
  const std::string home = velk::fs::expand_user("~");
  if (home.starts_with('~')) {
    // Only a cache that persists needs the folder.
    if (!persist) return "";
    throw velk::RuntimeError("Could not determine home directory.");
  }
  const std::filesystem::path folder = std::filesystem::path(home) / ".cache" / "velk";
  if (persist) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) velk::fs::throw_os_error(ec.value(), folder);
  }
  return (folder / "hash_cache.json").string();
}

void HashCache::load(std::size_t capacity) {
  std::error_code ec;
  if (path_.empty() || !std::filesystem::exists(path_, ec)) return;
  try {
    std::optional<velk::fs::CappedRead> read = velk::fs::read_capped(path_, kMaxHashFileBytes);
    if (!read) {
      if (std::filesystem::is_directory(path_, ec)) velk::fs::throw_os_error(EISDIR, path_);
      throw velk::OSError("Not a regular file: '" + path_ + "'");
    }
    if (read->too_large) throw velk::OSError("File too large: '" + path_ + "'");
    const Json data = velk::py::json_loads(read->bytes, {.exact = true});
    const velk::JsonReader file(data, "hash_cache", &velk::raise_as<velk::TypeError>);
    file.map();
    if (const std::optional<velk::JsonReader> hashes = file.find("hashes")) {
      const std::size_t size = hashes->list().size();
      // The newest entries survive: the list is oldest first.
      for (std::size_t i = size > capacity ? size - capacity : 0; i < size; ++i) {
        entries_.insert(hashes->item(i).text());
      }
    }
    logger().infof("Loaded %d hashes from %s", static_cast<std::int64_t>(entries_.size()), path_);
  } catch (const std::exception& e) {
    logger().warningf("Failed to load hash cache: %s", std::string(e.what()));
  }
}

void HashCache::save() const {
  if (!persist_) return;
  try {
    Json hashes = Json::array();
    for (const std::string& hash : entries_) hashes.push_back(hash);
    Json doc = Json::object();
    doc["hashes"] = std::move(hashes);
    infra::atomic_write(path_, velk::py::json_dumps(doc));
  } catch (const std::exception& e) {
    logger().warningf("Failed to save hash cache: %s", std::string(e.what()));
  }
}

}  // namespace velk_agent_harness::toolkits::memory::strategies::detail
