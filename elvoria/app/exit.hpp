#pragma once
// The way out of the program.

namespace elvoria::app {

// Ends the process with `status` at once: background threads are not waited for and
// static destructors do not run under their feet.
[[noreturn]] void leave(int status);

}  // namespace elvoria::app
