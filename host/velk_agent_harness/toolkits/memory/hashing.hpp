// [INPUT]
// - velk crypto (SHA-256), velk::py text helpers, velk::unicode, utf8proc.
// [OUTPUT]
// - NormalizationLevel and normalization_level_from_int.
// - normalize_content: the normal form of a content text at a level.
// - compute_normalized_hash: SHA-256 of that normal form.
// [POS]
// Host content hashing (reference implementation). The deduplicator's hash
// layer drops a new memory whose normal form it has seen before, unseen by
// the vector layer and the model, so a level folds only variants that can
// never make two different facts alike.
#pragma once

#include <string>
#include <string_view>

namespace velk_agent_harness::toolkits::memory {

// How much two contents may differ and still hash alike. Built from an int.
enum class NormalizationLevel {
  // 0: the text as it is.
  EXACT = 0,
  // 1: lower-cased; runs of whitespace become one blank; trimmed.
  CASE_AND_SPACE = 1,
  // 2: only what never changes what a text says: width forms (full-width
  //    letters and digits), ligatures, presentation forms of letters,
  //    letter-like font forms and symbols ("ﬁ", "ℎ", mathematical letters and
  //    digits, "℃" as "°C", "№" as "No", "™" as "TM"), Roman numerals ("Ⅻ"
  //    as "XII") and punctuation written as one character ("…" as "...", "‥"
  //    as "..", "‼" as "!!") written out, and case folded; invisible format
  //    characters dropped, dash and quote variants made one, accents on Latin
  //    letters removed, punctuation that ends a sentence or a clause (. , ; :
  //    ! ? and their CJK, Devanagari and Arabic forms) removed at the end of a
  //    word, quotation marks (every character Unicode counts as one, in
  //    either orientation: "“ok”", "„ok“", "‚ok‘", "»ok«", "‹ok›", "「ok」")
  //    and brackets removed around a word, whitespace as in level 1.
  //    Everything else stays: the compatibility forms that carry a value
  //    (superscripts, subscripts, fractions, squared forms: "10⁶", "x²",
  //    "1½", "㎏"); signs, points, separators and symbols inside or before a
  //    word ("-18", "3.5", "1.2.3", "UTC-5", "TCP/IP", "C#", "50%"); an
  //    apostrophe inside or at the end of a word ("Ann's", "users'"); a
  //    bracket around a number ("(4200)"); a mark of a unit after digits
  //    ("27\"", "6'", "27″"), unless it closes a quotation opened before the
  //    number; and marks that are part of a letter in its script (Devanagari
  //    vowel signs, kana voicing marks). Time grows with the text's length,
  //    also for long runs of combining marks.
  ALL_VARIANTS = 2,
};

// The level with that number; velk::ValueError ("3 is not a valid
// NormalizationLevel") for any other.
NormalizationLevel normalization_level_from_int(long long value);

// The normal form of `content` at `level`. Level 0 keeps the bytes as they
// are; the others read an invalid UTF-8 byte as U+FFFD. velk::ValueError for
// a level outside the enumeration.
std::string normalize_content(std::string_view content, NormalizationLevel level);

// 64 lower-case hex digits: SHA-256 of normalize_content(content, level).
// Two contents with the same normal form give the same text.
std::string compute_normalized_hash(std::string_view content, NormalizationLevel level);

}  // namespace velk_agent_harness::toolkits::memory
