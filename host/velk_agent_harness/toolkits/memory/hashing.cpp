#include "velk_agent_harness/toolkits/memory/hashing.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::toolkits::memory {

namespace {

bool is_punctuation(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Keeps the code points `keep` accepts, turns every run of whitespace into
// one blank and drops whitespace at both ends.
template <class Keep>
std::string fold_spaces(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = velk::py::decode_next(text, pos);
    if (velk::py::is_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (!keep(c)) continue;
    if (pending_space) out.push_back(' ');
    pending_space = false;
    velk::py::append_utf8(out, c);
  }
  return out;
}

std::string fold_all_variants(std::string_view content) {
  const std::string valid = velk::py::to_valid_utf8(content);
  utf8proc_uint8_t* mapped = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                      UTF8PROC_CASEFOLD | UTF8PROC_IGNORE | UTF8PROC_STRIPMARK |
                                                      UTF8PROC_LUMP);
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                          static_cast<utf8proc_ssize_t>(valid.size()), &mapped, options);
  if (n < 0) throw velk::ValueError(std::string("cannot normalise content: ") + utf8proc_errmsg(n));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  const std::string_view folded(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  return fold_spaces(folded, [](char32_t c) { return !is_punctuation(c); });
}

}  // namespace

NormalizationLevel normalization_level_from_int(long long value) {
  if (value < 0 || value > 2) throw velk::ValueError(std::to_string(value) + " is not a valid NormalizationLevel");
  return static_cast<NormalizationLevel>(value);
}

std::string normalize_content(std::string_view content, NormalizationLevel level) {
  switch (level) {
    case NormalizationLevel::EXACT:
      return std::string(content);
    case NormalizationLevel::CASE_AND_SPACE:
      return fold_spaces(velk::py::lower(content), [](char32_t) { return true; });
    case NormalizationLevel::ALL_VARIANTS:
      return fold_all_variants(content);
  }
  throw velk::ValueError(std::to_string(static_cast<int>(level)) + " is not a valid NormalizationLevel");
}

std::string compute_normalized_hash(std::string_view content, NormalizationLevel level) {
  return velk::sha256_hex(normalize_content(content, level));
}

}  // namespace velk_agent_harness::toolkits::memory
