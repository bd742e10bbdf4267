// [INPUT]
// - velk crypto (SHA-256), velk::py text helpers, utf8proc.
// [OUTPUT]
// - NormalizationLevel and normalization_level_from_int.
// - normalize_content: the normal form of a content text at a level.
// - compute_normalized_hash: SHA-256 of that normal form.
// [POS]
// Host content hashing (reference implementation). The deduplicator's hash
// layer drops a new memory whose normal form it has seen before.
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
  // 2: compatibility forms and case folded (full-width letters, ligatures),
  //    accents and other marks removed, invisible format characters removed,
  //    punctuation removed, whitespace as in level 1. Symbols (+, #, $) stay,
  //    so "C++" and "C" stay apart.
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
