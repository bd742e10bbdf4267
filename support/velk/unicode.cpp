/*
 * Normalises UTF-8 text by way of a vector of code points that each step changes in place. `map`
 * checks the options, decodes and decomposes character by character, sorts the combining marks,
 * lets utf8proc finish, then encodes the result. Sorting has to come before `finish`, because
 * composition expects marks in canonical order. utf8proc's negative return codes leave through
 * `fail` as ValueError.
 */
#include "velk/unicode.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velk/errors.hpp"
#include "velk/py.hpp"

namespace velk::unicode {

namespace {

[[noreturn]] void fail(std::string_view what, utf8proc_ssize_t error) {
  throw velk::ValueError("cannot normalise " + std::string(what) + ": " + utf8proc_errmsg(error));
}

std::uint16_t combining_class(std::int32_t c) { return utf8proc_get_property(c)->combining_class; }

}  // namespace

void append_decomposition(CodePoints& out, char32_t c, int options, std::string_view what) {
  // Most decompositions are a few characters; the longest, with case
  // folding, 18.
  std::array<utf8proc_int32_t, 32> buffer;  // written by utf8proc before it is read
  // Starts afresh for each character, so no grapheme-boundary state passes from one call to the
  // next.
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  const auto uc = static_cast<utf8proc_int32_t>(c);
  const utf8proc_ssize_t n = utf8proc_decompose_char(uc, buffer.data(), static_cast<utf8proc_ssize_t>(buffer.size()),
                                                     static_cast<utf8proc_option_t>(options), &boundclass);
  if (n < 0) fail(what, n);
  // `n` is the length needed, even when that exceeds the buffer; 0 means the options dropped the
  // character.
  if (n <= static_cast<utf8proc_ssize_t>(buffer.size())) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    return;
  }
  // With 5 code points in `out` and `n` = 40, it grows to 45 and the second call writes from index
  // 5.
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  boundclass = UTF8PROC_BOUNDCLASS_START;
  if (utf8proc_decompose_char(uc, out.data() + at, n, static_cast<utf8proc_option_t>(options), &boundclass) != n) {
    fail(what, UTF8PROC_ERROR_OVERFLOW);
  }
}

void order_marks(CodePoints& text) {
  std::vector<std::pair<std::uint16_t, std::int32_t>> run;
  for (std::size_t start = 0; start < text.size();) {
    if (combining_class(text[start]) == 0) {
      ++start;
      continue;
    }
    run.clear();
    std::size_t end = start;
    bool ordered = true;
    for (; end < text.size(); ++end) {
      const std::uint16_t cc = combining_class(text[end]);
      if (cc == 0) break;
      // Equal classes count as ordered; U+0301 (230) followed by U+0323 (220) does not.
      ordered = ordered && (run.empty() || run.back().first <= cc);
      run.emplace_back(cc, text[end]);
    }
    if (!ordered) {
      // Stability matters: swapping two marks of one class would give a different text, not an
      // equivalent one.
      std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < run.size(); ++i) text[start + i] = run[i].second;
    }
    start = end;
  }
}

void finish(CodePoints& text, int options, std::string_view what) {
  const utf8proc_ssize_t n =
      utf8proc_normalize_utf32(text.data(), static_cast<utf8proc_ssize_t>(text.size()), static_cast<utf8proc_option_t>(options));
  if (n < 0) fail(what, n);
  text.resize(static_cast<std::size_t>(n));
}

std::string map(std::string_view text, int options, std::string_view what) {
  // The option sets utf8proc_map refuses.
  const bool composes = (options & UTF8PROC_COMPOSE) != 0;
  const bool decomposes = (options & UTF8PROC_DECOMPOSE) != 0;
  // Checked here because utf8proc_decompose_char, called per character, does not reject these
  // combinations itself.
  if ((composes && decomposes) || ((options & UTF8PROC_STRIPMARK) != 0 && !composes && !decomposes)) {
    fail(what, UTF8PROC_ERROR_INVALIDOPTS);
  }
  CodePoints decomposed;
  decomposed.reserve(text.size());
  // `decode_next` advances `pos`, hence no increment.
  for (std::size_t pos = 0; pos < text.size();) append_decomposition(decomposed, velk::py::decode_next(text, pos), options, what);
  // Without either option, as in plain case folding, marks keep their input order.
  if (composes || decomposes) order_marks(decomposed);
  finish(decomposed, options, what);
  std::string out;
  out.reserve(decomposed.size());
  for (const std::int32_t c : decomposed) velk::py::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

}  // namespace velk::unicode
