#pragma once
#include <string>
#include <vector>

namespace elvoria::app {

inline constexpr const char* APP_NAME = "Elvoria";
inline constexpr const char* VERSION = "0.13.0";

// The whole program: --check, --nogui or the desktop window. Returns the exit status.
int main(int argc, char** argv);

bool has_switch(const std::vector<std::string>& args, const std::string& name);

}  // namespace elvoria::app
