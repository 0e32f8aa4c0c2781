#pragma once
// How many copies may run at once: a setting read by the instance lock and
// stored by the settings methods.

#include "elvoria/util/json.hpp"

namespace elvoria::core {

inline constexpr int MAX_INSTANCES = 5;

// The integer value limited to 1..5; anything that is not a number gives 1.
int clamp(const Json& value);

}  // namespace elvoria::core
