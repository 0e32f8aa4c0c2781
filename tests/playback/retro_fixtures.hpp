#pragma once
// Retro files built byte by byte: a ProTracker module, a PSID tune and a MIDI file.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace elvoria::testing {

// A four-channel "M.K." module playing a looped square wave; each pattern lasts 7.68 s.
inline void write_mod(const std::filesystem::path& p, int patterns = 1) {
    std::string m(20, '\0');
    m.replace(0, 4, "test");
    for (int s = 0; s < 31; ++s) {
        std::string h(30, '\0');
        if (s == 0) {
            h[22] = 0, h[23] = 32;  // 32 words
            h[25] = 64;             // volume
            h[28] = 0, h[29] = 32;  // loop the whole sample
        }
        m += h;
    }
    m += static_cast<char>(patterns);
    m += static_cast<char>(127);
    m += std::string(128, '\0');  // every position plays pattern 0
    m += "M.K.";
    std::string pattern(64 * 4 * 4, '\0');
    for (int row = 0; row < 64; row += 16) {
        const int period = row % 32 ? 320 : 428;
        std::size_t at = static_cast<std::size_t>(row) * 16;
        pattern[at] = static_cast<char>(period >> 8);
        pattern[at + 1] = static_cast<char>(period & 0xff);
        pattern[at + 2] = static_cast<char>(1 << 4);  // sample 1
    }
    m += pattern;
    for (int i = 0; i < 64; ++i) m += static_cast<char>(i < 32 ? 60 : -60);
    std::ofstream(p, std::ios::binary) << m;
}

// A PSID v2 tune whose init routine starts a triangle tone on voice 1.
inline void write_psid(const std::filesystem::path& p) {
    auto u16be = [](std::string& s, int v) {
        s += static_cast<char>((v >> 8) & 0xff);
        s += static_cast<char>(v & 0xff);
    };
    std::string h = "PSID";
    u16be(h, 2);                // version
    u16be(h, 0x7c);             // data offset
    u16be(h, 0);                // load address from the data
    u16be(h, 0x1000);           // init
    u16be(h, 0x101f);           // play
    u16be(h, 1);                // songs
    u16be(h, 1);                // start song
    h += std::string(4, '\0');  // speed
    std::string name(32, '\0');
    name.replace(0, 4, "Tone");
    h += name + std::string(32, '\0') + std::string(32, '\0');
    h += std::string(6, '\0');                 // flags, start page, page length, reserved
    const unsigned char code[] = {0x00, 0x10,  // load at $1000
                                  0xA9, 0x0F, 0x8D, 0x18, 0xD4, 0xA9, 0x00, 0x8D, 0x05, 0xD4, 0xA9,
                                  0xF0, 0x8D, 0x06, 0xD4, 0xA9, 0x20, 0x8D, 0x00, 0xD4, 0xA9, 0x10,
                                  0x8D, 0x01, 0xD4, 0xA9, 0x11, 0x8D, 0x04, 0xD4, 0x60, 0x60};
    h.append(reinterpret_cast<const char*>(code), sizeof code);
    std::ofstream(p, std::ios::binary) << h;
}

// A format-0 MIDI file: one note held for `quarters` beats at 120 bpm.
inline void write_midi(const std::filesystem::path& p, int quarters = 4) {
    std::string t;
    t += std::string("\x00\x90\x3c\x64", 4);  // note on
    const int ticks = 96 * quarters;
    t += static_cast<char>(0x80 | (ticks >> 7));
    t += static_cast<char>(ticks & 0x7f);
    t += std::string("\x80\x3c\x00", 3);  // note off
    t += std::string("\x00\xff\x2f\x00", 4);
    std::string m = std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60", 14);
    m += "MTrk";
    const auto n = static_cast<std::uint32_t>(t.size());
    m += static_cast<char>(n >> 24);
    m += static_cast<char>(n >> 16);
    m += static_cast<char>(n >> 8);
    m += static_cast<char>(n);
    m += t;
    std::ofstream(p, std::ios::binary) << m;
}

}  // namespace elvoria::testing
