// The one dynamic value of the system: string-keyed maps that keep insertion
// order and tell null, bool, integer, float, text, list and map apart.
// (nlohmann's is_number() is false for a bool, as the system needs.)
#pragma once

#include <nlohmann/json.hpp>

namespace velk {

using Json = nlohmann::ordered_json;

}  // namespace velk
