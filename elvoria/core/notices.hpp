#pragma once
// Messages for the user that arise before the page exists (start-up found something
// to own up to), already translated. The page receives them once.

#include <string>
#include <vector>

namespace elvoria::core {

void add_notice(std::string message);
// Every notice so far, oldest first; the list is empty afterwards.
std::vector<std::string> take_notices();

}  // namespace elvoria::core
