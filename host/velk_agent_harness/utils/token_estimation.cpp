/*
 * Estimates token counts from the bottom up: a list sums its messages, a message sums its content
 * and extra fields, and content comes down to text counts or a flat image cost. Text is classified
 * byte by byte, in blocks of sixteen where SSE2 is available. The free functions use the estimator
 * in one mutex-guarded slot and take a shared pointer for each call, so counting runs outside the
 * lock.
 */
#include "velk_agent_harness/utils/token_estimation.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "velk/py.hpp"

namespace velk_agent_harness::utils::token_estimation {

namespace {

// The estimator starts as the reference one and is never set to null, so readers need no check.
// Touch it only with the mutex held.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<const TokenEstimator> estimator = std::make_shared<const TokenEstimator>();
};

Slot& slot() {
  static Slot s;
  return s;
}

bool is_image_block(const velk::Json& block) {
  // The key alone is enough, whatever its value or the block's type.
  if (block.contains("image_url")) return true;
  auto it = block.find("type");
  return it != block.end() && it->is_string() && (*it == "image_url" || *it == "image");
}

}  // namespace

std::int64_t TokenEstimator::text_tokens(std::string_view text) const {
  // ASCII bytes, and lead bytes of multi-byte code points (0xC0 and above;
  // continuation bytes are 0x80..0xBF): every code point is counted once.
  std::size_t ascii = 0;
  std::size_t other = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  const std::size_t n = text.size();
#ifdef __SSE2__
  // Sixteen bytes a step. The byte lanes count steps that saw a non-ASCII
  // byte or a lead byte (a compare gives -1 per hit), and are summed before
  // any lane can pass 255.
  const __m128i lead_floor = _mm_set1_epi8(static_cast<char>(0xBF));  // signed: -65
  while (n - i >= 16) {
    __m128i high = _mm_setzero_si128();
    __m128i leads = _mm_setzero_si128();
    const std::size_t steps = std::min<std::size_t>((n - i) / 16, 255);
    for (std::size_t k = 0; k < steps; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      high = _mm_sub_epi8(high, _mm_cmplt_epi8(v, _mm_setzero_si128()));  // 0x80 and above
      leads = _mm_sub_epi8(leads, _mm_cmpgt_epi8(v, lead_floor));        // and not 0x80..0xBF
    }
    // The sum against zero adds eight lanes into each 64-bit half. A half is at most 8 * 255 =
    // 2040, so its low 32 bits hold it all.
    const auto lanes_sum = [](__m128i lanes) {
      const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
      return static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    };
    // One step over 14 ASCII bytes and a two-byte character (C3 A9) gives non_ascii 2 and leads
    // 15, so other grows by 15 - (16 - 2) = 1 and ascii by 14.
    const std::size_t non_ascii = lanes_sum(high);
    // Signed compare: a byte above -65 is 0x00..0x7F (ASCII) or 0xC0..0xFF.
    other += lanes_sum(leads) - (16 * steps - non_ascii);
    ascii += 16 * steps - non_ascii;
  }
#endif
  // Takes the last bytes, fewer than sixteen, or the whole text without SSE2; the totals are the
  // same either way.
  for (; i < n; ++i) {
    ascii += p[i] < 0x80;
    other += p[i] >= 0xC0;
  }
  // Adding 3 rounds the division up: 5 ASCII and 2 other characters cost 8 / 4 + 2 = 4, and an
  // empty text costs 0.
  return static_cast<std::int64_t>((ascii + 3) / 4 + other);
}

std::int64_t TokenEstimator::content_tokens(const velk::Json& content) const {
  if (content.is_string()) return text_tokens(content.get_ref<const std::string&>());
  if (content.is_null()) return 0;
  // A lone object is counted by its JSON text even if it looks like an image block; the flat cost
  // applies only inside a list.
  if (!content.is_array()) return text_tokens(velk::py::json_dumps(content, {.ensure_ascii = false}));
  std::int64_t total = 0;
  for (const auto& element : content) {
    if (element.is_string()) {
      total += text_tokens(element.get_ref<const std::string&>());
    } else if (element.is_object()) {
      auto text = element.find("text");
      auto type = element.find("type");
      // Tested before the image check, so a text block that also has an "image_url" key costs its
      // text alone. A "text" block whose text is absent or not a string falls through to the later
      // cases.
      if (type != element.end() && *type == "text" && text != element.end() && text->is_string()) {
        total += text_tokens(text->get_ref<const std::string&>());
      } else if (is_image_block(element)) {
        total += IMAGE_BLOCK_TOKENS;
      } else {
        total += text_tokens(velk::py::json_dumps(element, {.ensure_ascii = false}));
      }
    } else {
      total += text_tokens(velk::py::json_dumps(element, {.ensure_ascii = false}));
    }
  }
  return total;
}

std::int64_t TokenEstimator::message_tokens(const velk::llm::BaseMessage& message) const {
  // These calls are virtual, so a replacement that overrides only text_tokens also changes what
  // messages cost.
  std::int64_t total = MESSAGE_OVERHEAD_TOKENS + content_tokens(message.content) + text_tokens(message.name);
  if (auto* tool = dynamic_cast<const velk::llm::ToolMessage*>(&message)) total += text_tokens(tool->tool_call_id);
  // The count test keeps the JSON text of an empty call list from adding tokens.
  if (auto* ai = dynamic_cast<const velk::llm::AIMessage*>(&message); ai && ai->tool_call_count() > 0)
    total += text_tokens(velk::py::json_dumps(ai->tool_calls, {.ensure_ascii = false}));
  return total;
}

std::int64_t TokenEstimator::messages_tokens(const velk::llm::MessageList& messages) const {
  std::int64_t total = 0;
  for (const auto& m : messages)
    if (m) total += message_tokens(*m);
  return total;
}

void set_token_estimator(std::shared_ptr<const TokenEstimator> estimator) {
  // A null argument is turned into a new reference estimator before the lock is taken, which keeps
  // the slot non-null and the allocation outside the lock.
  auto next = estimator ? std::move(estimator) : std::make_shared<const TokenEstimator>();
  auto& s = slot();
  std::unique_lock lock(s.mutex);
  s.estimator.swap(next);
  lock.unlock();
  // `next` now holds the previous estimator, released here outside the lock.
}

std::shared_ptr<const TokenEstimator> get_token_estimator() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  // The returned copy is made before the guard unlocks, so a concurrent replacement cannot free
  // the estimator in between.
  return s.estimator;
}

std::int64_t estimate_content_tokens(const velk::Json& content) {
  // The temporary pointer lives until the whole expression ends and keeps the estimator alive
  // while it counts.
  return get_token_estimator()->content_tokens(content);
}

std::int64_t estimate_message_tokens(const velk::llm::BaseMessage& message) {
  return get_token_estimator()->message_tokens(message);
}

std::int64_t estimate_messages_tokens(const velk::llm::MessageList& messages) {
  return get_token_estimator()->messages_tokens(messages);
}

}  // namespace velk_agent_harness::utils::token_estimation
