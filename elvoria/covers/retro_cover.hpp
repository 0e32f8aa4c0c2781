#pragma once
// The generated picture of a retro album that has no screenshot.

#include <string>

namespace elvoria::covers {

// An SVG document (UTF-8, 600 x 600) styled after the kind's machine.
std::string retro_cover(const std::string& kind, const std::string& title,
                        const std::string& codec);

}  // namespace elvoria::covers
