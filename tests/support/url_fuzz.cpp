// libFuzzer driver: text of any bytes through the checks of velk/url.hpp and
// then the parser, as the code base does. Not part of the CMake build; the
// README says how to build and run it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/url_checked_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::testing::parse_checked_url_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
