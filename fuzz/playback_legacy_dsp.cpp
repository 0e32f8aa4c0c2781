// fuzz-links: elvoria_retro
// Sound options from a hand-editable settings file and arbitrary PCM: cleaning never
// throws and always gives allowed values; processing keeps every sample in [-1, 1]
// and returns as many frames as it was given, in blocks of any size.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "elvoria/retro/legacy_dsp.hpp"
#include "elvoria/retro/render_cache.hpp"

using namespace elvoria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const std::size_t json_len = std::min<std::size_t>(data[0], size - 3);
    const uint8_t mode = data[1];
    const std::size_t block = 1 + data[2] * 7u;
    Json raw = Json::parse(data + 3, data + 3 + json_len, nullptr, false);
    retro::LegacyOptions o = retro::legacy_options(raw);
    if (o.loops < 1 || o.loops > retro::MAX_LOOPS) __builtin_trap();
    if (o.clock != "auto" && o.clock != "pal" && o.clock != "ntsc") __builtin_trap();
    if (o.led != "auto" && o.led != "on" && o.led != "off") __builtin_trap();
    static const char* kinds[] = {"module", "amiga", "sid", "game", "stream", "midi"};
    const char* kind = kinds[mode % 6];
    (void)retro::options_key(kind, o);
    o.led = mode & 0x40 ? "on" : o.led;
    const int channels = mode & 0x80 ? 2 : 1;
    const int rate = (mode & 0x20) ? 8000 : 44100;

    std::vector<float> pcm;
    for (std::size_t i = 3 + json_len; i + 2 <= size; i += 2) {
        int16_t s;
        std::memcpy(&s, data + i, 2);
        pcm.push_back(static_cast<float>(s) / 32768.0f * 1.5f);  // past full scale on purpose
    }
    pcm.resize(pcm.size() / channels * channels);
    retro::LegacyDsp dsp = retro::dsp_for(kind, o, rate, channels);
    std::size_t frames_out = 0;
    for (std::size_t pos = 0; pos < pcm.size(); pos += block * channels) {
        std::size_t end = std::min(pcm.size(), pos + block * channels);
        auto out = dsp.process(std::span<const float>(pcm.data() + pos, end - pos));
        if (out.size() % dsp.out_channels()) __builtin_trap();
        for (float s : out)
            if (!(s >= -1.0f && s <= 1.0f)) __builtin_trap();
        frames_out += out.size() / dsp.out_channels();
    }
    if (frames_out != pcm.size() / channels) __builtin_trap();
    return 0;
}
