#pragma once
// The bridge to UADE, the Amiga emulator that plays the custom formats: finds it,
// learns which names it handles, asks it about subsongs and starts conversions.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/tools.hpp"
#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"

namespace elvoria::retro {

inline constexpr int MAX_SECONDS = 1200;
inline constexpr int SILENCE_TIMEOUT = 5;
inline constexpr int DEFAULT_LOOP_SECONDS = 300;
inline constexpr int PROBE_TIMEOUT = 120;
inline constexpr int PROBE_RETRY = 60;
inline const std::set<std::string, std::less<>> ALLOWED_OPTION{"--pal", "--ntsc", "--force-led=0",
                                                               "--force-led=1"};
inline const std::set<std::string, std::less<>> TOO_GENERIC{
    "pp", "bin", "dat", "doc", "exe", "lha", "lzh", "nfo", "txt", "zip", "data", "info", "readme"};

struct UadeInfo {
    int min = 0;
    int max = 0;
    double duration = 0;
    bool operator==(const UadeInfo&) const = default;
};

// Declared format names from eagleplayer.conf ("prefixes=" lines), generic ones removed.
std::set<std::string> parse_eagleplayer_conf(std::string_view text);
// C:\Users\x becomes /mnt/c/Users/x; throws std::runtime_error for other forms.
std::string windows_to_wsl(std::string_view path);
std::string _sh_quote(std::string_view s);
// Files of the same folder that a format needs beside the file itself (at most 8).
std::vector<std::filesystem::path> companions(const std::filesystem::path& path,
                                              const std::set<std::string>& prefixes = {"mdat",
                                                                                       "smpl"});
// The "@@@ <key>" blocks of a get-info run, keyed by the caller's paths.
std::map<std::filesystem::path, UadeInfo> parse_get_info(
    std::string_view output, const std::map<std::string, std::filesystem::path>& keys);

// What a describe run printed: {subsongs, playername, formatname, modulename}, each
// only when given.
Json parse_describe(std::string_view output);

struct UadeOptions {
    Platform platform = host_platform();
    std::filesystem::path tools_dir;
    std::filesystem::path data_dir;
    // Environment variables, read once by the constructor (unset and empty alike).
    std::function<std::optional<std::string>(const std::string&)> env;
    // Monotonic seconds.
    std::function<double()> clock;
    ProgramLookup find_program = util::find_on_path;
    std::optional<std::filesystem::path> home;  // the user's home folder
    // Time limits, shrunk by tests.
    std::chrono::milliseconds probe_timeout{std::chrono::seconds(PROBE_TIMEOUT)};
    int info_seconds = 15;

    // The real environment, clock and home folder.
    static UadeOptions from_environment(const std::filesystem::path& tools_dir,
                                        const std::filesystem::path& data_dir);
};

class UadeBridge {
  public:
    explicit UadeBridge(UadeOptions options);
    ~UadeBridge();
    UadeBridge(const UadeBridge&) = delete;
    UadeBridge& operator=(const UadeBridge&) = delete;

    // Probes when needed.
    bool available();
    // Without probing: nothing before the first probe.
    std::optional<bool> known_state() const;
    // available() on a background thread.
    void warm_up();
    std::string last_error() const;
    std::set<std::string> formats() const;

    bool handles_extension(std::string_view ext);
    bool handles(std::string_view name);

    std::map<std::filesystem::path, UadeInfo> get_info(
        const std::vector<std::filesystem::path>& paths, const std::filesystem::path& staging);
    // playername, formatname, modulename (when reported) and subsongs.
    Json describe(const std::filesystem::path& path);
    // Starts a conversion into headerless PCM at raw_out; standard error is readable.
    util::Child spawn(const std::filesystem::path& path, const std::filesystem::path& raw_out,
                      const std::filesystem::path& staging,
                      std::optional<int> subsong = std::nullopt,
                      int loop_seconds = DEFAULT_LOOP_SECONDS,
                      const std::optional<std::vector<std::string>>& extra = std::nullopt);

    std::string host_path(const std::filesystem::path& path) const;
    std::string mode() const;
    bool native() const { return native_; }

    // The pieces of every run, exposed so that the command strings can be checked.
    const std::string& distro() const { return distro_; }
    const std::filesystem::path& win_bundle() const { return win_bundle_; }
    const std::filesystem::path& mac_bundle() const { return mac_bundle_; }
    const std::optional<std::filesystem::path>& prefix() const { return prefix_; }
    const std::string& uade_bin() const { return uade_bin_; }
    const std::string& eagleplayer_conf() const { return eagleplayer_conf_; }
    std::string probe_script() const;
    std::string _bin() const;
    std::string _timeout(int seconds) const;
    std::vector<std::string> _args(const std::string& name, const std::string& out,
                                   std::optional<int> subsong, int loop_seconds,
                                   const std::optional<std::vector<std::string>>& extra) const;
    std::string _script(const std::filesystem::path& staging,
                        const std::vector<std::string>& args) const;
    std::string get_info_script(const std::filesystem::path& staging) const;
    std::string describe_script(const std::filesystem::path& staging,
                                const std::string& name) const;
    // The argument vector that runs a script in this mode.
    std::vector<std::string> shell_command(const std::string& script) const;
    // Environment additions of every run (library folder; integrated mode PATH and HOME).
    std::vector<std::pair<std::string, std::string>> run_env() const;
    // Copies the file, its companions and an "instruments" folder; returns the copy.
    std::filesystem::path _stage(const std::filesystem::path& path,
                                 const std::filesystem::path& staging) const;

  private:
    void probe();
    std::string native_exe() const;
    util::RunResult run_native(const std::vector<std::string>& args,
                               const std::filesystem::path& cwd,
                               std::chrono::milliseconds timeout) const;

    UadeOptions options_;
    bool disabled_ = false;
    bool native_ = false;
    std::string distro_;
    std::filesystem::path win_bundle_, mac_bundle_;
    bool mac_bundled_ = false;
    std::optional<std::filesystem::path> prefix_;
    std::string uade_bin_;
    std::string eagleplayer_conf_;
    std::string ld_library_path_;
    std::string native_path_;

    std::mutex probe_mutex_;          // held for a whole probe
    mutable std::mutex state_mutex_;  // the fields below
    std::set<std::string> formats_;
    std::optional<bool> available_;
    double next_probe_ = 0;
    // The French text and its values, translated when read.
    std::pair<std::string, i18n::Values> last_error_;

    std::mutex warm_mutex_;
    std::thread warm_thread_;
};

}  // namespace elvoria::retro
