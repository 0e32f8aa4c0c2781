#pragma once
// Every family of other speakers the program knows, in discovery order. The window, the
// headless service and the diagnostic all discover through the same list.

#include <string>
#include <vector>

#include "elvoria/outputs/registry.hpp"

namespace elvoria {
class Config;
}

namespace elvoria::app {

// With `config`, settings the families read as they play ("airplay_rsa_key": the PEM file of
// the key that encrypting AirPlay receivers expect) come from it; `config` must outlive them.
std::vector<outputs::Family> output_families(const Config* config = nullptr);

// The diagnostic's outputs line: one discovery through `families`, counted per kind.
std::string outputs_line(std::vector<outputs::Family> families, double timeout = 4.0);

}  // namespace elvoria::app
