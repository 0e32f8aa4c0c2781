/*
 * Connects the library to the retro formats by filling a FormatHooks with small forwarding
 * functions. Kind, codec and tag requests go to the given Formats, song length and path helpers to
 * free functions, and Amiga details to the UADE bridge when there is one. The scan then calls
 * these hooks without knowing what lies behind them.
 */
#include "elvoria/library/formats.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/tags.hpp"
#include "elvoria/retro/uade.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;

FormatHooks retro_hooks(const retro::Formats& formats, retro::UadeBridge* uade) {
    FormatHooks h;
    // The hooks hold plain pointers to the formats and the bridge, so both must outlive every copy
    // of the result.
    const retro::Formats* f = &formats;
    h.kind_of = [f](const fs::path& p) { return f->kind_of(p); };
    h.codec_of = [f](const fs::path& p, const std::string& kind) { return f->codec_of(p, kind); };
    h.read_retro_tags = [f](const fs::path& p, const std::string& kind,
                            const SongLengths& lengths, double default_length) -> Json {
        if (kind == "module") return f->read_module_tags(p);
        if (kind == "sid") return f->read_sid_tags(p, &lengths, default_length);
        if (kind == "amiga") return f->read_amiga_tags(p);
        if (kind == "game") return f->read_game_tags(p);
        if (kind == "stream") return f->read_stream_tags(p);
        if (kind == "midi") return f->read_midi_tags(p);
        // A kind without a reader is an error, not an empty set of tags.
        throw std::runtime_error("unknown kind " + kind);
    };
    h.modland_parts = [](const fs::path& p) { return retro::modland_parts(p); };
    h.find_songlengths = [](const fs::path& folder) { return retro::find_songlengths(folder); };
    h.load_songlengths = [](const fs::path& p) { return retro::load_songlengths(p); };
    // Without a bridge the hook stays empty; the scan tests for that and stores Amiga files
    // without these details.
    if (uade) {
        h.uade_info = [uade](const std::vector<fs::path>& paths, const fs::path& tmp) {
            UadeInfos out;
            for (const auto& [path, info] : uade->get_info(paths, tmp))
                out[path.string()] = UadeInfo{info.min, info.max, info.duration};
            return out;
        };
    }
    for (const auto& [ext, system] : retro::GAME_SYSTEMS) h.console_extensions.push_back(ext);
    for (const auto& [ext, system] : retro::STREAM_SYSTEMS) h.console_extensions.push_back(ext);
    return h;
}

}  // namespace elvoria::library
