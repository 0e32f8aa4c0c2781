#pragma once
// Older name of the bounded reader's header, still included by the fuzz harnesses.
#include "elvoria/util/json_parse.hpp"
