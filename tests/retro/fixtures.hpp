#pragma once
// Small retro files built byte by byte, and a tools folder holding the fake converters.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "elvoria/retro/tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::testing {

inline std::filesystem::path fakes_dir() {
    return std::filesystem::path(ELVORIA_SOURCE_DIR) / "tests" / "fakes";
}

inline void put_be16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>((v >> 8) & 0xFF);
    s[at + 1] = static_cast<char>(v & 0xFF);
}
inline void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::string be32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
    return s;
}

// A version 2 PSID whose init and play routines return at once.
inline std::string psid(const std::string& name, const std::string& author,
                        const std::string& released, unsigned songs = 1, unsigned start = 1,
                        const char* magic = "PSID") {
    std::string h(124, '\0');
    h.replace(0, 4, magic);
    put_be16(h, 4, 2);        // version
    put_be16(h, 6, 124);      // data offset
    put_be16(h, 8, 0);        // load address from the data
    put_be16(h, 10, 0x1000);  // init
    put_be16(h, 12, 0x1001);  // play
    put_be16(h, 14, songs);
    put_be16(h, 16, start);
    h.replace(22, std::min<std::size_t>(name.size(), 32), name.substr(0, 32));
    h.replace(54, std::min<std::size_t>(author.size(), 32), author.substr(0, 32));
    h.replace(86, std::min<std::size_t>(released.size(), 32), released.substr(0, 32));
    put_be16(h, 118, 0x0014);  // PAL, 6581
    return h + std::string("\x00\x10\x60\x60\x60\x60", 6);
}

// A four-channel ProTracker module: one pattern, one sample, one note.
inline std::string protracker(const std::string& title) {
    std::string m(1084, '\0');
    m.replace(0, std::min<std::size_t>(title.size(), 20), title.substr(0, 20));
    // sample 1: name, length 32 words, volume 64, no loop (length 1 word)
    m.replace(20, 6, "square");
    put_be16(m, 20 + 22, 32);
    m[20 + 25] = 64;
    put_be16(m, 20 + 28, 1);
    for (int s = 1; s < 31; ++s) put_be16(m, 20 + 30 * static_cast<std::size_t>(s) + 28, 1);
    m[950] = 1;    // song length
    m[951] = 127;  // restart
    m.replace(1080, 4, "M.K.");
    std::string pattern(1024, '\0');
    // row 0, channel 0: sample 1, period 428
    pattern[0] = 0x01;
    pattern[1] = static_cast<char>(0xAC);
    pattern[2] = 0x10;
    m += pattern;
    std::string sample(64, '\0');
    for (std::size_t i = 0; i < sample.size(); ++i)
        sample[i] = static_cast<char>(i % 16 < 8 ? 100 : -100);
    return m + sample;
}

// A format 0 MIDI file with one track of the given event bytes (deltas included).
inline std::string midi(unsigned division, const std::string& events, unsigned tracks = 1) {
    std::string h = "MThd" + be32(6) + std::string(6, '\0');
    put_be16(h, 8, 0);
    put_be16(h, 10, tracks);
    put_be16(h, 12, division);
    return h + "MTrk" + be32(static_cast<std::uint32_t>(events.size())) + events;
}

// A tools folder in the Linux layout whose zxtune123 and vgmstream-cli are the fakes.
class FakeTools {
  public:
    FakeTools() {
        link(dir_ / "zxtune" / "zxtune123", "zxtune123");
        link(dir_ / "vgmstream" / "vgmstream-cli", "vgmstream-cli");
    }
    std::filesystem::path path() const { return dir_.path(); }
    // Real Debian converters where present, fakes for the others, tag time-outs short.
    retro::Tools tools() const {
        auto t = retro::Tools::locate(dir_.path(), retro::Platform::linux_like);
        t.timeouts.help = t.timeouts.info = t.timeouts.index = t.timeouts.stream_info =
            std::chrono::milliseconds(1500);
        return t;
    }

  private:
    void link(const std::filesystem::path& at, const char* fake) {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(fakes_dir() / fake, at);
    }
    TempDir dir_;
};

// A UADE installation under a prefix: the fake uade123 and an eagleplayer.conf.
inline void make_uade_prefix(const std::filesystem::path& prefix, const std::string& conf) {
    std::filesystem::create_directories(prefix / "bin");
    std::filesystem::create_symlink(fakes_dir() / "uade123", prefix / "bin" / "uade123");
    write_text(prefix / "share" / "uade" / "eagleplayer.conf", conf);
}

}  // namespace elvoria::testing

#include <map>
#include "elvoria/retro/uade.hpp"

namespace elvoria::testing {

// Bridge options for tests: only the given variables exist, home is a test folder.
inline retro::UadeOptions uade_options(const std::filesystem::path& root,
                                       std::map<std::string, std::string> env = {},
                                       retro::Platform platform = retro::Platform::linux_like) {
    retro::UadeOptions o;
    o.platform = platform;
    o.tools_dir = root / "tools";
    o.data_dir = root / "data";
    o.home = root / "home";
    o.env = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    o.probe_timeout = std::chrono::seconds(10);
    o.info_seconds = 5;
    return o;
}

}  // namespace elvoria::testing
