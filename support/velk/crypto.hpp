// Digests, Base64 and random ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk {

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// RFC 4648 Base64, standard alphabet, padded, no line breaks. Any size.
std::string base64_encode(std::string_view bytes);

// Inverse of base64_encode. Strict: the text must be whole 4-character
// groups of the standard alphabet with padding only at the end; anything
// else (whitespace and line breaks included) gives nullopt. Unused bits in
// the last group are ignored, as most decoders do.
std::optional<std::string> base64_decode(std::string_view text);

// A random (version 4) UUID as lower-case 8-4-4-4-12 text.
std::string uuid4();

}  // namespace velk
