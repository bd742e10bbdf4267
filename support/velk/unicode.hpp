// Unicode normalisation over utf8proc's tables, in time that grows with the
// length of the text and not with the square of a run of combining marks.
//
// utf8proc puts each run of combining marks in canonical order by swapping
// neighbours, so a run of n marks out of order costs n² steps: a text of
// 200 KB of alternating accents takes seconds, 400 KB over a minute. Here the
// characters are decomposed one by one with utf8proc, each run is put in
// order by a stable sort on the combining class (the order utf8proc's swaps
// reach), and the rest (composition, line-break and control options) is
// utf8proc's own. The result is the one utf8proc_map gives, for every text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::unicode {

// Code points as utf8proc reads and writes them.
using CodePoints = std::vector<std::int32_t>;

// What utf8proc_map(text, options) gives for `text`, which must be valid
// UTF-8 (velk::py::to_valid_utf8 makes it so). `options` are utf8proc's
// (UTF8PROC_NULLTERM and UTF8PROC_CHARBOUND are not supported). An option set
// utf8proc refuses, or an error it reports for a character (with
// UTF8PROC_REJECTNA), throws velk::ValueError "cannot normalise <what>: ..."
// with utf8proc's message.
std::string map(std::string_view text, int options, std::string_view what = "text");

// The steps of map, for a caller that works on the text between them.
//
// Appends utf8proc's decomposition of `c` under `options` (utf8proc_decompose_char),
// not yet in canonical order.
void append_decomposition(CodePoints& out, char32_t c, int options, std::string_view what = "text");
// Puts every run of combining marks (characters of a combining class other
// than 0) in canonical order: a stable sort on the combining class.
void order_marks(CodePoints& text);
// utf8proc's last step on decomposed, ordered text (utf8proc_normalize_utf32):
// with UTF8PROC_COMPOSE, canonical composition.
void finish(CodePoints& text, int options, std::string_view what = "text");

}  // namespace velk::unicode
