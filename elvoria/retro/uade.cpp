/*
 * Drives the uade123 player as an outside process: the bundled Windows program is started
 * directly, and otherwise a bash script runs it, through WSL on Windows and locally elsewhere. The
 * constructor settles mode and paths once; the first call that needs the player then probes,
 * reading eagleplayer.conf into the set of known format names. Queries and conversions copy the
 * module into a staging folder, run the player from there with a bare or relative file name, and
 * queries parse its text output line by line. A probe holds probe_mutex_ from start to end, while
 * its results sit under state_mutex_, which is taken only briefly, so readers of the state don't
 * wait for a slow probe.
 */
#include "elvoria/retro/uade.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <system_error>

#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/tags.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::retro {
namespace fs = std::filesystem;

namespace {

// A missing file or a failed lookup counts as false, since the error_code overload doesn't throw.
// The file type is tested too because folders can also pass X_OK.
bool executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Tells whether an argument can stand in a shell script without quotes. An empty one can't, as it
// would vanish from the command line, and '/' is not in the set, so paths get quoted.
bool plain_arg(std::string_view a) {
    if (a.empty()) return false;
    for (char c : a) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '=' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Reads "<digits>" at s[i], skipping blanks first; large values saturate.
std::optional<int> read_int(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    long long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // v stops growing once it reaches 1000000000, so it stays at or below 9999999999 and
        // cannot overflow. The remaining digits are still consumed, which leaves i just after the
        // number; 9999999999 comes back as 2147483647.
        if (v < 1000000000) v = v * 10 + (s[i] - '0');
        ++i;
    }
    // At least one digit is required and signs are not accepted, so "-1" yields nothing.
    if (i == start) return std::nullopt;
    return static_cast<int>(std::min<long long>(v, std::numeric_limits<int>::max()));
}

// Matches a prefix, not a whole word: "max" also matches the start of "maximum". On a mismatch i
// has still moved past the blanks. Callers keep i at or below s.size(), which substr needs in
// order not to throw.
bool read_word(std::string_view s, std::size_t& i, std::string_view word) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
}

// Upper limit on the length of a subsong range; subsongs_line shortens longer ones.
constexpr int MAX_SUBSONGS = 65535;

// "subsongs: cur N min N max N"
std::optional<std::pair<int, int>> subsongs_line(std::string_view line) {
    std::size_t i = 0;
    if (line.substr(0, 9) != "subsongs:") return std::nullopt;
    i = 9;
    // The current subsong is parsed only to get past it; its value is dropped.
    if (!read_word(line, i, "cur") || !read_int(line, i)) return std::nullopt;
    if (!read_word(line, i, "min")) return std::nullopt;
    auto lo = read_int(line, i);
    if (!lo || !read_word(line, i, "max")) return std::nullopt;
    auto hi = read_int(line, i);
    if (!hi) return std::nullopt;
    // Each number becomes a track: as many pieces as the other readers allow, no more.
    if (static_cast<long long>(*hi) - *lo + 1 > MAX_SUBSONGS) *hi = *lo + MAX_SUBSONGS - 1;
    // With min 0 and max 70000 the range counts 70001 entries, so the end becomes 65534. The
    // shortened end is below the one that was read, hence the int sum cannot overflow. A range
    // with max below min passes through unchanged.
    return std::make_pair(*lo, *hi);
}

// "... 'uade:duration' : 123.4 ..."
std::optional<double> duration_line(std::string_view line) {
    static constexpr std::string_view key = "'uade:duration'";
    // The key may stand anywhere in the line, since the player can print other fields before it.
    auto at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != ':') return std::nullopt;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // A digit must come before the dot, so ".5" is refused. Signs and exponents are not read
    // either: "1e5" gives 1.
    if (i == start) return std::nullopt;
    if (i < line.size() && line[i] == '.') {
        ++i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    }
    // Caps the text handed to the parser at 40 characters, however many digits the line holds.
    std::string number(line.substr(start, std::min<std::size_t>(i - start, 40)));
    return util::parse_double(number);
}

}  // namespace

// Collects the names in lower case, which is why the lookups lower their input too. The line "x
// prefixes=MDAT,tfx,txt # note" gives mdat and tfx: the comment is cut first, the list ends at the
// first blank, and txt is removed at the end as too generic.
std::set<std::string> parse_eagleplayer_conf(std::string_view text) {
    std::set<std::string> out;
    for (auto line : util::split(text, '\n')) {
        auto hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        static constexpr std::string_view key = "prefixes=";
        auto at = line.find(key);
        if (at == std::string::npos) continue;
        std::size_t start = at + key.size(), end = start;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
            ++end;
        // An entry with nothing after "prefixes=" adds no name.
        if (end == start) continue;
        for (const auto& name :
             util::split(std::string_view(line).substr(start, end - start), ',')) {
            auto n = util::lower_ascii(util::trim(name));
            if (!n.empty()) out.insert(n);
        }
    }
    // Done after lowering, since TOO_GENERIC holds lower-case names. Without it, handles() would
    // claim ordinary files such as readme.txt.
    for (const auto& g : TOO_GENERIC) out.erase(g);
    return out;
}

std::string windows_to_wsl(std::string_view path) {
    auto fail = [&] {
        return std::runtime_error(util::fill_placeholders(
            "chemin non convertible pour WSL : {path}", {{"path", std::string(path)}}));
    };
    // Paths that begin with two slashes of either kind, such as network shares, have no drive
    // letter to map.
    if (path.size() >= 2 && (path[0] == '\\' || path[0] == '/') &&
        (path[1] == '\\' || path[1] == '/'))
        throw fail();
    bool letter = path.size() >= 2 &&
                  ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
                  path[1] == ':';
    // Only an absolute drive path can be mapped: "C:x" depends on a per-drive folder.
    if (!letter || (path.size() > 2 && path[2] != '\\' && path[2] != '/')) throw fail();
    std::string rest(path.substr(2));
    for (auto& c : rest)
        if (c == '\\') c = '/';
    // A bare "C:" gets through the test above and becomes "/mnt/c/".
    if (rest.empty()) rest = "/";
    char drive =
        static_cast<char>(path[0] >= 'A' && path[0] <= 'Z' ? path[0] - 'A' + 'a' : path[0]);
    return std::string("/mnt/") + drive + rest;
}

// Between single quotes the shell treats every character literally except the quote itself, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An
// empty string becomes '' and remains an argument.
std::string _sh_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Compares lower-case names cut in two ways: body is what follows the first dot, stem is what
// precedes the last one. "mdat.title" finds "smpl.title" through the body, while "title.mdat"
// finds "title.smpl" through the stem. A name without a dot has no companions, and an unreadable
// folder gives an empty list.
std::vector<fs::path> companions(const fs::path& path, const std::set<std::string>& prefixes) {
    std::vector<fs::path> out;
    const std::string lname = util::lower_ascii(path.filename().string());
    auto first = lname.find('.');
    if (first == std::string::npos) return out;
    const std::string prefix = lname.substr(0, first);
    const std::string body = lname.substr(first + 1);
    const std::string stem = lname.substr(0, lname.rfind('.'));
    // When the part before the first dot is a known format name, the stem test is switched off.
    // Otherwise "mdat.title", whose stem is "mdat", would pull in "mdat.other" and every other
    // song of that format.
    const bool prefix_style = prefixes.count(prefix) > 0;
    std::error_code ec;
    fs::directory_iterator it(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string n = util::lower_ascii(it->path().filename().string());
        if (n == lname) continue;
        auto dot = n.find('.');
        if (dot == std::string::npos) continue;
        bool take =
            n.substr(dot + 1) == body || (!prefix_style && n.substr(0, n.rfind('.')) == stem);
        if (!take) continue;
        // The path keeps its spelling on disk; the lower-case form serves only for comparison.
        out.push_back(it->path());
        // Folder order is unspecified, so which 8 files are kept is too when more than 8 match.
        if (out.size() == 8) break;
    }
    return out;
}

// Each "@@@ <key>" header selects the path for the lines after it. Lines before the first header,
// or under a key that isn't in the map, are ignored. A path gets an entry only once a recognised
// line appears, so a file that the player refused is absent from the result.
std::map<fs::path, UadeInfo> parse_get_info(std::string_view output,
                                            const std::map<std::string, fs::path>& keys) {
    std::map<fs::path, UadeInfo> out;
    const fs::path* current = nullptr;
    for (const auto& raw : util::split(output, '\n')) {
        std::string_view line(raw);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 4) == "@@@ ") {
            auto it = keys.find(util::trim(line.substr(4)));
            // Points into the caller's map, which stays unchanged for the whole loop.
            current = it == keys.end() ? nullptr : &it->second;
            continue;
        }
        if (!current) continue;
        if (auto range = subsongs_line(line)) {
            // Both kinds of line update the same entry, so they may come in either order;
            // whichever is missing leaves its fields at 0.
            auto& info = out[*current];
            info.min = range->first;
            info.max = range->second;
        } else if (auto d = duration_line(line)) {
            out[*current].duration = *d;
        }
    }
    return out;
}

// The platform and time limits keep their defaults, and home stays unset when HOME is missing or
// empty.
UadeOptions UadeOptions::from_environment(const fs::path& tools_dir, const fs::path& data_dir) {
    UadeOptions o;
    o.tools_dir = tools_dir;
    o.data_dir = data_dir;
    o.env = getenv_nonempty;
    o.clock = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    if (auto home = getenv_nonempty("HOME")) o.home = fs::path(*home);
    return o;
}

// Reads the environment and the disk once; later changes to either don't alter the mode or the
// paths. Nothing is launched here, so a missing player shows up only at the first probe.
UadeBridge::UadeBridge(UadeOptions options) : options_(std::move(options)) {
    auto env = [&](const std::string& name) -> std::optional<std::string> {
        if (!options_.env) return std::nullopt;
        auto v = options_.env(name);
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    // probe() calls the clock without checking it, so an empty one must be replaced here.
    if (!options_.clock) options_.clock = UadeOptions::from_environment({}, {}).clock;
    const Platform platform = options_.platform;
    disabled_ = env("ELVORIA_NO_UADE").has_value();
    distro_ = env("ELVORIA_WSL_DISTRO").value_or("Ubuntu");
    win_bundle_ = env("ELVORIA_UADE_WIN").value_or((options_.tools_dir / "uade-win").string());
    mac_bundle_ = env("ELVORIA_UADE_MAC").value_or((options_.tools_dir / "uade-mac").string());
    native_ = platform == Platform::windows && regular_file(win_bundle_ / "bin" / "uade123.exe");
    mac_bundled_ = platform == Platform::macos && regular_file(mac_bundle_ / "bin" / "uade123");

    if (platform != Platform::windows) {
        std::vector<fs::path> candidates;
        if (auto p = env("ELVORIA_UADE_PREFIX")) candidates.emplace_back(*p);
        candidates.emplace_back("/opt/elvoria/uade");
        if (options_.home) candidates.push_back(*options_.home / ".local");
        candidates.emplace_back("/usr/local");
        candidates.emplace_back("/usr");
        // The first folder with an executable player wins, so ELVORIA_UADE_PREFIX outranks the
        // fixed locations, and a copy in the home folder outranks the system ones.
        for (const auto& c : candidates) {
            if (executable_file(c / "bin" / "uade123")) {
                prefix_ = c;
                break;
            }
        }
    }

    if (platform == Platform::windows) {
        // The tilde is expanded by the shell inside WSL, and only when unquoted. That is why
        // _bin() and probe_script() insert these two values without _sh_quote.
        uade_bin_ = "~/.local/bin/uade123";
        eagleplayer_conf_ = "~/.local/share/uade/eagleplayer.conf";
    } else if (mac_bundled_) {
        uade_bin_ = (mac_bundle_ / "bin" / "uade123").string();
        eagleplayer_conf_ = (mac_bundle_ / "share" / "uade" / "eagleplayer.conf").string();
    } else if (prefix_) {
        uade_bin_ = (*prefix_ / "bin" / "uade123").string();
        eagleplayer_conf_ = (*prefix_ / "share" / "uade" / "eagleplayer.conf").string();
    } else {
        // Nothing was found: "test -x" looks for this bare name in the working folder, not on
        // PATH, and the cat that follows would fail as well, so the probe reports the player as
        // missing.
        uade_bin_ = "uade123";
        eagleplayer_conf_ = "/nonexistent";
    }
    if (platform != Platform::windows && !mac_bundled_ && prefix_) {
        // The library folder of the chosen prefix goes first so that it is searched before the
        // existing ones: with /usr/local and an old value of /x the result is "/usr/local/lib:/x".
        ld_library_path_ = (*prefix_ / "lib").string();
        if (auto existing = env("LD_LIBRARY_PATH")) ld_library_path_ += ":" + *existing;
    }
    if (native_) {
        std::string path = (win_bundle_ / "bin").string();
        if (auto existing = env("PATH")) path += ";" + *existing;
        native_path_ = path;
    }
}

// The warm-up thread uses this object, so it must end before the members are destroyed; a probe
// still running delays destruction. The thread itself doesn't take warm_mutex_, so joining under
// the lock cannot deadlock.
UadeBridge::~UadeBridge() {
    std::lock_guard lock(warm_mutex_);
    if (warm_thread_.joinable()) warm_thread_.join();
}

// The bundled Windows player takes precedence over the platform name. A bundled macOS player still
// reports "macOS".
std::string UadeBridge::mode() const {
    if (native_) return "intégré";
    switch (options_.platform) {
        case Platform::windows:
            return "WSL";
        case Platform::macos:
            return "macOS";
        default:
            return "Linux";
    }
}

// Gives the path as the shell that runs the scripts sees it. It has to be absolute because the
// scripts change folder before starting the player. On Windows a path without a drive letter
// throws.
std::string UadeBridge::host_path(const fs::path& path) const {
    if (options_.platform == Platform::windows) return windows_to_wsl(path.string());
    std::error_code ec;
    auto abs = fs::absolute(path, ec);
    return (ec ? path : abs).string();
}

std::string UadeBridge::_bin() const {
    if (options_.platform == Platform::windows) return uade_bin_;
    std::string bin = _sh_quote(uade_bin_);
    if (mac_bundled_) {
        // The bundled copy is told where its data folder and its core program are, since both lie
        // inside the bundle.
        bin += " --basedir=" + _sh_quote((mac_bundle_ / "share" / "uade").string()) + " -u " +
               _sh_quote((mac_bundle_ / "lib" / "uade" / "uadecore").string());
    }
    return bin;
}

// Returns a command prefix that limits the run time. Without a timeout program on macOS, perl sets
// an alarm and then replaces itself with the player; the alarm survives exec and ends the player
// when it fires. A null find_program counts as not found.
std::string UadeBridge::_timeout(int seconds) const {
    if (options_.platform == Platform::macos &&
        !(options_.find_program && options_.find_program("timeout")))
        return "perl -e 'alarm shift; exec @ARGV' " + std::to_string(seconds);
    return "timeout " + std::to_string(seconds);
}

// The output is the format list itself, and success means that the player is executable and the
// list readable. "test" fails silently while cat writes a message, and probe() relies on that
// difference to tell a missing player from an unreadable list.
std::string UadeBridge::probe_script() const {
    if (options_.platform == Platform::windows)
        return "test -x " + uade_bin_ + " && cat " + eagleplayer_conf_;
    return "test -x " + _sh_quote(uade_bin_) + " && cat " + _sh_quote(eagleplayer_conf_);
}

// The script is a single argument, so no other shell splits it before bash does. Under WSL bash
// runs as a login shell, which loads the user's profile.
std::vector<std::string> UadeBridge::shell_command(const std::string& script) const {
    if (options_.platform == Platform::windows)
        return {"wsl.exe", "-d", distro_, "--exec", "bash", "-lc", script};
    return {"bash", "-c", script};
}

std::vector<std::pair<std::string, std::string>> UadeBridge::run_env() const {
    std::vector<std::pair<std::string, std::string>> env;
    if (!ld_library_path_.empty()) env.emplace_back("LD_LIBRARY_PATH", ld_library_path_);
    if (native_) {
        env.emplace_back("PATH", native_path_);
        // The integrated player gets a home of its own under the data folder. A failure to create
        // it is ignored here.
        fs::path home = options_.data_dir / "uade-home";
        std::error_code ec;
        fs::create_directories(home, ec);
        env.emplace_back("HOME", home.string());
    }
    return env;
}

std::string UadeBridge::native_exe() const {
    return (win_bundle_ / "bin" / "uade123.exe").string();
}

// No shell is involved, so arguments are passed without quoting. The working folder is what lets
// callers give bare file names.
util::RunResult UadeBridge::run_native(const std::vector<std::string>& args, const fs::path& cwd,
                                       std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv{native_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    util::RunOptions o;
    o.timeout = timeout;
    o.cwd = cwd;
    o.env = run_env();
    return util::run(argv, o);
}

// A second caller waits on probe_mutex_ and then finds the result of the first instead of
// launching another probe. Success is kept for the life of the object; failure is kept until
// next_probe_.
void UadeBridge::probe() {
    std::lock_guard probe_lock(probe_mutex_);
    const double start = options_.clock();
    {
        std::lock_guard lock(state_mutex_);
        if (available_ == true) return;
        if (available_ == false && start < next_probe_) return;
        // From here until the probe ends, known_state() answers false rather than nothing.
        available_ = false;
        formats_.clear();
        // The delay counts from the start of the probe: after a failure begun at 100 s, a call at
        // 159 s returns at once and a call at 160 s probes again.
        next_probe_ = start + PROBE_RETRY;
    }
    // The probe may end before the language is chosen: the text is translated when read.
    auto finish = [&](std::set<std::string> formats, const char* error, i18n::Values values = {}) {
        std::lock_guard lock(state_mutex_);
        // A run that succeeds but lists no names counts as a failure, so available_ being true
        // implies a non-empty formats_.
        if (!*error && formats.empty()) error = i18n::french("liste des formats UADE vide");
        // Has to come before the move below, which empties the argument.
        available_ = !formats.empty();
        formats_ = std::move(formats);
        last_error_ = {error, std::move(values)};
    };
    if (disabled_) {
        std::lock_guard lock(state_mutex_);
        last_error_ = {i18n::french("désactivé (ELVORIA_NO_UADE)"), {}};
        // available_ is already false, so an infinite date means that no later call ever probes
        // again.
        next_probe_ = std::numeric_limits<double>::infinity();
        return;
    }
    if (native_) {
        const fs::path conf = win_bundle_ / "share" / "uade" / "eagleplayer.conf";
        std::ifstream in(conf, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.is_open() || in.bad()) {
            // errno can be 0 at this point; EIO then still gives a reason to display.
            const int error = errno ? errno : EIO;
            finish({}, i18n::french("UADE intégré incomplet : {path} : {reason}"),
                   {{"path", util::display_path(conf)}, {"reason", std::strerror(error)}});
            return;
        }
        finish(parse_eagleplayer_conf(util::to_valid_utf8(text)), "");
        return;
    }
    const bool windows = options_.platform == Platform::windows;
    if (!options_.find_program || !options_.find_program(windows ? "wsl.exe" : "bash")) {
        finish({},
               windows ? i18n::french("WSL n'est pas installé") : i18n::french("bash introuvable"));
        return;
    }
    util::RunResult r;
    try {
        util::RunOptions o;
        o.timeout = options_.probe_timeout;
        o.env = run_env();
        r = util::run(shell_command(probe_script()), o);
    } catch (const util::ProcessError& e) {
        const i18n::Values seconds{{"seconds", std::to_string(PROBE_TIMEOUT)}};
        if (e.timed_out())
            finish({},
                   windows ? i18n::french("WSL ne répond pas (plus de {seconds} s)")
                           : i18n::french("UADE ne répond pas (plus de {seconds} s)"),
                   seconds);
        else
            finish({},
                   windows ? i18n::french("WSL inaccessible : {reason}")
                           : i18n::french("UADE ne peut pas être lancé : {reason}"),
                   {{"reason", e.what()}});
        return;
    }
    if (!r.ok()) {
        std::string err = r.err;
        // wsl.exe writes its own messages in UTF-16, which puts a zero byte after each plain
        // letter; removing those makes the text readable.
        std::erase(err, '\0');
        // The cut at 120 bytes can split a character, so the UTF-8 conversion has to come after
        // it.
        const std::string last = util::to_valid_utf8(last_line(err).substr(0, 120));
        if (windows)
            finish({},
                   last.empty() ? i18n::french("UADE introuvable dans WSL")
                                : i18n::french("UADE introuvable dans WSL ({detail})"),
                   {{"detail", last}});
        else if (last.empty())  // the player itself is not there
            finish({}, i18n::french("UADE introuvable : {path} n'est pas installé"),
                   {{"path", uade_bin_}});
        else  // its list of formats could not be read
            finish({}, i18n::french("UADE incomplet : {path} illisible ({detail})"),
                   {{"path", eagleplayer_conf_}, {"detail", last}});
        return;
    }
    finish(parse_eagleplayer_conf(util::to_valid_utf8(r.out)), "");
}

// probe() takes and releases state_mutex_ itself, so the lock here must come after the call; that
// mutex is not recursive.
bool UadeBridge::available() {
    probe();
    std::lock_guard lock(state_mutex_);
    return available_.value_or(false);
}

std::optional<bool> UadeBridge::known_state() const {
    std::lock_guard lock(state_mutex_);
    return available_;
}

// The thread stays joinable after it has finished, until the destructor joins it, so at most one
// is started per object and later calls do nothing.
void UadeBridge::warm_up() {
    std::lock_guard lock(warm_mutex_);
    if (warm_thread_.joinable()) return;
    warm_thread_ = std::thread([this] { available(); });
}

// Empty before the first probe and after a successful one. The text is translated on each read, so
// it follows the current language.
std::string UadeBridge::last_error() const {
    std::lock_guard lock(state_mutex_);
    if (last_error_.first.empty()) return "";
    return tr(last_error_.first, last_error_.second);
}

std::set<std::string> UadeBridge::formats() const {
    std::lock_guard lock(state_mutex_);
    return formats_;
}

// Apart from case, ext is compared as given, so pass "mdat" without a dot. The first call may
// block for a whole probe.
bool UadeBridge::handles_extension(std::string_view ext) {
    if (!available()) return false;
    std::lock_guard lock(state_mutex_);
    return formats_.count(util::lower_ascii(ext)) > 0;
}

// Amiga names carry the format at either end, so both are tried: "mdat.title" matches by its
// prefix and "title.mdat" by its suffix. In "a.b.c" only "a" and "c" are looked up. A name without
// a dot is refused.
bool UadeBridge::handles(std::string_view name) {
    if (!available()) return false;
    const std::string n = util::lower_ascii(name);
    auto first = n.find('.');
    if (first == std::string::npos) return false;
    std::lock_guard lock(state_mutex_);
    if (formats_.empty()) return false;
    return formats_.count(n.substr(0, first)) || formats_.count(n.substr(n.rfind('.') + 1));
}

// An extra list, even an empty one, replaces the default "--pal"; options outside ALLOWED_OPTION
// are dropped silently. The file name must stay last, because _script() treats the last argument
// as the name.
std::vector<std::string> UadeBridge::_args(
    const std::string& name, const std::string& out, std::optional<int> subsong, int loop_seconds,
    const std::optional<std::vector<std::string>>& extra) const {
    std::vector<std::string> a{"--one"};
    if (extra) {
        for (const auto& option : *extra)
            if (ALLOWED_OPTION.count(option)) a.push_back(option);
    } else {
        a.emplace_back("--pal");
    }
    if (subsong) a.insert(a.end(), {"-s", std::to_string(*subsong)});
    a.insert(a.end(), {"-e", "raw", "-f", out, "-t", std::to_string(MAX_SECONDS), "-w",
                       std::to_string(loop_seconds), "-y", std::to_string(SILENCE_TIMEOUT), name});
    return a;
}

// Option words stay bare, while paths and the name are quoted, giving for example: cd '/tmp/s' &&
// '/usr/bin/uade123' --one --pal -e raw -f '/tmp/s/o.raw' and so on, up to 'mdat.title'.
std::string UadeBridge::_script(const fs::path& staging,
                                const std::vector<std::string>& args) const {
    std::string s = "cd " + _sh_quote(host_path(staging)) + " && " + _bin();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool name = i + 1 == args.size();
        s += " " + (!name && plain_arg(args[i]) ? args[i] : _sh_quote(args[i]));
    }
    return s;
}

// Visits each numbered folder made by get_info() and prints its "@@@ <key>" header first, which
// parse_get_info() needs to assign the lines. d ends with a slash, so "$d"* expands to the files
// inside, such as 0/mdat.title. The time limit applies to each file, so one that hangs doesn't
// hold up the rest for longer than that.
std::string UadeBridge::get_info_script(const fs::path& staging) const {
    return "cd " + _sh_quote(host_path(staging)) + " && for d in */; do echo \"@@@ ${d%/}\"; " +
           _timeout(options_.info_seconds) + " " + _bin() + " -g \"$d\"* 2>/dev/null; done";
}

std::string UadeBridge::describe_script(const fs::path& staging, const std::string& name) const {
    return "cd " + _sh_quote(host_path(staging)) + " && " + _timeout(options_.info_seconds) + " " +
           _bin() + " -g " + _sh_quote(name);
}

// Failing to create the folder or copy the module itself throws. Companions and instruments are
// copied if possible and their errors ignored, since the module may play without them.
fs::path UadeBridge::_stage(const fs::path& path, const fs::path& staging) const {
    fs::create_directories(staging);
    const fs::path copy = staging / path.filename();
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
    std::set<std::string> prefixes = formats();
    // Added even if the configuration doesn't declare it, so that "smpl.title" is matched as a
    // prefixed name in companions().
    prefixes.insert("smpl");
    for (const auto& c : companions(path, prefixes)) {
        std::error_code ec;
        fs::copy_file(c, staging / c.filename(), fs::copy_options::overwrite_existing, ec);
    }
    std::error_code ec;
    fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code e;
        // The folder is recognised in any letter case but copied under its own spelling.
        if (!it->is_directory(e) ||
            util::lower_ascii(it->path().filename().string()) != "instruments")
            continue;
        fs::copy(it->path(), staging / it->path().filename(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, e);
    }
    return copy;
}

std::map<fs::path, UadeInfo> UadeBridge::get_info(const std::vector<fs::path>& paths,
                                                  const fs::path& staging) {
    if (paths.empty() || !available()) return {};
    util::TempFolder cleanup{staging};
    std::map<std::string, fs::path> keys;
    try {
        fs::create_directories(staging);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::error_code ec;
            // A folder per index keeps files with the same name apart, and the index doubles as
            // the key printed in the "@@@" headers.
            fs::path sub = staging / std::to_string(i);
            fs::create_directories(sub, ec);
            if (ec) continue;
            fs::copy_file(paths[i], sub / paths[i].filename(), fs::copy_options::overwrite_existing,
                          ec);
            if (ec) continue;
            // Registered only after the copy succeeded, so a file that can't be read is left out
            // without spoiling the others.
            keys[std::to_string(i)] = paths[i];
        }
    } catch (const std::exception&) {
        return {};
    }
    if (keys.empty()) return {};
    const auto each = std::chrono::seconds(options_.info_seconds);
    std::string output;
    try {
        if (native_) {
            // Four at a time, outputs joined in key order.
            std::vector<std::pair<std::string, std::future<std::string>>> runs;
            std::vector<std::pair<std::string, fs::path>> jobs(keys.begin(), keys.end());
            for (std::size_t start = 0; start < jobs.size(); start += 4) {
                std::vector<std::pair<std::string, std::future<std::string>>> batch;
                for (std::size_t j = start; j < std::min(jobs.size(), start + 4); ++j) {
                    auto key = jobs[j].first;
                    auto name = jobs[j].second.filename().string();
                    batch.emplace_back(
                        key, std::async(std::launch::async, [this, key, name, staging, each] {
                            return run_native({"-g", name}, staging / key, each).out;
                        }));
                }
                // get() waits for the run and rethrows its exception; the catch below then returns
                // an empty map for the whole call. Keys sort as text, "10" before "2", which is
                // harmless because each block carries its own header.
                for (auto& [key, f] : batch) output += "@@@ " + key + "\n" + f.get() + "\n";
            }
        } else {
            util::RunOptions o;
            // The script already limits each file, so this bounds the whole loop with two shares
            // to spare for startup: 3 files at 15 s each give 75 s.
            o.timeout = each * static_cast<long>(2 + keys.size());
            o.env = run_env();
            output = util::run(shell_command(get_info_script(staging)), o).out;
        }
    } catch (const std::exception&) {
        return {};
    }
    return parse_get_info(output, keys);
}

// Every failure, from an unavailable player to a timeout, yields an empty object instead of an
// exception.
Json UadeBridge::describe(const fs::path& path) {
    Json out = Json::object();
    if (!available()) return out;
    std::string output;
    try {
        util::TempFolder folder{util::make_temp_folder("elvoria-info-")};
        const std::string name = _stage(path, folder.path).filename().string();
        const auto each = std::chrono::seconds(options_.info_seconds);
        if (native_) {
            output = run_native({"-g", name}, folder.path, each).out;
        } else {
            util::RunOptions o;
            // Leaves 25 s beyond the script's own limit, so that one normally acts first and the
            // shell has time to start.
            o.timeout = each + std::chrono::seconds(25);
            o.env = run_env();
            output = util::run(shell_command(describe_script(folder.path, name)), o).out;
        }
    } catch (const std::exception&) {
        return out;
    }
    return parse_describe(output);
}

Json parse_describe(std::string_view output) {
    Json out = Json::object();
    for (const auto& line : util::split(output, '\n')) {
        if (auto range = subsongs_line(line)) {
            auto [lo, hi] = *range;
            // "min 0 max 3" gives "4 (0 à 3)". A single subsong, or a max below min, gives "1".
            out["subsongs"] = hi > lo ? std::to_string(static_cast<long long>(hi) - lo + 1) + " (" +
                                            std::to_string(lo) + " à " + std::to_string(hi) + ")"
                                      : std::string("1");
            continue;
        }
        // Only the first colon separates, so a title may contain others: "modulename: a: b" keeps
        // "a: b". When a key is repeated, the last non-empty value stays.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = util::trim(line.substr(0, colon));
        if (key != "playername" && key != "formatname" && key != "modulename") continue;
        std::string value = util::to_valid_utf8(util::trim(line.substr(colon + 1)));
        if (!value.empty()) out[key] = value;
    }
    return out;
}

// Returns as soon as the process is started, so staging must remain in place until the child ends.
// Throws when the player is unavailable or the module can't be staged.
util::Child UadeBridge::spawn(const fs::path& path, const fs::path& raw_out,
                              const fs::path& staging, std::optional<int> subsong, int loop_seconds,
                              const std::optional<std::vector<std::string>>& extra) {
    if (!available())
        throw std::runtime_error(options_.platform == Platform::windows && !native_
                                     ? tr("UADE n'est pas installé dans WSL")
                                     : tr("UADE n'est pas installé"));
    const fs::path staged = _stage(path, staging);
    const std::string name = staged.filename().string();
    util::SpawnOptions o;
    o.capture_stderr = true;
    o.env = run_env();
    if (native_) {
        std::error_code ec;
        // The player runs inside staging, so a relative output path would land there instead of
        // where the caller meant.
        auto out = fs::absolute(raw_out, ec);
        std::vector<std::string> argv{native_exe()};
        auto args = _args(name, (ec ? raw_out : out).string(), subsong, loop_seconds, extra);
        argv.insert(argv.end(), args.begin(), args.end());
        o.cwd = staging;
        return util::spawn(argv, o);
    }
    auto args = _args(name, host_path(raw_out), subsong, loop_seconds, extra);
    return util::spawn(shell_command(_script(staging, args)), o);
}

}  // namespace elvoria::retro
