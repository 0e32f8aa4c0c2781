// The information sheet and the retro details, for the page and for phones.
#include "elvoria/api/api.hpp"
#include "elvoria/api/fileinfo.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/retro/formats.hpp"

namespace elvoria::api {

// Two page calls that each start from a track id and build their rows at request time. The
// handlers keep references to the library and the formats long after this method returns, so both
// services must outlive the registered calls.
void Api::expose_fileinfo() {
    library::Library& lib = *services_.library;
    const retro::Formats& formats = *services_.formats;
    retro::UadeBridge* uade = services_.uade;
    // Runs on each request, so the tools reflect the current state. The banner is asked about only
    // once has_openmpt is true.
    auto tools = [&formats, uade] {
        SheetTools t;
        t.tools = &formats.tools();
        t.uade = uade;
        t.openmpt_banner = formats.tools().has_openmpt() && formats.openmpt_has_banner();
        return t;
    };
    expose("file_info", [&lib, tools](const Args& a) {
        auto track = lib.track(a.integer(0));
        if (!track) return Json{{"error", tr("Titre introuvable")}};
        auto [count, last] =
            lib.play_stats((*track)["path"].get<std::string>(), library::subsong_of(*track));
        return file_info(*track, count, last, tools());
    });
    expose("legacy_details", [&lib, tools](const Args& a) {
        auto track = lib.track(a.integer(0));
        // An unknown id gives a null kind and empty lists here, not the error key that file_info
        // returns.
        if (!track)
            return Json{{"kind", nullptr}, {"rows", Json::array()}, {"lines", Json::array()}};
        return legacy_details(*track, tools());
    });
}

}  // namespace elvoria::api
