#pragma once
// Records that cross the interface keep their fields in the order they were set.
#include <nlohmann/json.hpp>

namespace elvoria {
using Json = nlohmann::ordered_json;
}
