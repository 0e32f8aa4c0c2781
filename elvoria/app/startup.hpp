#pragma once
#include <string>
#include <vector>

#include "elvoria/core/version.hpp"

namespace elvoria::app {

using core::APP_NAME;
using core::VERSION;

// The whole program: --check, --nogui or the desktop window. Returns the exit status.
int main(int argc, char** argv);

bool has_switch(const std::vector<std::string>& args, const std::string& name);

}  // namespace elvoria::app
