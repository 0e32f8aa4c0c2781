/*
 * Builds the information sheet of one track as sections of label and value pairs. `file_info`
 * writes the general section, then lets `retro_rows` choose by kind between module, SID, Amiga and
 * other tool rows, and uses `audio_rows` when it returns nothing. `legacy_details` gives those
 * same retro rows in a flatter shape. Module details are parsed from the text output of an
 * external program, which also yields the message lines shown in a section of their own. When that
 * program, the SID header or the UADE query fails, the sheet is still built with fewer details.
 */
#include "elvoria/api/fileinfo.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/tags.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/retro/uade.hpp"
#include "elvoria/util/clock.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::api {
namespace fs = std::filesystem;

// Read by `section_title` after its own cases. A kind handled by `tool_rows` but missing here
// would be headed "Audio".
const std::vector<std::pair<std::string, std::string>> TOOL_TITLES = {
    {"game", "Musique de console"}, {"stream", "Flux audio de jeu"}, {"midi", "MIDI"}};

namespace {

// Limits for a module's message: longer lines are cut to this width, and lines past the count
// below are dropped.
constexpr std::size_t MESSAGE_WIDTH = 120;
constexpr std::size_t MESSAGE_LINES = 256;

// Tags and file names can hold any bytes, and nlohmann by default throws when dumping invalid
// UTF-8, so the value is cleaned here. The label is not: it must be valid already.
Json row(std::string label, std::string value) {
    return Json::array({std::move(label), util::to_valid_utf8(value)});
}

std::string text_of(const Json& track, const char* key) {
    auto it = track.find(key);
    if (it == track.end() || it->is_null()) return "";
    if (it->is_string()) return util::to_valid_utf8(it->get<std::string>());
    // Other types give their JSON text, so a year stored as the number 1987 reads "1987".
    return it->dump();
}

// Fractions are cut toward zero. Missing keys and text, even "3", give 0, which callers take as no
// particular piece.
std::int64_t int_of(const Json& track, const char* key) {
    auto it = track.find(key);
    if (it == track.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
    return 0;
}

// Uses the error code form, so a missing or unreadable file gives nullopt where the plain form
// would throw.
std::optional<std::uint64_t> measured_size(const fs::path& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return n;
}

std::string local_time(double t) {
    return util::local_time_text("%d/%m/%Y %H:%M", static_cast<std::time_t>(t));
}

std::string hex4(int v) {
    // The mask keeps the result to four digits: 4096 gives "$1000", and a negative value does not
    // spill into more digits.
    return fmt::format("${:04X}", v & 0xFFFF);
}

// Keys are compared with the program's field names in lower case; fields not listed are dropped.
// Rows appear in the order of the output, not of this table.
const std::vector<std::pair<std::string, std::string>> MODULE_LABELS = {
    {"type", "Type"},
    {"tracker", "Tracker"},
    {"title", "Titre (module)"},
    {"artist", "Artiste (module)"},
    {"duration", "Durée calculée"},
    {"subsongs", "Sous-morceaux"},
    {"channels", "Canaux"},
    {"orders", "Ordres"},
    {"patterns", "Patterns"},
    {"instruments", "Instruments"},
    {"samples", "Samples"},
};

// Also removes the carriage return left when output with CRLF endings is split at newlines.
// Leading blanks stay, as message lines may be indented.
std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    return s;
}

Json amiga_rows(const Json& track, const SheetTools& t) {
    Json rows = Json::array();
    const bool wsl = t.uade && t.uade->mode() == "WSL";
    rows.push_back(row(
        "Lecteur", wsl ? "UADE (émulation Amiga, dans WSL)" : "UADE (émulation Amiga, locale)"));
    Json info = Json::object();
    if (t.uade) {
        // On failure `info` stays empty, `add` then finds nothing, and the sheet keeps the rows
        // known from the track itself.
        try {
            info = t.uade->describe(text_of(track, "path"));
        } catch (const std::exception&) {
        }
    }
    auto add = [&](const char* key, const char* label) {
        auto it = info.find(key);
        if (it != info.end() && it->is_string() && !it->get<std::string>().empty())
            rows.push_back(row(label, it->get<std::string>()));
    };
    add("playername", "Replayer");
    add("formatname", "Format (UADE)");
    add("modulename", "Nom du module");
    const auto subsong = int_of(track, "subsong");
    // The track's number is shown with UADE's own: subsong 2 with a `sub_offset` of 1 reads "2
    // (numéro UADE 3)". Zero adds no row.
    if (subsong != 0)
        rows.push_back(row("Morceau joué", fmt::format("{} (numéro UADE {})", subsong,
                                                       subsong + int_of(track, "sub_offset"))));
    add("subsongs", "Sous-morceaux");
    return rows;
}

Json tool_rows(const Json& track) {
    const std::string kind = text_of(track, "kind");
    Json rows = Json::array();
    // The last choice covers whatever is neither game nor stream, which is right only because
    // `retro_rows` sends no other kind here than midi.
    rows.push_back(row("Lecteur", kind == "game" ? "ZXTune"
                                  : kind == "stream"
                                      ? "vgmstream"
                                      : "WildMIDI, sons Gravis Ultrasound (FreePats)"));
    if (auto genre = text_of(track, "genre"); !genre.empty()) rows.push_back(row("Système", genre));
    if (auto album = text_of(track, "album"); kind == "game" && !album.empty())
        rows.push_back(row("Jeu", album));
    if (auto subsong = int_of(track, "subsong"); subsong != 0)
        rows.push_back(row("Morceau joué", std::to_string(subsong)));
    if (kind == "midi") {
        // When the file cannot be read, the sheet merely lacks the text rows.
        if (auto data = retro::read_prefix(text_of(track, "path"), retro::MIDI_READ_LIMIT)) {
            Json info = retro::midi_info(*data);
            int shown = 0;
            if (info.contains("texts"))
                for (const auto& text : info["texts"]) {
                    // Stops after six texts shown; entries that are not strings do not count
                    // toward the six.
                    if (shown == 6) break;
                    if (!text.is_string()) continue;
                    rows.push_back(
                        row("Texte",
                            util::cut_chars(util::to_valid_utf8(text.get<std::string>()), 200)));
                    ++shown;
                }
        }
    }
    return rows;
}

std::string section_title(const std::string& kind) {
    if (kind == "sid") return "Commodore 64 (SID)";
    if (kind == "module") return "Module tracker";
    if (kind == "amiga") return "Format Amiga";
    for (const auto& [k, title] : TOOL_TITLES)
        if (k == kind) return title;
    return "Audio";
}

Json size_row(const fs::path& path) {
    auto n = measured_size(path);
    return row("Taille", n ? exact_size(*n) : "fichier introuvable");
}

// The retro rows of a kind, without the size row; nothing for ordinary audio.
std::optional<Json> retro_rows(const Json& track, const SheetTools& t, ModuleDetails* module) {
    // `*module` is filled only for a module and otherwise left as it was, so the caller passes an
    // empty one and can read its message lines afterwards.
    const std::string kind = text_of(track, "kind");
    const fs::path path = text_of(track, "path");
    if (kind == "module") {
        *module = module_details(path, t);
        return module->rows;
    }
    if (kind == "sid") return sid_rows(path, int_of(track, "subsong"));
    if (kind == "amiga") return amiga_rows(track, t);
    if (kind == "game" || kind == "stream" || kind == "midi") return tool_rows(track);
    return std::nullopt;
}

}  // namespace

std::string _size(std::uint64_t bytes) {
    return i18n::size_text(bytes);
}

std::string exact_size(std::uint64_t bytes) {
    return tr("{n} octets ({size})",
              {{"n", i18n::number_text(std::to_string(bytes))}, {"size", _size(bytes)}});
}

// Needs a finite value, which `file_info` checks first. 3725.5 rounds to 3726 and gives "1:02:06";
// 62.5 rounds to 62 and gives "1:02".
std::string duration_text(double seconds) {
    // nearbyint keeps the default rounding: halves to the even neighbour.
    const auto total = static_cast<long long>(std::nearbyint(seconds));
    const long long h = total / 3600, m = total % 3600 / 60, s = total % 60;
    if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
    return fmt::format("{}:{:02}", m, s);
}

// Reads lines such as "Title......: Foo": the dots are stripped, the key becomes "title" and is
// looked up in MODULE_LABELS. A "message" field switches to a second state, in which lines
// starting with a colon carry the message on.
ModuleDetails parse_module_output(std::string_view output) {
    ModuleDetails out;
    bool in_message = false;
    for (const auto& raw : util::split(util::to_valid_utf8(output), '\n')) {
        std::string line = rtrim(raw);
        if (in_message) {
            std::size_t i = line.find_first_not_of(" \t");
            if (i != std::string::npos && line[i] == ':') {
                std::string text = line.substr(i + 1);
                // Removes just the one blank after the colon, so deeper indentation in the message
                // survives.
                if (!text.empty() && text[0] == ' ') text.erase(0, 1);
                out.lines.push_back(util::cut_chars(rtrim(text), MESSAGE_WIDTH));
                continue;
            }
            // The first line of another shape ends the message and is not skipped: it goes on
            // below as a possible field.
            in_message = false;
        }
        // Splits at the first colon, so a value may hold colons itself.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string head = line.substr(0, colon);
        // Field names are padded with dots; a line with a colon but no dot before it is taken for
        // other output and ignored.
        if (head.find('.') == std::string::npos) continue;
        std::string key = head;
        const auto first = key.find_first_not_of(" \t.");
        const auto last = key.find_last_not_of(" \t.");
        key = first == std::string::npos ? ""
                                         : util::lower_ascii(key.substr(first, last - first + 1));
        const std::string value = util::trim(line.substr(colon + 1));
        // Tested before the check for empty values, because a message whose first line is blank
        // must still open the message state.
        if (key == "message") {
            out.lines.push_back(util::cut_chars(value, MESSAGE_WIDTH));
            in_message = true;
            continue;
        }
        if (value.empty()) continue;
        for (const auto& [k, label] : MODULE_LABELS)
            if (k == key) out.rows.push_back(row(label, value));
    }
    while (!out.lines.empty() && util::trim(out.lines.back()).empty()) out.lines.pop_back();
    // Blank lines at the end are already gone and do not use up the limit; those in between
    // remain, so line positions are kept.
    if (out.lines.size() > MESSAGE_LINES) out.lines.resize(MESSAGE_LINES);
    return out;
}

ModuleDetails module_details(const fs::path& path, const SheetTools& t) {
    ModuleDetails unavailable;
    unavailable.rows.push_back(row("Détails", "informations du module indisponibles"));
    // A missing program and a failed run give the same single row, so callers need not tell them
    // apart.
    if (!t.tools || !retro::Tools::present(t.tools->openmpt)) return unavailable;
    try {
        // The run is given a limit of 60 seconds, so that a stuck program does not hold the sheet
        // forever.
        auto r =
            retro::_run(retro::openmpt_info_command(t.tools->openmpt, path, t.openmpt_banner, true),
                        std::chrono::seconds(60));
        return parse_module_output(r.out);
    } catch (const std::exception&) {
        return unavailable;
    }
}

Json sid_rows(const fs::path& path, std::int64_t subsong) {
    Json unreadable = Json::array({row("Détails", "en-tête SID illisible")});
    auto data = retro::read_prefix(path, retro::SID_READ_LIMIT);
    if (!data) return unreadable;
    retro::SidHeader h;
    try {
        h = retro::read_sid_header(*data);
    } catch (const std::exception&) {
        return unreadable;
    }
    Json rows = Json::array();
    rows.push_back(row("Format", fmt::format("{} v{}", h.rsid ? "RSID" : "PSID", h.version)));
    rows.push_back(row("Titre (en-tête)", h.title));
    rows.push_back(row("Auteur", h.author));
    rows.push_back(row("Publié", h.released));
    rows.push_back(row("Morceaux", fmt::format("{} (par défaut : {})", h.songs, h.start_song)));
    if (subsong != 0) rows.push_back(row("Morceau joué", std::to_string(subsong)));
    // Version 1 headers have no flags field, and the two bytes read below need at least 120 bytes
    // of data.
    if (h.version >= 2 && data->size() >= 120) {
        // Big-endian, high byte first. The casts matter: a plain char above 0x7F could be negative
        // and would set the upper bits.
        const int flags = static_cast<unsigned char>((*data)[118]) << 8 |
                          static_cast<unsigned char>((*data)[119]);
        static const char* CLOCKS[] = {"non précisée", "PAL (50 Hz)", "NTSC (60 Hz)",
                                       "PAL et NTSC"};
        static const char* CHIPS[] = {"non précisé", "MOS 6581", "MOS 8580", "6581 et 8580"};
        // Two bits each, so the masks keep both indexes within the four names. Flags 0x0014 give
        // clock 1, "PAL (50 Hz)", and chip 1, "MOS 6581".
        rows.push_back(row("Horloge d'origine",
                           std::string(CLOCKS[(flags >> 2) & 3]) + " — lu en PAL par Elvoria"));
        rows.push_back(row("Puce SID", CHIPS[(flags >> 4) & 3]));
    }
    rows.push_back(
        row("Adresses (chargement / init / lecture)",
            hex4(h.load_address) + " / " + hex4(h.init_address) + " / " + hex4(h.play_address)));
    // Taken over the data as read, header included, not over the music alone.
    rows.push_back(row("Empreinte MD5 (HVSC)", retro::md5_hex(*data)));
    return rows;
}

Json file_info(const Json& track, std::int64_t play_count, std::optional<double> last_played,
               const SheetTools& t) {
    const fs::path path = text_of(track, "path");
    const std::string kind = text_of(track, "kind");
    Json general = Json::array();
    general.push_back(row("Titre", text_of(track, "title")));
    general.push_back(row("Artiste", text_of(track, "artist")));
    general.push_back(row("Album", text_of(track, "album")));
    if (auto year = text_of(track, "year"); !year.empty()) general.push_back(row("Année", year));
    if (auto genre = text_of(track, "genre"); !genre.empty())
        general.push_back(row("Genre", genre));
    std::string format = text_of(track, "codec");
    // Without a codec the extension stands in: "song.mod" gives "MOD", and a file without
    // extension leaves the value empty.
    if (format.empty()) {
        format = path.extension().string();
        if (!format.empty()) format.erase(0, 1);
        // The cast to unsigned char is needed because toupper is undefined for negative values.
        for (auto& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    general.push_back(row("Format", format));
    double duration = 0;
    if (auto it = track.find("duration"); it != track.end() && it->is_number())
        duration = it->get<double>();
    // Zero, negative, NaN and infinite durations count as unknown; the test also keeps non-finite
    // values out of the integer conversion in `duration_text`.
    general.push_back(row(
        "Durée", std::isfinite(duration) && duration > 0 ? duration_text(duration) : "inconnue"));
    auto size = measured_size(path);
    general.push_back(row("Taille du fichier", size ? _size(*size) : "fichier introuvable"));
    general.push_back(row("Dossier", path.parent_path().string()));
    general.push_back(row("Fichier", path.filename().string()));
    general.push_back(row("Écoutes", std::to_string(play_count)));
    // A time of zero or less is treated like no time at all, and the row is left out.
    if (last_played && *last_played > 0)
        general.push_back(row("Dernière écoute", local_time(*last_played)));
    if (auto it = track.find("ephemeral"); it != track.end() && it->is_boolean() && it->get<bool>())
        general.push_back(row("Bibliothèque", "hors bibliothèque"));

    Json sections = Json::array({Json{{"title", "Fichier"}, {"rows", general}}});
    ModuleDetails module;
    Json details;
    // An empty optional means ordinary audio. An empty list of rows still counts as retro and
    // shows at least the size row.
    if (auto rows = retro_rows(track, t, &module)) {
        details = Json::array({size_row(path)});
        for (auto& r : *rows) details.push_back(std::move(r));
    } else {
        details = audio_rows(path);
    }
    sections.push_back(Json{{"title", section_title(kind)}, {"rows", details}});
    if (kind == "module" && !module.lines.empty()) {
        Json rows = Json::array();
        for (std::size_t i = 0; i < module.lines.size(); ++i)
            if (!util::trim(module.lines[i]).empty())
                rows.push_back(row(fmt::format("{:02}", i + 1), module.lines[i]));
        sections.push_back(Json{{"title", "Instruments et samples"}, {"rows", rows}});
    }
    return Json{{"title", text_of(track, "title")}, {"sections", sections}};
}

Json legacy_details(const Json& track, const SheetTools& t) {
    ModuleDetails module;
    auto rows = retro_rows(track, t, &module);
    // Ordinary audio gives the same three keys, with a null kind and empty lists, so a reader can
    // rely on them being there.
    if (!rows) return Json{{"kind", nullptr}, {"rows", Json::array()}, {"lines", Json::array()}};
    Json out_rows = Json::array();
    // The size is added only beside other rows, unlike in `file_info`: when the module output held
    // no known field, the list stays empty.
    if (!rows->empty()) out_rows.push_back(size_row(text_of(track, "path")));
    for (auto& r : *rows) out_rows.push_back(std::move(r));
    Json lines = Json::array();
    for (const auto& l : module.lines) lines.push_back(l);
    return Json{{"kind", text_of(track, "kind")}, {"rows", out_rows}, {"lines", lines}};
}

}  // namespace elvoria::api
