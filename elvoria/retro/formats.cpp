/*
 * Decides from a file's name, and for a few extensions from its first bytes, which kind of player
 * can handle it, then derives the codec label and the title to show. kind_of() comes first; its
 * result is passed to codec_of() and _display_name(), which use it to tell "mod.title" from
 * "title.mod". The module formats come from the help text of the openmpt program, fetched on first
 * need and shared by the Formats objects that use the same program. The free functions handle
 * names, times and subsong numbers without any state.
 */
#include "elvoria/retro/formats.hpp"

#include <cctype>

#include "elvoria/retro/tags.hpp"
#include "elvoria/retro/uade.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::retro {
namespace fs = std::filesystem;

namespace {

// Changes only a to z, so the result does not depend on the locale and UTF-8 bytes stay as they
// are.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Returns a view into the argument, so the string behind it must outlive the result.
std::string_view no_dot(std::string_view ext) {
    return ext.empty() ? ext : ext.substr(1);
}

}  // namespace

std::string lower_name(const fs::path& path) {
    return util::lower_ascii(path.filename().string());
}

// Does not lowercase anything itself: callers pass a name that already is. The dot is kept, so
// "a.tar.gz" gives ".gz".
std::string lower_ext(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return std::string(name.substr(dot));
}

// Each colon multiplies what came before by 60: "1:02:03.5" goes 1, 62, 3723.5. One bad part makes
// the whole result 0, so "3:" is not read as three minutes.
double _parse_time(std::string_view text) {
    double total = 0;
    for (const auto& raw : util::split(text, ':')) {
        auto part = util::trim(raw);
        if (part.empty()) return 0;
        // Plain decimals only: digits with at most one point.
        bool point = false, digit = false;
        for (char c : part) {
            if (c == '.' && !point) {
                point = true;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                digit = true;
            } else {
                // Signs and exponents stop here, so "-5" and "1e3" do not reach parse_double().
                return 0;
            }
        }
        // Refuses a part that is only a point.
        if (!digit) return 0;
        total = total * 60 + util::parse_double(part).value_or(0);
    }
    return total;
}

std::optional<int> real_subsong(const Json& track) {
    if (!track.is_object()) return std::nullopt;
    auto it = track.find("subsong");
    if (it == track.end() || !it->is_number_integer()) return std::nullopt;
    int subsong = it->get<int>();
    // Zero counts as no subsong, and is tested before the offset is added. Subsong 3 with an
    // offset of -1 gives 2.
    if (subsong == 0) return std::nullopt;
    int offset = 0;
    auto o = track.find("sub_offset");
    if (o != track.end() && o->is_number_integer()) offset = o->get<int>();
    return subsong + offset;
}

std::set<std::string> parse_module_formats(std::string_view help) {
    std::set<std::string> out;
    static constexpr std::string_view marker = "Supported file formats:";
    auto at = help.find(marker);
    if (at == std::string_view::npos) return out;
    // The list is taken to run to the end of the text. Line breaks become blanks, so names on
    // wrapped lines are still split by the commas alone.
    std::string rest(help.substr(at + marker.size()));
    for (auto& c : rest)
        if (c == '\n' || c == '\r') c = ' ';
    for (const auto& piece : util::split(rest, ',')) {
        auto name = util::lower_ascii(util::trim(piece));
        if (!name.empty()) out.insert(name);
    }
    return out;
}

// The bridge may be null; the methods test it before each use.
Formats::Formats(Tools tools, UadeBridge* uade) : tools_(std::move(tools)), uade_(uade) {}

const Formats::Help& Formats::help() const {
    {
        // Quick path for later calls. This lock is released before the cache lock is taken;
        // remember() takes them in the order cache, then help, so the two cannot deadlock.
        std::lock_guard lock(help_mutex_);
        if (help_) return *help_;
    }
    // Once per process and program, an empty answer included. Never destroyed: scanner
    // threads may still read it while the process exits.
    static std::mutex cache_mutex;
    // Adding entries to a map does not move the existing ones, and nothing is erased here, so
    // help_ may keep a pointer into it. Erasing or replacing an entry would break that.
    static auto* cache = new std::map<std::string, Help>();
    const std::string key = tools_.openmpt.string();
    auto remember = [&](const Help& h) -> const Help& {
        std::lock_guard lock(help_mutex_);
        help_ = &h;
        return h;
    };
    {
        std::lock_guard lock(cache_mutex);
        auto it = cache->find(key);
        if (it != cache->end()) return remember(it->second);
    }
    // The tool runs outside the lock; concurrent first callers all get the same answer.
    Help h;
    if (tools_.has_openmpt()) {
        try {
            // If the run throws, the empty result is cached too, and files are then not recognised
            // as modules through this program until the process restarts.
            auto r = _run(openmpt_help_command(tools_.openmpt), tools_.timeouts.help);
            h.formats = parse_module_formats(r.out);
            h.banner = (r.out + "\n" + r.err).find("--banner") != std::string::npos;
        } catch (const std::exception&) {
        }
    }
    std::lock_guard lock(cache_mutex);
    // When another thread was faster, emplace() keeps its entry and `h` is dropped. Overwriting
    // would change a set that others may be reading.
    auto it = cache->emplace(key, std::move(h)).first;
    return remember(it->second);
}

const std::set<std::string>& Formats::module_extensions() const {
    return help().formats;
}

bool Formats::openmpt_has_banner() const {
    return help().banner;
}

bool Formats::handles_extension(std::string_view ext) const {
    return uade_ && uade_->handles_extension(ext);
}

// `n` must be the length of the magic strings, as the whole prefix is compared. A file that is
// shorter or cannot be read gives false.
bool Formats::starts_with(const fs::path& path, std::initializer_list<std::string_view> magic,
                          std::size_t n) const {
    // A plain count of content reads; no other data depends on it, so relaxed order is enough.
    reads_.fetch_add(1, std::memory_order_relaxed);
    auto head = read_prefix(path, n);
    if (!head || head->size() != n) return false;
    for (auto m : magic)
        if (*head == m) return true;
    return false;
}

// The order of the tests is the rule: the first group that claims a name decides. Nothing is
// returned when the program for that group is absent, even if a later test would match.
std::optional<std::string> Formats::kind_of(const fs::path& path) const {
    const std::string name = lower_name(path);
    const std::string ext = lower_ext(name);
    const std::string_view bare = no_dot(ext);

    if (AUDIO_EXTENSIONS.count(ext)) return "audio";
    if (IGNORED_EXTENSIONS.count(ext) || IGNORED_NAMES.count(name)) return std::nullopt;
    if (SID_EXTENSIONS.count(ext) || ext == ".dat") {
        if (starts_with(path, {"PSID", "RSID"}, 4)) {
            // A real SID file without its player stops here and does not fall through to the
            // module tests.
            if (tools_.has_sidplay()) return "sid";
            return std::nullopt;
        }
        // Not a PSID/RSID: a ".sid" may still be a SidMon module.
    }
    if (GAME_SYSTEMS.count(bare)) {
        // ".dsf" is also the extension of DSD audio files, so the first three bytes have to
        // decide.
        if ((bare == "dsf" || bare == "minidsf") && !starts_with(path, {"PSF"}, 3))
            return std::nullopt;
        if (tools_.has_zxtune()) return "game";
        return std::nullopt;
    }
    if (GAME_LIBRARIES.count(bare)) return std::nullopt;
    if (STREAM_SYSTEMS.count(bare)) {
        if (tools_.has_vgmstream()) return "stream";
        return std::nullopt;
    }
    if (MIDI_EXTENSIONS.count(ext)) {
        if (tools_.midi_config()) return "midi";
        return std::nullopt;
    }
    // module_extensions() may have to run a program, so names without a dot skip it.
    if (!bare.empty() || name.find('.') != std::string::npos) {
        const auto& modules = module_extensions();
        // ".sid" is held back from the extension test and left to the Amiga check below.
        if (!bare.empty() && ext != ".sid" && modules.count(std::string(bare))) return "module";
        auto dot = name.find('.');
        if (dot != std::string::npos) {
            // Amiga files often carry the format in front: "mod.intro" has the unknown extension
            // "intro" but the prefix "mod". Both sets must know the prefix.
            std::string prefix = name.substr(0, dot);
            if (AMIGA_PREFIXES.count(prefix) && modules.count(prefix)) return "module";
        }
    }
    if (uade_ && uade_->handles(name)) return "amiga";
    return std::nullopt;
}

// A file whose extension its kind does not know must have been recognised by its prefix. Expects a
// lowercase name.
bool Formats::is_prefixed(std::string_view name, std::string_view kind) const {
    // Copied into a string at once, because the view points into a temporary that ends with this
    // statement.
    std::string ext(no_dot(lower_ext(name)));
    if (kind == "module") return !module_extensions().count(ext);
    if (kind == "amiga") return !handles_extension(ext);
    return false;
}

std::string Formats::codec_of(const fs::path& path, std::string_view kind) const {
    const std::string name = lower_name(path);
    const std::string ext = lower_ext(name);
    // Must come before the general rule, which would label it "SID" like the C64 files.
    if (kind == "amiga" && ext == ".sid") return "SIDMON";
    auto dot = name.find('.');
    if (dot != std::string::npos && is_prefixed(name, kind))
        return upper_ascii(name.substr(0, dot));
    return upper_ascii(no_dot(ext));
}

std::string Formats::_display_name(const fs::path& path, std::string_view kind) const {
    const std::string base = path.filename().string();
    auto first = base.find('.');
    std::string shown;
    // Lowercase is used for the test only; the title keeps its own case. "mod.Intro" and
    // "Intro.mod" both show "Intro".
    if (first != std::string::npos && is_prefixed(util::lower_ascii(base), kind)) {
        shown = base.substr(first + 1);
    } else {
        auto last = base.rfind('.');
        // A name whose only dot comes first is kept whole, since cutting there would leave
        // nothing.
        shown = last == std::string::npos || last == 0 ? base : base.substr(0, last);
    }
    // File names can hold arbitrary bytes on some systems, so the title is made valid UTF-8 last.
    return util::to_valid_utf8(shown);
}

}  // namespace elvoria::retro
