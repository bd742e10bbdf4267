#include "velk_agent_harness/toolkits/memory/hashing.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velk/crypto.hpp"
#include "velk/errors.hpp"
#include "velk/py.hpp"
#include "velk/unicode.hpp"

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

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

bool is_letter(char32_t c) {
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO;
}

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
  return latin_block && is_letter(c);
}

// Punctuation that ends a sentence or a clause: dropped at the end of a word.
bool ends_sentence(char32_t c) {
  switch (c) {
    case U'.': case U',': case U';': case U':': case U'!': case U'?':
    case 0x3001: case 0x3002:  // ideographic comma and full stop
    case 0x0964: case 0x0965:  // Devanagari danda and double danda
    case 0x060C: case 0x061B: case 0x061F: case 0x06D4:  // Arabic comma, semicolon, question mark, full stop
      return true;
    default:
      return false;
  }
}

// The characters Unicode counts as quotation marks (its Quotation_Mark
// property): the straight ones and the apostrophe, the typographic ones
// (“”‘’‚‛„‟«»‹›⹂) and the brackets that East Asian texts quote with (corner
// brackets, their vertical and half-width forms, the double prime quotation
// marks).
bool is_quotation_mark(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case 0xAB: case 0xBB: case 0x2039: case 0x203A: case 0x2E42:
    case 0xFF02: case 0xFF07: case 0xFF62: case 0xFF63:
      return true;
    default:
      return (c >= 0x2018 && c <= 0x201F) || (c >= 0x300C && c <= 0x300F) || (c >= 0x301D && c <= 0x301F) ||
             (c >= 0xFE41 && c <= 0xFE44);
  }
}
// A quotation mark other than the apostrophe, which is handled apart: alone
// at the end of a word it is a possessive.
bool is_quote(char32_t c) { return c != U'\'' && is_quotation_mark(c); }

// Punctuation that opens a quotation or a bracket before a word: an opening
// bracket or quotation mark, and the inverted ? and ! that open a Spanish
// sentence. A quotation mark of the other orientation opens one too, at the
// front of a word (»Tee«, ”Tee”), which WordWrapping decides.
bool opens(char32_t c) {
  const auto cat = category(c);
  return c == U'"' || c == 0xBF || c == 0xA1 || cat == UTF8PROC_CATEGORY_PS || cat == UTF8PROC_CATEGORY_PI;
}
// Punctuation that closes a quotation or a bracket after a word: a closing
// bracket, and any quotation mark but the apostrophe, in either orientation
// („Tee“, »Tee«).
bool closes(char32_t c) {
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_PE || cat == UTF8PROC_CATEGORY_PF || is_quote(c);
}
// Of those, the quotation marks; the rest are brackets, apart from the
// inverted ? and !.
bool opens_quote(char32_t c) { return category(c) == UTF8PROC_CATEGORY_PI || is_quote(c); }
bool closes_quote(char32_t c) { return category(c) == UTF8PROC_CATEGORY_PF || is_quote(c); }
bool is_bracket(char32_t c) {
  const auto cat = category(c);
  return (cat == UTF8PROC_CATEGORY_PS && !opens_quote(c)) || (cat == UTF8PROC_CATEGORY_PE && !closes_quote(c));
}
// The single quotation marks that open with a low or reversed mark (‚Tee‘,
// ‛Tee’); their closing marks are lumped into the apostrophe.
bool opens_single_quote(char32_t c) { return c == 0x201A || c == 0x201B; }
// A closing quotation mark that can be a unit's mark right after digits, as
// in "27\"" or a typed "27”"; a quotation bracket never is.
bool may_mark_unit(char32_t c) { return c == U'"' || category(c) == UTF8PROC_CATEGORY_PF; }

bool is_digit(char32_t c) {
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NO;
}

// `rest` begins with a number: a digit, or a sign or currency symbol and a digit.
bool begins_number(std::u32string_view rest) {
  if (!rest.empty() && (rest.front() == U'-' || rest.front() == U'+' || category(rest.front()) == UTF8PROC_CATEGORY_SC)) {
    rest.remove_prefix(1);
  }
  return !rest.empty() && is_digit(rest.front());
}

// Strips the punctuation that only ends or wraps each word of a text, word
// after word, keeping what belongs to a number: a bracket around a number
// ("(4200)", an accounting loss, is not "4200") and a quotation mark right
// after digits that closes no quotation (the inch mark of "27\""). Quotation
// brackets ("「100」") quote; they are not a number's bracket.
class WordWrapping {
 public:
  std::u32string bare(std::u32string_view w) {
    std::u32string kept_tail;  // the closing marks that stay: a unit mark, a number's bracket
    bool front_fixed = false;
    bool back_fixed = false;
    // A quotation mark of the closing orientation opens a quotation at the
    // front of a word (»Tee«, ”Tee”), but not where the word is nothing but
    // punctuation: a lone ” closes one. Nothing the loop below strips is part
    // of that core, so whether there is one is known at the start.
    const bool has_core = std::any_of(w.begin(), w.end(), [](char32_t c) {
      return !(opens(c) || closes(c) || ends_sentence(c) || c == U'\'');
    });
    const auto opens_here = [has_core](char32_t c) { return opens(c) || (has_core && is_quote(c)); };
    for (bool changed = true; changed && !w.empty();) {
      changed = false;
      while (!front_fixed && !w.empty() && opens_here(w.front())) {
        const char32_t c = w.front();
        if (c == U'"' && w.size() == 1 && quote_open(Closer::straight_quote)) break;  // a lone mark closing one
        if (is_bracket(c) && begins_number(w.substr(1))) {
          open(Wrap::number_bracket);
          front_fixed = true;
          break;
        }
        if (opens_quote(c)) open(quote_kind(c));
        if (is_bracket(c)) open(Wrap::bracket);
        w.remove_prefix(1);
        changed = true;
      }
      if (!back_fixed) {
        // The closing run, innermost first, so that it closes what was
        // opened before it, last opened first. An apostrophe is part of it
        // only where it closes a single quotation (‚Tee‘ is ‚Tee'): as many
        // as are open, the outermost first; the others stay, as in "users'".
        std::size_t apostrophes = open_count_[static_cast<std::size_t>(Wrap::single_quote)];
        std::size_t run = w.size();
        for (; run > 0; --run) {
          const char32_t c = w[run - 1];
          if (c == U'\'') {
            if (apostrophes == 0) break;
            --apostrophes;
          } else if (!ends_sentence(c) && !closes(c)) {
            break;
          }
        }
        for (std::size_t i = run; i < w.size(); ++i) {
          const char32_t c = w[i];
          bool stays = false;
          if (c == U'\'') {
            close(Closer::apostrophe);
          } else if (closes_quote(c)) {
            const Closer closer = c == U'"' ? Closer::straight_quote : Closer::typographic_quote;
            stays = may_mark_unit(c) && !quote_open(closer) && i > 0 && is_digit(w[i - 1]);
            if (!stays) close(closer);
          } else if (!ends_sentence(c)) {
            stays = close(Closer::bracket) == Wrap::number_bracket;
          }
          if (stays) {
            back_fixed = true;
            kept_tail.push_back(c);
          }
        }
        if (back_fixed) {
          // What stays of the closing run follows the word's core.
          w = w.substr(0, run);
        } else if (run < w.size()) {
          w = w.substr(0, run);
          changed = true;
        }
      }
      if (!front_fixed && !back_fixed && w.size() >= 2 && w.front() == U'\'' && w.back() == U'\'') {
        w.remove_prefix(1);
        w.remove_suffix(1);
        changed = true;
      }
    }
    std::u32string out(w);
    out += kept_tail;
    return out;
  }

 private:
  // What a wrapping was opened with: a straight quotation mark, a single
  // quotation mark closed by an apostrophe (‚ or ‛), another quotation mark,
  // a bracket, or a bracket before a number.
  enum class Wrap { straight_quote, single_quote, typographic_quote, bracket, number_bracket };
  // What a closing mark closes. A straight quotation mark closes only a
  // straight one, any other quotation mark only a typographic one (‚ and ‛
  // among them): the inch mark in `“It is 27".”` stays. An apostrophe closes
  // only ‚ or ‛; a bracket closes either kind of bracket.
  enum class Closer { straight_quote, typographic_quote, apostrophe, bracket };

  static Wrap quote_kind(char32_t c) {
    if (c == U'"') return Wrap::straight_quote;
    return opens_single_quote(c) ? Wrap::single_quote : Wrap::typographic_quote;
  }

  static bool closes_wrap(Closer closer, Wrap w) {
    switch (closer) {
      case Closer::straight_quote:
        return w == Wrap::straight_quote;
      case Closer::typographic_quote:
        return w == Wrap::typographic_quote || w == Wrap::single_quote;
      case Closer::apostrophe:
        return w == Wrap::single_quote;
      case Closer::bracket:
        return w == Wrap::bracket || w == Wrap::number_bracket;
    }
    return false;
  }

  void open(Wrap w) {
    open_.push_back(w);
    ++open_count_[static_cast<std::size_t>(w)];
  }

  // How many open wrappings `closer` would close.
  std::size_t open_count(Closer closer) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < open_count_.size(); ++i) {
      if (closes_wrap(closer, static_cast<Wrap>(i))) n += open_count_[i];
    }
    return n;
  }

  bool quote_open(Closer closer) const { return open_count(closer) > 0; }

  // Closes the innermost open wrapping that `closer` closes and whatever was
  // left open inside it; gives what it closed, or none. A closer that matches
  // nothing open looks at nothing, and every wrapping looked at is closed, so
  // a text costs time in proportion to its length however many openers it
  // leaves open.
  std::optional<Wrap> close(Closer closer) {
    if (open_count(closer) == 0) return std::nullopt;
    for (;;) {
      const Wrap w = open_.back();
      open_.pop_back();
      --open_count_[static_cast<std::size_t>(w)];
      if (closes_wrap(closer, w)) return w;
    }
  }

  // The open wrappings, innermost last, and how many of each kind are open.
  std::vector<Wrap> open_;
  std::array<std::size_t, 5> open_count_{};
};

bool is_punctuation(char32_t c) {
  const auto cat = category(c);
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') || (c >= U'{' && c <= U'~');
}

// Whether a compatibility form is folded to its decomposition: only those
// that never change what a text says. Width forms ("Ａ１"), letter-like and
// mathematical font forms ("ℎ", "𝐀", "𝟏"), the other letter-like symbols
// ("℃" is "°C", "№" is "No", "™" is "TM"), punctuation written as one
// character whose decomposition is plain punctuation ("…" is "...", "‥" is
// "..", "‼" is "!!", "⁇" is "??"), and letters or letter numerals written as
// a ligature or in a positional or other compatibility form whose
// decomposition is letters and marks ("ﬁ", "ǆ", "ſ", Arabic presentation
// forms, the Roman numeral "Ⅻ"). The others stay: superscripts and
// subscripts ("10⁶" is not "106"), fractions ("1½" is not "11/2"), circled,
// parenthesised and squared forms ("㎏"), vertical and small forms, and
// symbols such as "″" (a unit, not two primes).
bool folds_compatibility(char32_t c, int decomposition_type, std::u32string_view decomposition) {
  if (c >= 0x2100 && c <= 0x214F) return true;  // the Letterlike Symbols block
  switch (decomposition_type) {
    case UTF8PROC_DECOMP_TYPE_WIDE:
    case UTF8PROC_DECOMP_TYPE_NARROW:
    case UTF8PROC_DECOMP_TYPE_FONT:
      return true;
    case UTF8PROC_DECOMP_TYPE_COMPAT:
      if (is_punctuation(c)) return std::all_of(decomposition.begin(), decomposition.end(), is_ascii_punctuation);
      [[fallthrough]];
    case UTF8PROC_DECOMP_TYPE_INITIAL:
    case UTF8PROC_DECOMP_TYPE_MEDIAL:
    case UTF8PROC_DECOMP_TYPE_FINAL:
    case UTF8PROC_DECOMP_TYPE_ISOLATED:
      return (is_letter(c) || category(c) == UTF8PROC_CATEGORY_NL) &&
             std::all_of(decomposition.begin(), decomposition.end(), [](char32_t d) {
               return is_letter(d) || is_mark(d) || category(d) == UTF8PROC_CATEGORY_ZS;
             });
    default:
      return false;
  }
}

// Calls `add` with `c`, or with each character of its decomposition where
// folds_compatibility accepts it.
template <class Add>
void compatibility_folded(char32_t c, Add add) {
  const int type = c < 0xA0 ? 0 : utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->decomp_type;
  if (type != 0) {
    std::array<utf8proc_int32_t, 32> buffer;  // the longest decomposition has 18 code points
    int boundclass = 0;
    const utf8proc_ssize_t n =
        utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buffer.data(), static_cast<utf8proc_ssize_t>(buffer.size()),
                                static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &boundclass);
    if (n > 0 && static_cast<std::size_t>(n) <= buffer.size()) {
      const std::u32string decomposition(buffer.begin(), buffer.begin() + n);
      if (folds_compatibility(c, type, decomposition)) {
        for (const char32_t d : decomposition) add(d);
        return;
      }
    }
  }
  add(c);
}

std::string fold_all_variants(std::string_view content) {
  // The compatibility forms that folds_compatibility accepts written out, and
  // then case folded, invisible format characters dropped, dash and quote
  // variants lumped together; decomposed, so that accents are separate
  // marks. ‹ and › stay apart from < and >: they are quotation marks.
  constexpr int kDecompose = UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE | UTF8PROC_LUMP;
  const std::string valid = velk::py::to_valid_utf8(content);
  velk::unicode::CodePoints text;
  text.reserve(valid.size());
  const auto decompose = [&text](char32_t c) {
    const bool angle_quote = c == 0x2039 || c == 0x203A;
    velk::unicode::append_decomposition(text, c, angle_quote ? kDecompose & ~UTF8PROC_LUMP : kDecompose, "content");
  };
  for (std::size_t pos = 0; pos < valid.size();) compatibility_folded(velk::py::decode_next(valid, pos), decompose);
  velk::unicode::order_marks(text);

  // The accents of Latin letters go.
  std::size_t kept = 0;
  bool after_latin = false;
  for (const std::int32_t c : text) {
    if (is_mark(static_cast<char32_t>(c))) {
      if (after_latin) continue;
    } else {
      after_latin = is_latin_letter(static_cast<char32_t>(c));
    }
    text[kept++] = c;
  }
  text.resize(kept);
  // Marks of other scripts (vowel signs, voicing marks) join their letters again.
  velk::unicode::order_marks(text);
  velk::unicode::finish(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE, "content");
  std::string composed;
  composed.reserve(text.size());
  for (const std::int32_t c : text) velk::py::append_utf8(composed, static_cast<char32_t>(c));

  std::string out;
  out.reserve(composed.size());
  WordWrapping wrapping;
  for (const std::string& word : velk::py::split(composed)) {
    const std::u32string bare = wrapping.bare(velk::py::decode_utf8(word));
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
