#pragma once
// The media route's names for the music folder checks, which the library shares.

#include "elvoria/util/music_folders.hpp"

namespace elvoria::server {

using util::FolderReader;
using util::leads_within;
using util::lies_within;
using util::open_regular_within;
using util::open_within;
using util::resolve_folders;

}  // namespace elvoria::server
