// The renderer's ties to the real converters and the settings screen's view of them.
#include <cmath>

#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/renderer.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/retro/uade.hpp"
#include "elvoria/server/transcode.hpp"

namespace elvoria::retro {

namespace fs = std::filesystem;

namespace {

// A missing or non-string "path" gives an empty path instead of an exception, so the failure shows
// up later, when the converter is handed an empty file name.
fs::path file_of(const Json& track) {
    auto it = track.find("path");
    return it != track.end() && it->is_string() ? fs::path(it->get<std::string>()) : fs::path();
}

// Whatever is not exactly "pal" or "ntsc", the empty string included, means automatic, for which
// sidplay_command adds no clock flag.
Clock clock_of(const std::string& option) {
    if (option == "pal") return Clock::pal;
    if (option == "ntsc") return Clock::ntsc;
    return Clock::automatic;
}

}  // namespace

// The lambdas hold tools and formats by reference and uade as a bare pointer, so all three must
// outlive the returned Converters. uade may be null; that is tested when the amiga converter is
// called, not here.
Converters default_converters(const Tools& tools, const Formats& formats, UadeBridge* uade) {
    Converters c;
    c.player_subsong = [](const Json& t) { return real_subsong(t); };
    c.module = [&tools, &formats](const Json& t, int loops, const fs::path& out) {
        return openmpt_render_command(tools.openmpt, out, file_of(t), loops,
                                      formats.openmpt_has_banner());
    };
    c.sid = [&tools](const Json& t, const std::string& clock, std::uint64_t seconds,
                     const fs::path& out) {
        return sidplay_command(tools.sidplay, file_of(t), out, static_cast<int>(seconds),
                               clock_of(clock), real_subsong(t));
    };
    c.tool = [&tools](const Json& t, int loops, const fs::path& wav) {
        const std::string kind = t.value("kind", std::string());
        ToolRun run;
        run.wav = wav;
        if (kind == "game") {
            // An absent or non-numeric duration becomes 0, which zxtune_render_command then raises
            // to one second.
            double duration = t.contains("duration") && t["duration"].is_number()
                                  ? t["duration"].get<double>()
                                  : 0;
            // zxtune123 names its WAV after a stem in its working folder, the legacy folder.
            run.argv = zxtune_render_command(tools.zxtune, wav.stem().string(), duration,
                                             file_of(t), real_subsong(t));
            // The zxtune and WildMIDI command lines carry no loop count, so the wanted count
            // travels in repeat instead.
            run.repeat = loops;
        } else if (kind == "stream") {
            run.argv =
                vgmstream_render_command(tools.vgmstream, wav, loops, real_subsong(t), file_of(t));
            // vgmstream already received loops on its command line, so repeat stays at 1; passing
            // loops here as well would count them twice.
            run.repeat = 1;
        } else {
            // Kinds other than "game" and "stream" end up here, a missing kind too. midi_config is
            // empty both when WildMIDI is absent and when no patch file exists.
            auto patches = tools.midi_config();
            if (!patches) throw RenderError(tr("conversion indisponible"));
            run.argv = wildmidi_render_command(tools.wildmidi, *patches, wav, file_of(t));
            run.repeat = loops;
        }
        return run;
    };
    // extra is a plain vector here, so spawn receives a filled optional even for an empty list,
    // and _args then leaves out its default --pal.
    c.amiga = [uade](const Json& t, const fs::path& raw, const fs::path& staging, int loop_seconds,
                     const std::vector<std::string>& extra) {
        if (!uade) throw RenderError(tr("UADE n'est pas installé dans WSL"));
        return uade->spawn(file_of(t), raw, staging, real_subsong(t), loop_seconds, extra);
    };
    c.cd_quality = [](const fs::path& src, const fs::path& dst) {
        server::to_cd_quality(src, dst);
    };
    c.needs_compat = [](const Json& t) { return server::needs_compat(t); };
    return c;
}

// The "amiga" value has three states: true, false, or null while no probe has run. With probe set,
// available() may start an outside program and wait for it; without it, the stored state is read
// and the call returns at once.
Json tools_status(const Tools& tools, UadeBridge* uade, bool probe) {
    Json amiga = nullptr;
    std::string mode, error;
    if (uade) {
        if (probe)
            amiga = uade->available();
        else if (auto k = uade->known_state())
            amiga = *k;
        mode = uade->mode();
        // The type test must come first because amiga can still be null. An unknown state
        // therefore reports an empty error text.
        if (amiga.is_boolean() && !amiga.get<bool>()) error = uade->last_error();
    }
    return Json{{"modules", tools.has_openmpt()},
                {"sid", tools.has_sidplay()},
                {"amiga", amiga},
                {"amiga_mode", mode},
                {"amiga_error", error},
                {"game", tools.has_zxtune()},
                {"stream", tools.has_vgmstream()},
                {"midi", tools.has_wildmidi() && tools.midi_config().has_value()}};
}

}  // namespace elvoria::retro
