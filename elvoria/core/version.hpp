/*
 * Holds the program's name and version as compile-time constants for other code.
 */
#pragma once

namespace elvoria::core {

inline constexpr const char* APP_NAME = "Elvoria";
inline constexpr const char* VERSION = "0.13.0";

}  // namespace elvoria::core
