// A shell module that another build of Elvoria left behind: its entry is there, its
// version is not the program's. Loading it must fail before anything of it is used.
#include "elvoria/window/shell_module.hpp"

namespace {
const elvoria::window::ShellModule OTHER{elvoria::window::SHELL_MODULE_ABI, "0.0.1-other", nullptr,
                                         nullptr, nullptr};
}

extern "C" __attribute__((visibility("default"))) const elvoria::window::ShellModule*
elvoria_shell_module() {
    return &OTHER;
}
