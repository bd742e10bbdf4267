#include "velk_agent_harness/toolkits/memory/embeddings/feature_hashing.hpp"

#include <utf8proc.h>

#include <cmath>

#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/unicode.hpp"

namespace velk_agent_harness::toolkits::memory::embeddings {

namespace {

// Weights: a whole word counts twice as much as one of its trigrams.
constexpr double kWordWeight = 1.0;
constexpr double kTrigramWeight = 0.5;
// Chinese, Japanese and Korean text has no blanks between words, so a run of
// such characters also counts its single characters and character pairs.
constexpr double kCjkWeight = 1.0;

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// FNV-1a, 64 bits: fixed, so vectors are the same on every machine and run.
std::uint64_t fnv1a(std::string_view kind, std::string_view feature) {
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(kind);
  mix(feature);
  return h;
}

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

// The words a text is made of, for similarity: case, width, accents and
// other marks and every punctuation character dropped. Coarser than any
// hash level on purpose (close variants should land close), and fixed, since
// stored vectors were made with it.
std::vector<std::string> lexical_words(std::string_view text) {
  const auto options = UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE |
                       UTF8PROC_STRIPMARK | UTF8PROC_LUMP;
  const std::string folded = velk::unicode::map(velk::py::to_valid_utf8(text), options);
  std::string kept;
  kept.reserve(folded.size());
  std::size_t pos = 0;
  while (pos < folded.size()) {
    const char32_t c = velk::py::decode_next(folded, pos);
    if (!is_punctuation(c)) velk::py::append_utf8(kept, c);
  }
  return velk::py::split(kept);
}

}  // namespace

FeatureHashingEmbedding::FeatureHashingEmbedding(std::int64_t dimension) : dimension_(dimension) {
  if (dimension <= 0) throw velk::ValueError("dimension must be positive, got " + std::to_string(dimension));
}

protocols::Vector FeatureHashingEmbedding::vector_of(std::string_view text) const {
  std::vector<double> acc(static_cast<std::size_t>(dimension_), 0.0);
  const auto add = [&](std::string_view kind, std::string_view feature, double weight) {
    const std::uint64_t h = fnv1a(kind, feature);
    const auto bucket = static_cast<std::size_t>(h % static_cast<std::uint64_t>(dimension_));
    acc[bucket] += ((h >> 63) != 0u ? -weight : weight);
  };

  const std::vector<std::string> words = lexical_words(text);
  for (const std::string& word : words) {
    add("w", word, kWordWeight);
    std::u32string padded(1, U'<');
    padded += velk::py::decode_utf8(word);
    padded.push_back(U'>');
    const std::u32string_view chars(padded);
    for (std::size_t i = 0; i + 3 <= chars.size(); ++i) add("t", velk::py::encode_utf8(chars.substr(i, 3)), kTrigramWeight);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (!is_cjk(chars[i])) continue;
      add("u", velk::py::encode_utf8(chars.substr(i, 1)), kCjkWeight);
      if (i + 1 < chars.size() && is_cjk(chars[i + 1])) add("b", velk::py::encode_utf8(chars.substr(i, 2)), kCjkWeight);
    }
  }
  if (words.empty()) add("e", "", 1.0);

  double norm2 = 0.0;
  for (double v : acc) norm2 += v * v;
  if (norm2 == 0.0) {
    // Every feature cancelled out (possible only by hash collisions).
    acc[0] = 1.0;
    norm2 = 1.0;
  }
  const double inv = 1.0 / std::sqrt(norm2);
  protocols::Vector out(acc.size());
  for (std::size_t i = 0; i < acc.size(); ++i) out[i] = static_cast<float>(acc[i] * inv);
  return out;
}

velk::Awaitable<protocols::Vector> FeatureHashingEmbedding::embed(std::string text) { co_return vector_of(text); }

velk::Awaitable<std::vector<protocols::Vector>> FeatureHashingEmbedding::embed_batch(std::vector<std::string> texts) {
  std::vector<protocols::Vector> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(vector_of(text));
  co_return out;
}

}  // namespace velk_agent_harness::toolkits::memory::embeddings
