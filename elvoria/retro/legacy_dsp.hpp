#pragma once
// The "legacy" sound options and the small processing chain applied to converter PCM
// before it is encoded: channel reversal, "3D" widening and the Amiga LED filter.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "elvoria/util/json.hpp"

namespace elvoria::retro {

inline constexpr int MAX_LOOPS = 10;

struct LegacyOptions {
    std::string clock = "pal";  // "auto", "pal", "ntsc"
    std::string led = "auto";   // "auto", "on", "off"
    bool reverse = false;
    bool wide = false;
    int loops = 1;  // 1..MAX_LOOPS

    Json to_json() const;
    bool operator==(const LegacyOptions&) const = default;
};

inline const LegacyOptions LEGACY_DEFAULTS{};

// Cleans a raw mapping from the settings; bad values fall back to the defaults, never fail.
LegacyOptions legacy_options(const Json& raw);

// Impulse response of the two-pole Butterworth low-pass at 3275 Hz, truncated.
std::vector<float> _led_kernel(int rate, int taps = 256);

class LegacyDsp {
  public:
    // Only mono and stereo input: that is all the converters write and all MP3 carries.
    LegacyDsp(int rate, int channels, bool reverse = false, bool wide = false, bool led = false);

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    int out_channels() const { return out_channels_; }
    int delay() const { return delay_; }
    bool active() const { return reverse_ || wide_ || !kernel_.empty(); }

    // Takes interleaved frames of channels() samples and returns interleaved frames of
    // out_channels() samples, as many frames as came in. Blocks must come in order:
    // the echo history and the filter tail carry across them.
    std::vector<float> process(std::span<const float> block);

  private:
    void widen(std::vector<float>& io, std::size_t frames);
    void led_filter(std::vector<float>& io, std::size_t frames);

    int rate_;
    int channels_;
    bool reverse_;
    bool wide_;
    int out_channels_;
    int delay_;
    std::vector<float> history_;  // delay_ frames x channels_, oldest first
    std::vector<float> kernel_;
    std::vector<float> tail_;  // (taps - 1) frames x out_channels_, planar per channel
    std::vector<float> scratch_in_;
    std::vector<float> scratch_out_;
};

// The processing a kind gets: reverse for modules and Amiga tunes, wide for every kind,
// the LED filter only for modules with the LED forced on (UADE filters by itself).
LegacyDsp dsp_for(const std::string& kind, const LegacyOptions& options, int rate, int channels);

}  // namespace elvoria::retro
