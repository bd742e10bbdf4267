/*
 * Exercises the hash, Base64 and random id functions against known answers and malformed text. A
 * shared table sends the same bytes through the hash, the encoder and the decoder, and further
 * cases vary the padding and the input length. Rejection is seen as an empty optional, not as an
 * exception. The id test checks the text shape and then counts distinct results.
 */
#include "velk/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "velk/regex.hpp"

namespace velk {
namespace {

struct Vector {
  // A string with its own length, because one vector holds NUL bytes that a C string would end at.
  std::string bytes;
  const char* sha256;
  const char* base64;
};

TEST(Crypto, KnownVectors) {
  const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", ""},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "YWJj"},
      {"中文", "72726d8818f693066ceb69afa364218b692e62ea92b385782363780f47529c21", "5Lit5paH"},
      {std::string("\0\xff\0\xff\0\xff", 6),
       "47e37c66767711a2c885d2042cae4b2969ec800b46bfd45d0b422e62c77c6410", "AP8A/wD/"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.base64);
    EXPECT_EQ(sha256_hex(v.bytes), v.sha256);
    EXPECT_EQ(base64_encode(v.bytes), v.base64);
    EXPECT_EQ(base64_decode(v.base64), v.bytes);
  }
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Crypto, Base64PaddingRoundTrips) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
}

TEST(Crypto, Base64LargeInputCrossesChunks) {
  // Several internal chunks, with a length that is not a multiple of 3.
  std::string big(3 * (1u << 20) * 2 + 2, '\0');
  // The slow i / 251 term shifts the 256-byte cycle of i * 7, so repeated or misplaced blocks show
  // up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const std::string encoded = base64_encode(big);
  // 6291458 bytes make 2097153 groups, hence 8388612 characters. The last group holds two bytes
  // and so ends in one '='.
  EXPECT_EQ(encoded.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find('='), encoded.size() - 1);  // padding only at the very end
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(base64_decode(encoded), big);
}

TEST(Crypto, Base64DecodeRejectsBadInput) {
  // Wrong padding length, padding in the middle, whitespace, the URL alphabet and non-ASCII bytes
  // are all refused.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "====", "Z===", "Zm9v\n", " Zm9v", "Zm9v YmE=",
                          "Zg==Zg==", "Zm=v", "Zm9-", "Zm9_", "Zm9\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64_decode(bad), std::nullopt);
  }
  // Empty text is a valid encoding of nothing, unlike the refused inputs above.
  EXPECT_EQ(base64_decode(""), std::string());
}

TEST(Crypto, Uuid4IsRandomVersion4Text) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits.
  const Regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid4();
    ASSERT_TRUE(shape.fullmatch(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velk
