/*
 * Hashes bytes, converts them to and from Base64 through OpenSSL, and makes random UUID text. Both
 * Base64 directions work chunk by chunk into a string sized beforehand and trimmed at the end.
 * Decoding checks the characters itself first, because EVP_DecodeBlock tolerates surrounding
 * whitespace that the strict contract refuses.
 */
#include "velk/crypto.hpp"

#include <openssl/evp.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <array>
#include <cstddef>

#include "velk/errors.hpp"

namespace velk {

namespace {

// EVP_EncodeBlock/EVP_DecodeBlock take an int length: work in chunks that
// keep whole 3-byte (4-character) groups together.
constexpr std::size_t kEncodeChunk = 3 * (1u << 20);
constexpr std::size_t kDecodeChunk = 4 * (1u << 20);

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Each started 3-byte group takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kEncodeChunk) {
    std::string_view chunk = bytes.substr(pos, kEncodeChunk);
    // EVP_EncodeBlock also writes a NUL after its output: the next chunk overwrites it, and the
    // last one falls on the string's own terminator.
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            bytes_of(chunk), static_cast<int>(chunk.size()));
    written += static_cast<std::size_t>(n);
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Non-empty text has at least 4 characters here, so size() - 2 stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // A '=' before the padding is refused here, so only the last chunk can hold one.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(static_cast<unsigned char>(text[i]))) return std::nullopt;
  }

  // EVP_DecodeBlock writes 3 bytes per group, padding included.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += kDecodeChunk) {
    std::string_view chunk = text.substr(pos, kDecodeChunk);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            bytes_of(chunk), static_cast<int>(chunk.size()));
    if (n < 0) return std::nullopt;
    written += static_cast<std::size_t>(n);
  }
  // Padding decodes to zero bytes: "TQ==" gives 3 bytes, and 3 - 2 leaves the one real byte.
  out.resize(written - padding);
  return out;
}

std::string uuid4() {
  // One generator per thread: a generator is not safe to share.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace velk
