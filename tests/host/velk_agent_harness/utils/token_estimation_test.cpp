/*
 * Checks the token estimate for text, message content and whole messages, and the replaceable
 * estimator behind it. The free functions, get_token_count among them, go through one process-wide
 * estimator, so a test that installs its own must set null afterwards to restore the default. The
 * text rule is compared with a plain byte loop over many lengths and offsets, and the last tests
 * cover ownership while the estimator is being replaced.
 */
#include "velk_agent_harness/utils/token_estimation.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/threads.hpp"
#include "velk_agent_harness/utils/text_utils.hpp"

namespace {

using namespace velk_agent_harness::utils::token_estimation;
using velk_agent_harness::utils::text_utils::get_token_count;
using velk::Json;

TEST(TokenEstimation, TextHeuristic) {
  struct Case {
    std::string text;
    std::int64_t tokens;
  };
  // ASCII is rounded up once over the whole text: "abcde" gives (5 + 3) / 4 = 2, and "ab你好" gives
  // 1 for the two letters plus 2.
  for (const Case& c : {Case{"", 0}, Case{"a", 1}, Case{"abcd", 1}, Case{"abcde", 2}, Case{"你好", 2},
                        Case{"ab你好", 3}, Case{"😀", 1}}) {
    EXPECT_EQ(get_token_count(c.text), c.tokens) << c.text;
  }
}

TEST(TokenEstimation, TextCountsEveryCodePointOnceAtAnyLengthAndAlignment) {
  // Each code point once: ASCII bytes a quarter each (rounded up over the
  // text), any byte from 0xC0 up one (a lead byte, or a byte that stands
  // alone), continuation bytes nothing; whatever the text's length or where
  // it starts.
  const auto reference = [](std::string_view text) {
    std::int64_t ascii = 0;
    std::int64_t other = 0;
    for (unsigned char c : text) {
      if (c < 0x80) ++ascii;
      if (c >= 0xC0) ++other;
    }
    return (ascii + 3) / 4 + other;
  };
  std::string bytes;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 9000; ++i) {
    // Unsigned arithmetic wraps, and the seed is fixed, so each run tests the same bytes.
    seed = seed * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(seed >> 16));
  }
  const std::string mixed = [] {
    std::string t;
    while (t.size() < 9000) t += "ab 数据 \x7F\x80\xBF\xC0\xFF 😀 z";
    return t;
  }();
  const TokenEstimator estimator;
  const std::string* const texts[] = {&bytes, &mixed};
  for (const std::string* text : texts) {
    // The largest piece ends at 7 + 8191 = 8198, within the 9000 bytes, so substr never shortens
    // it. A cut may split a character: leading continuation bytes then count nothing, while a lead
    // byte at the end still counts one.
    for (std::size_t start : {0, 1, 7}) {
      for (std::size_t length : {0, 1, 15, 16, 17, 31, 64, 4079, 4080, 4081, 4096, 8191}) {
        const std::string_view piece = std::string_view(*text).substr(start, length);
        EXPECT_EQ(estimator.text_tokens(piece), reference(piece)) << start << " " << length;
      }
    }
  }
}

TEST(TokenEstimation, ContentAndMessages) {
  // An image costs a fixed amount whatever the size of its data, a bare string counts as text, and
  // other items are counted by their JSON text.
  Json blocks = Json::parse(R"([
    {"type": "text", "text": "abcdefgh"},
    {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
    "abcd", 42, {"type": "other"}])");
  // 2 + 85 + 1 + ceil(2/4)=1 + ceil(len('{"type": "other"}')=17 /4)=5
  EXPECT_EQ(estimate_content_tokens(blocks), 2 + IMAGE_BLOCK_TOKENS + 1 + 1 + 5);
  EXPECT_EQ(estimate_content_tokens("abcdefgh"), 2);

  // Each of the three strings has four ASCII characters and so adds one token to the overhead.
  auto tool = velk::llm::tool("abcd", "id12", "name");
  EXPECT_EQ(estimate_message_tokens(*tool), MESSAGE_OVERHEAD_TOKENS + 1 + 1 + 1);
  velk::llm::MessageList list{velk::llm::human("abcd"), tool};
  // A list costs the sum of its messages, with nothing added for the list.
  EXPECT_EQ(estimate_messages_tokens(list), MESSAGE_OVERHEAD_TOKENS + 1 + estimate_message_tokens(*tool));
}

TEST(TokenEstimation, EstimatorCanBeReplaced) {
  // Overriding all three methods with different values shows which one each free function calls;
  // two messages give 2 * 3 = 6.
  struct Fixed : TokenEstimator {
    std::int64_t text_tokens(std::string_view) const override { return 100; }
    std::int64_t content_tokens(const Json&) const override { return 7; }
    std::int64_t message_tokens(const velk::llm::BaseMessage&) const override { return 3; }
  };
  set_token_estimator(std::make_shared<Fixed>());
  EXPECT_EQ(get_token_count("x"), 100);
  EXPECT_EQ(estimate_content_tokens("x"), 7);
  EXPECT_EQ(estimate_messages_tokens({velk::llm::human("x"), velk::llm::human("y")}), 6);
  set_token_estimator(nullptr);
  EXPECT_EQ(get_token_count("x"), 1);
}

// Counts every text as `tokens`.
class Fixed : public TokenEstimator {
 public:
  explicit Fixed(std::int64_t tokens) : tokens_(tokens) {}
  std::int64_t text_tokens(std::string_view) const override { return tokens_; }

 private:
  std::int64_t tokens_;
};

TEST(TokenEstimation, TheGetterHandsOutAnOwner) {
  set_token_estimator(std::make_shared<Fixed>(5));
  const auto held = get_token_estimator();
  set_token_estimator(nullptr);
  // The replaced estimator lives on in its holder.
  EXPECT_EQ(held->text_tokens("x"), 5);
  // The default gives 2 for five letters, where the replaced estimator would give 5.
  EXPECT_EQ(get_token_estimator()->text_tokens("abcde"), 2);
  EXPECT_NE(get_token_estimator(), nullptr);
  // Repeated calls return the same default object, not a new one each time.
  EXPECT_EQ(get_token_estimator(), get_token_estimator());
}

TEST(TokenEstimation, SetAndGetFromManyThreads) {
  // Writers keep replacing the estimator with fresh objects, so a reader that
  // did not own what it reads would use freed memory.
  std::atomic<int> wrong{0};
  velk::testing::run_concurrently(8, [&](std::size_t i) {
    for (int round = 0; round < 2000; ++round) {
      // Even threads write and odd ones read. Rounds cycle through 100, 101 and the default, so
      // 100, 101 and 1 are the only valid counts.
      if (i % 2 == 0) {
        if (round % 3 == 2) {
          set_token_estimator(nullptr);
        } else {
          set_token_estimator(std::make_shared<Fixed>(100 + round % 3));
        }
      } else {
        const auto estimator = get_token_estimator();
        const std::int64_t tokens = estimator->text_tokens("abcd");  // the reference one gives 1
        if (tokens != 1 && tokens != 100 && tokens != 101) ++wrong;
        // This call may meet a newer estimator than the one held above, so each count is checked
        // alone and the two are not compared.
        const std::int64_t counted = get_token_count("abcd");
        if (counted != 1 && counted != 100 && counted != 101) ++wrong;
      }
    }
  });
  // Each writer's last round is 1999, and 1999 % 3 = 1, so an estimator giving 101 is still
  // installed here.
  set_token_estimator(nullptr);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(get_token_count("abcd"), 1);
}

}  // namespace
