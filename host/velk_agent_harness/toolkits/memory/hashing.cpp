#include "velk_agent_harness/toolkits/memory/hashing.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk_agent_harness::toolkits::memory {

namespace {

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

// `text` (valid UTF-8) mapped by utf8proc with `options`.
std::string utf8proc_mapped(std::string_view text, int options) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                          static_cast<utf8proc_option_t>(options));
  if (n < 0) throw velk::ValueError(std::string("cannot normalise content: ") + utf8proc_errmsg(n));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(mapped, &std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

bool is_mark(char32_t c) {
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

// Letters of the Latin script (the blocks that hold them), whose accents
// are folded away; marks on letters of other scripts are part of the letter.
bool is_latin_letter(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) return true;
  if (c < 0xC0) return false;
  const bool latin_block = (c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x1E00 && c <= 0x1EFF) ||
                           (c >= 0x2C60 && c <= 0x2C7F) || (c >= 0xA720 && c <= 0xA7FF) ||
                           (c >= 0xAB30 && c <= 0xAB6F);
  if (!latin_block) return false;
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
}

// Punctuation that ends a sentence or a clause: dropped at the end of a word.
bool ends_sentence(char32_t c) {
  switch (c) {
    case U'.': case U',': case U';': case U':': case U'!': case U'?':
    case 0x2026:  // horizontal ellipsis
    case 0x3001: case 0x3002:  // ideographic comma and full stop
    case 0x0964: case 0x0965:  // Devanagari danda and double danda
    case 0x060C: case 0x061B: case 0x061F: case 0x06D4:  // Arabic comma, semicolon, question mark, full stop
      return true;
    default:
      return false;
  }
}

// Punctuation that opens or closes a quotation or a bracket around a word.
// The apostrophe is handled apart: alone at the end it is a possessive.
bool opens(char32_t c) {
  const auto cat = category(c);
  return c == U'"' || c == 0xBF || c == 0xA1 || cat == UTF8PROC_CATEGORY_PS || cat == UTF8PROC_CATEGORY_PI;
}
bool closes(char32_t c) {
  const auto cat = category(c);
  return c == U'"' || cat == UTF8PROC_CATEGORY_PE || cat == UTF8PROC_CATEGORY_PF;
}

// A word without the punctuation that only ends or wraps it.
std::u32string_view bare_word(std::u32string_view w) {
  for (bool changed = true; changed && !w.empty();) {
    changed = false;
    while (!w.empty() && (ends_sentence(w.back()) || closes(w.back()))) {
      w.remove_suffix(1);
      changed = true;
    }
    while (!w.empty() && opens(w.front())) {
      w.remove_prefix(1);
      changed = true;
    }
    if (w.size() >= 2 && w.front() == U'\'' && w.back() == U'\'') {
      w.remove_prefix(1);
      w.remove_suffix(1);
      changed = true;
    }
  }
  return w;
}

std::string fold_all_variants(std::string_view content) {
  // Compatibility forms (full width, ligatures) and case folded, invisible
  // format characters dropped, dash and quote variants lumped together;
  // decomposed, so that accents are separate marks.
  const std::string decomposed = utf8proc_mapped(
      velk::py::to_valid_utf8(content),
      UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE | UTF8PROC_LUMP);
  std::string kept;
  kept.reserve(decomposed.size());
  bool after_latin = false;
  std::size_t pos = 0;
  while (pos < decomposed.size()) {
    const char32_t c = velk::py::decode_next(decomposed, pos);
    if (is_mark(c)) {
      if (after_latin) continue;
    } else {
      after_latin = is_latin_letter(c);
    }
    velk::py::append_utf8(kept, c);
  }
  // Marks of other scripts (vowel signs, voicing marks) join their letters again.
  const std::string composed = utf8proc_mapped(kept, UTF8PROC_STABLE | UTF8PROC_COMPOSE);

  std::string out;
  out.reserve(composed.size());
  for (const std::string& word : velk::py::split(composed)) {
    const std::u32string chars = velk::py::decode_utf8(word);
    const std::u32string_view bare = bare_word(chars);
    if (bare.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += velk::py::encode_utf8(bare);
  }
  return out;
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
