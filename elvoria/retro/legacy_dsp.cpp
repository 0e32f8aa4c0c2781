/*
 * Turns loosely typed sound settings into bounded options and applies the matching effects to
 * interleaved float PCM, one block at a time. legacy_options cleans the raw JSON, dsp_for picks
 * the effects for a kind, and process then swaps, widens, filters and clamps in that order. The
 * delayed input and the unfinished part of the convolution stay in the object between blocks, so
 * one object belongs to one stream. Widening and filtering borrow the same scratch buffer, which
 * works because neither needs its contents once it has returned.
 */
#include "elvoria/retro/legacy_dsp.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "elvoria/util/text.hpp"

namespace elvoria::retro {

namespace {

// Null, false, zero and empty strings or containers count as off. A non-empty string is on
// whatever its text, so "no" switches an option on.
bool truth(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

// The value as a whole number, as the settings file may hold it in any JSON type.
std::optional<long long> whole_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(MAX_LOOPS) ? MAX_LOOPS
                                                              : static_cast<long long>(u);
    }
    // Bounding the truncated value before the cast keeps the conversion defined for huge inputs:
    // 2.9 becomes 2 and 1e300 becomes 1000000000.
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return static_cast<long long>(std::clamp(std::trunc(d), -1e9, 1e9));
    }
    // Text must be a number to its last character: "+4" gives 4, "4x" gives nothing. A number too
    // long for long long still counts as one and becomes MAX_LOOPS, or -1 with a minus sign, which
    // legacy_options then clamps to 1.
    if (v.is_string()) {
        std::string s = util::trim(v.get_ref<const std::string&>());
        if (!s.empty() && s[0] == '+') s.erase(0, 1);
        if (s.empty()) return std::nullopt;
        long long n = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (p != s.data() + s.size()) return std::nullopt;
        if (ec == std::errc::result_out_of_range) return s[0] == '-' ? -1 : MAX_LOOPS;
        if (ec != std::errc()) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

// The match is exact and case-sensitive, so "PAL" yields the fallback. `raw` must be an object,
// which legacy_options checks first.
std::string one_of(const Json& raw, const char* key, std::initializer_list<const char*> allowed,
                   const std::string& fallback) {
    auto it = raw.find(key);
    if (it == raw.end() || !it->is_string()) return fallback;
    const auto& s = it->get_ref<const std::string&>();
    for (const char* a : allowed)
        if (s == a) return s;
    return fallback;
}

constexpr float COMB_GAIN = 0.6f;
constexpr float SIDE_SOFTEN = 0.8f;
constexpr float CROSS_ECHO = 0.25f;

}  // namespace

Json LegacyOptions::to_json() const {
    return Json{
        {"clock", clock}, {"led", led}, {"reverse", reverse}, {"wide", wide}, {"loops", loops}};
}

LegacyOptions legacy_options(const Json& raw) {
    LegacyOptions o;
    if (!raw.is_object()) return o;
    o.clock = one_of(raw, "clock", {"auto", "pal", "ntsc"}, LEGACY_DEFAULTS.clock);
    o.led = one_of(raw, "led", {"auto", "on", "off"}, LEGACY_DEFAULTS.led);
    // A missing key reads as null, which truth takes as off and whole_number as no value, so
    // absent loops end up as 1.
    auto get = [&](const char* key) { return raw.contains(key) ? raw.at(key) : Json(); };
    o.reverse = truth(get("reverse"));
    o.wide = truth(get("wide"));
    auto loops = whole_number(get("loops"));
    long long n = loops ? *loops : 1;
    if (n == 0) n = 1;
    // 25 becomes 10 and -3 becomes 1.
    o.loops = static_cast<int>(std::clamp<long long>(n, 1, MAX_LOOPS));
    return o;
}

// Derives a recursive filter by the bilinear transform, with the tangent placing the cutoff at
// 3275 Hz, then feeds it a single 1 and records the response. At 44100 Hz k is about 0.238 and the
// first tap, equal to b0, about 0.041.
std::vector<float> _led_kernel(int rate, int taps) {
    const double k = std::tan(std::numbers::pi * 3275.0 / rate);
    const double q = 1.0 / std::numbers::sqrt2;
    const double norm = 1.0 / (1.0 + k / q + k * k);
    const double b0 = k * k * norm, b1 = 2 * b0, b2 = b0;
    const double a1 = 2 * (k * k - 1) * norm;
    const double a2 = (1 - k / q + k * k) * norm;
    std::vector<float> h(static_cast<std::size_t>(taps));
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int n = 0; n < taps; ++n) {
        double x = n == 0 ? 1.0 : 0.0;
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        h[static_cast<std::size_t>(n)] = static_cast<float>(y);
    }
    return h;
}

LegacyDsp::LegacyDsp(int rate, int channels, bool reverse, bool wide, bool led)
    : rate_(rate), channels_(channels), reverse_(reverse && channels == 2), wide_(wide) {
    if (channels != 1 && channels != 2)
        throw std::invalid_argument("unsupported channel count " + std::to_string(channels));
    if (rate <= 0) throw std::invalid_argument("bad sample rate " + std::to_string(rate));
    // Widening turns mono into two channels, so the filter tail is sized by the output count while
    // the echo history holds input frames.
    out_channels_ = (channels == 2 || wide) ? 2 : 1;
    // At 44100 Hz this gives 529 frames for stereo and 661 for mono.
    delay_ = static_cast<int>(std::floor(rate * (channels == 2 ? 0.012 : 0.015)));
    if (wide_) history_.assign(static_cast<std::size_t>(delay_) * channels_, 0.0f);
    if (led) {
        kernel_ = _led_kernel(rate);
        tail_.assign((kernel_.size() - 1) * out_channels_, 0.0f);
    }
}

std::vector<float> LegacyDsp::process(std::span<const float> block) {
    // Samples after the last whole frame are dropped.
    const std::size_t frames = block.size() / channels_;
    std::vector<float> out(block.begin(), block.begin() + frames * channels_);
    if (reverse_)
        for (std::size_t i = 0; i < frames; ++i) std::swap(out[2 * i], out[2 * i + 1]);
    if (wide_) widen(out, frames);
    // The filter must follow widen, because its tail is laid out for the output channels. Clamping
    // comes after both, so the carried state is never clipped.
    if (!kernel_.empty()) led_filter(out, frames);
    for (float& s : out) s = std::clamp(s, -1.0f, 1.0f);
    return out;
}

void LegacyDsp::widen(std::vector<float>& io, std::size_t frames) {
    const std::size_t d = static_cast<std::size_t>(delay_);
    const std::size_t c = static_cast<std::size_t>(channels_);
    // The input extended by the history: frame j of the delayed signal is ext[j].
    std::vector<float>& ext = scratch_in_;
    ext.resize((d + frames) * c);
    std::copy(history_.begin(), history_.end(), ext.begin());
    std::copy(io.begin(), io.end(), ext.begin() + static_cast<std::ptrdiff_t>(d * c));
    std::vector<float> out(frames * 2);
    // Mono becomes a pair of complementary combs: the echo is added on the left and subtracted on
    // the right, so it cancels when the two are summed. Dividing by 1.6 keeps full-scale input
    // within full scale.
    if (c == 1) {
        const float g = COMB_GAIN, norm = 1.0f / (1.0f + COMB_GAIN);
        for (std::size_t i = 0; i < frames; ++i) {
            float m = io[i], dm = ext[i];
            out[2 * i] = (m + g * dm) * norm;
            out[2 * i + 1] = (m - g * dm) * norm;
        }
    } else {
        for (std::size_t i = 0; i < frames; ++i) {
            float l = io[2 * i], r = io[2 * i + 1];
            float dl = ext[2 * i], dr = ext[2 * i + 1];
            // The side signal is reduced and each output gets the other channel's echo. With every
            // sample at 1, mid is 1 and side 0, giving (1 + 0.25) / 1.25 = 1, so the divisor
            // prevents overshoot.
            float mid = (l + r) * 0.5f, side = (l - r) * 0.5f * SIDE_SOFTEN;
            out[2 * i] = (mid + side + CROSS_ECHO * dr) / 1.25f;
            out[2 * i + 1] = (mid - side + CROSS_ECHO * dl) / 1.25f;
        }
    }
    // Taking the end of ext rather than of the block also covers blocks shorter than the delay:
    // with a delay of 3 and 2 new frames, the newest old frame and both new ones are kept.
    std::copy(ext.end() - static_cast<std::ptrdiff_t>(d * c), ext.end(), history_.begin());
    io.swap(out);
}

// Overlap-add: each block's convolution runs taps - 1 samples past its end, and that excess is
// added to the start of the next block, so the result doesn't depend on how the stream is cut.
void LegacyDsp::led_filter(std::vector<float>& io, std::size_t frames) {
    const std::size_t taps = kernel_.size();
    const std::size_t t = taps - 1;
    const std::size_t c = static_cast<std::size_t>(out_channels_);
    std::vector<float>& x = scratch_in_;
    std::vector<float>& y = scratch_out_;
    x.resize(frames);
    for (std::size_t ch = 0; ch < c; ++ch) {
        for (std::size_t i = 0; i < frames; ++i) x[i] = io[i * c + ch];
        // Full convolution, length frames + taps - 1, as a sum of scaled shifted copies:
        // each inner loop is a plain multiply-add over contiguous memory.
        y.assign(frames + t, 0.0f);
        for (std::size_t k = 0; k < taps; ++k) {
            const float h = kernel_[k];
            float* dst = y.data() + k;
            const float* src = x.data();
            for (std::size_t i = 0; i < frames; ++i) dst[i] += h * src[i];
        }
        float* tail = tail_.data() + ch * t;
        // The old tail must go in before the new one is saved. With 256 taps and 100 frames, part
        // of the old tail reaches beyond this block and has to be carried on again.
        for (std::size_t i = 0; i < t; ++i) y[i] += tail[i];
        std::copy(y.begin() + static_cast<std::ptrdiff_t>(frames), y.end(), tail);
        for (std::size_t i = 0; i < frames; ++i) io[i * c + ch] = y[i];
    }
}

LegacyDsp dsp_for(const std::string& kind, const LegacyOptions& options, int rate, int channels) {
    bool reverse = (kind == "module" || kind == "amiga") && options.reverse;
    // "auto" leaves the filter off just as "off" does.
    bool led = kind == "module" && options.led == "on";
    return LegacyDsp(rate, channels, reverse, options.wide, led);
}

}  // namespace elvoria::retro
