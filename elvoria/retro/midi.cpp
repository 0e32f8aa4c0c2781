/*
 * Reads the title, texts and playing time of a Standard MIDI File held in memory. midi_info walks
 * the track chunks through a bounded Reader, gathering tempo changes from all of them and the tick
 * at which the longest track ends. Only then does it turn ticks into seconds, since a tempo change
 * in one track applies to the others too. Data without a valid header gives an empty object, and a
 * truncated track gives what could be read.
 */
#include <algorithm>
#include <cstdint>

#include "elvoria/retro/tags.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::retro {

namespace {

constexpr std::uint64_t TICK_CAP = 1ull << 53;  // beyond any real file; keeps sums exact

// The caller must make sure that four bytes exist at `at`.
std::uint32_t be32(std::string_view d, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
    return v;
}

struct Reader {
    std::string_view d;
    std::size_t i;
    std::size_t end;
    // Variable-length quantity, ending early at the end of the data.
    std::uint64_t vlq() {
        std::uint64_t v = 0;
        while (i < end) {
            unsigned char b = static_cast<unsigned char>(d[i++]);
            // Testing before the shift keeps v below 2^60, so it can't overflow. Bytes past the
            // cap are still consumed, which keeps the reader in step. Example: 0x81 0x48 gives 1 *
            // 128 + 72 = 200.
            if (v < TICK_CAP) v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
        return std::min(v, TICK_CAP);
    }
};

}  // namespace

Json midi_info(std::string_view data) {
    Json out = Json::object();
    if (data.size() < 14 || data.substr(0, 4) != "MThd") return out;
    const unsigned tracks =
        (static_cast<unsigned char>(data[10]) << 8) | static_cast<unsigned char>(data[11]);
    const unsigned division =
        (static_cast<unsigned char>(data[12]) << 8) | static_cast<unsigned char>(data[13]);

    std::optional<std::string> title;
    Json texts = Json::array();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos;
    std::uint64_t end_tick = 0;

    // The declared header length is honoured, so a header longer than six bytes is skipped whole.
    // 64-bit arithmetic keeps a huge length from wrapping.
    std::uint64_t pos = 8ull + be32(data, 4);
    for (unsigned t = 0; t < tracks; ++t) {
        if (pos + 8 > data.size() || data.substr(pos, 4) != "MTrk") break;
        std::uint64_t length = be32(data, pos + 4);
        std::size_t body = pos + 8;
        Reader r{data, body,
                 static_cast<std::size_t>(std::min<std::uint64_t>(body + length, data.size()))};
        std::uint64_t tick = 0;
        unsigned status = 0;
        // Each round reads at least one delta byte, so the loop ends even on garbage.
        while (r.i < r.end) {
            tick = std::min(tick + r.vlq(), TICK_CAP);
            if (r.i >= r.end) break;
            unsigned char b = static_cast<unsigned char>(data[r.i]);
            // A byte without the high bit is already data: the previous status applies again and
            // the byte is left unread.
            if (b & 0x80) {
                status = b;
                ++r.i;
            }
            if (status == 0xFF) {
                if (r.i >= r.end) break;
                unsigned type = static_cast<unsigned char>(data[r.i++]);
                std::uint64_t size = r.vlq();
                std::size_t avail = r.end - r.i;
                std::string_view content = data.substr(
                    r.i, static_cast<std::size_t>(std::min<std::uint64_t>(size, avail)));
                r.i += content.size();
                // The value is microseconds per quarter note: 07 A1 20 is 500000. A cut-off event
                // is ignored.
                if (type == 0x51 && size == 3 && content.size() == 3) {
                    std::uint32_t us = (static_cast<unsigned char>(content[0]) << 16) |
                                       (static_cast<unsigned char>(content[1]) << 8) |
                                       static_cast<unsigned char>(content[2]);
                    tempos.emplace_back(tick, us);
                } else if (type == 0x03) {
                    if (!title) title = util::trim(util::latin1_to_utf8(content));
                } else if (type == 0x01 || type == 0x02) {
                    texts.push_back(util::trim(util::latin1_to_utf8(content)));
                } else if (type == 0x2F) {
                    break;
                }
            } else if (status == 0xF0 || status == 0xF7) {
                std::uint64_t size = r.vlq();
                r.i += static_cast<std::size_t>(std::min<std::uint64_t>(size, r.end - r.i));
            } else {
                // Program change and channel pressure carry one data byte, other channel messages
                // two.
                std::size_t skip = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
                r.i += std::min(skip, r.end - r.i);
            }
        }
        end_tick = std::max(end_tick, tick);
        // The declared length is used even if the track ended early, so the next chunk is found.
        pos = body + length;
    }

    double duration = 0;
    if (division & 0x8000) {
        // The high byte is a negative frame rate and the low byte the ticks per frame: 0xE728
        // gives (256 - 231) * 40 = 1000 ticks per second.
        double divisor = static_cast<double>((256 - (division >> 8)) * (division & 0xFF));
        if (divisor == 0) divisor = 1;
        duration = static_cast<double>(end_tick) / divisor;
    } else {
        double div = division == 0 ? 1 : division;
        // Each tempo lasts until the next change, starting from the standard 500000. With 480
        // ticks per quarter, a change to 250000 at tick 960 and the end at 1920, the sum is 1.0 +
        // 0.5 = 1.5 seconds.
        std::sort(tempos.begin(), tempos.end());
        double tempo = 500000;
        std::uint64_t previous = 0;
        for (const auto& [tick, us] : tempos) {
            if (tick >= end_tick) break;
            duration += static_cast<double>(tick - previous) * tempo / div / 1e6;
            tempo = us;
            previous = tick;
        }
        duration += static_cast<double>(end_tick - previous) * tempo / div / 1e6;
    }
    out["title"] = title.value_or("");
    out["texts"] = std::move(texts);
    out["duration"] = duration;
    return out;
}

}  // namespace elvoria::retro
