#pragma once
#include <string>

namespace elvoria::api {

// A playlist's name without the characters file systems refuse; "playlist" when
// nothing is left.
std::string safe_playlist_name(const std::string& name);

}  // namespace elvoria::api
