#pragma once
// What the command line says about itself: --help, --version, and a hint for
// switches nobody knows.

#include <string>
#include <vector>

namespace elvoria::app {

// Every switch on one line each, in the interface language.
std::string help_text();
// "Elvoria 0.13.0" and the compiler of this build.
std::string version_text();
// Arguments that look like switches ("--...") but are none of ours.
std::vector<std::string> unknown_switches(const std::vector<std::string>& args);

}  // namespace elvoria::app
