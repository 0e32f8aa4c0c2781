#pragma once
#include <string>

#include "elvoria/outputs/output.hpp"

namespace elvoria::outputs::dlna {

// The DIDL-Lite metadata of one track, on one line.
std::string didl(const Media& media);

}  // namespace elvoria::outputs::dlna
