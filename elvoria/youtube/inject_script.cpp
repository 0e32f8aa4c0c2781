/*
 * Builds the script that the YouTube window runs, by putting the translated button labels, as a
 * JSON object, into the page code held in _INJECT.
 */
#include "elvoria/core/i18n.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/youtube/youtube.hpp"

namespace elvoria::youtube {

extern const char* const _INJECT;

std::string inject_script() {
    Json texts{{"back", tr("◀ YouTube")},
               {"sonos", tr("Son sur Sonos")},
               {"local", tr("Son sur ce PC")},
               {"unlock", tr("Cliquez pour activer le son")},
               {"full", tr("⛶ Plein écran (F)")}};
    std::string script = _INJECT;
    const std::string placeholder = "__TEXTS__";
    auto at = script.find(placeholder);
    // Only the first marker is replaced; without one the script goes out unchanged.
    if (at != std::string::npos)
        script.replace(at, placeholder.size(),
                       texts.dump(-1, ' ', false, Json::error_handler_t::replace));
    return script;
}

}  // namespace elvoria::youtube
