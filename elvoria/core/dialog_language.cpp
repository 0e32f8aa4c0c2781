#include "elvoria/core/dialog_language.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>

// glibc's count of catalogue changes: gettext looks its answers up again once it moves.
extern "C" int _nl_msg_cat_cntr;

namespace elvoria::i18n {

void use_dialog_language(const std::string& lang) {
    const char* wanted = lang == "en" ? "en" : "fr";
    const char* now = std::getenv("LANGUAGE");
    // Overwritten only when it changes: the environment is shared with every thread.
    if (!now || std::strcmp(now, wanted) != 0) {
        ::setenv("LANGUAGE", wanted, 1);
        ++_nl_msg_cat_cntr;
    }
    // Messages in the bare C locale (no LANG, or one not installed) ignore the language.
    const char* messages = std::setlocale(LC_MESSAGES, nullptr);
    if (!messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0)
        std::setlocale(LC_MESSAGES, "C.UTF-8");
}

}  // namespace elvoria::i18n
