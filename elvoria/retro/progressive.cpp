#include "elvoria/retro/progressive.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include "elvoria/core/i18n.hpp"

namespace elvoria::retro {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds POLL{50};
constexpr std::uint64_t READ_BLOCK = 65536;

void put_u16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put_u32(std::string& s, std::uint32_t v) {
    put_u16(s, v & 0xffff);
    put_u16(s, v >> 16);
}

std::string header_of(std::uint32_t riff_size, std::uint32_t data_size, int channels, int rate,
                      int bits) {
    std::string h = "RIFF";
    put_u32(h, riff_size);
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, static_cast<std::uint32_t>(channels));
    put_u32(h, static_cast<std::uint32_t>(rate));
    put_u32(h, static_cast<std::uint32_t>(rate * channels * bits / 8));
    put_u16(h, static_cast<std::uint32_t>(channels * bits / 8));
    put_u16(h, static_cast<std::uint32_t>(bits));
    h += "data";
    put_u32(h, data_size);
    return h;
}

// The current size of an open file, followed as it grows.
std::uint64_t size_of(std::ifstream& in) {
    in.clear();
    in.seekg(0, std::ios::end);
    auto end = in.tellg();
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

void read_at(std::ifstream& in, std::uint64_t pos, std::string& buf) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
}

}  // namespace

std::string wav_header(std::uint64_t frames, int channels, int rate, int bits) {
    auto data =
        static_cast<std::uint32_t>(frames * static_cast<std::uint64_t>(channels * bits / 8));
    return header_of(36 + data, data, channels, rate, bits);
}

std::string stream_wav_header(int rate, int channels, int bits) {
    return header_of(0xFFFFFFFFu, 0xFFFFFFFFu - 36, channels, rate, bits);
}

std::uint64_t _sid_frames(const Json& track, int loops) {
    double r = 0;
    auto it = track.find("duration");
    if (it != track.end() && it->is_number()) r = it->get<double>();
    double seconds = std::max(std::round(std::isfinite(r) ? r : 0.0), 1.0);
    return static_cast<std::uint64_t>(seconds) * static_cast<std::uint64_t>(std::max(loops, 1)) *
           44100u;
}

void Event::set() {
    {
        std::lock_guard lock(m_);
        set_ = true;
    }
    cv_.notify_all();
}

bool Event::is_set() const {
    std::lock_guard lock(m_);
    return set_;
}

void Event::wait() const {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return set_; });
}

bool Event::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
}

void Job::fail_pcm(std::string e) {
    std::lock_guard lock(m_);
    error_ = std::move(e);
    pcm_failed_ = true;
}

bool Job::pcm_failed() const {
    std::lock_guard lock(m_);
    return pcm_failed_;
}

std::string Job::error() const {
    std::lock_guard lock(m_);
    return error_;
}

void Job::set_error(std::string e) {
    std::lock_guard lock(m_);
    error_ = std::move(e);
}

ProgressiveWav::ProgressiveWav(std::shared_ptr<SidJob> job, std::uint64_t frames,
                               std::chrono::milliseconds timeout)
    : job_(std::move(job)), frames_(frames), timeout_(timeout), header_(wav_header(frames)) {}

void ProgressiveWav::copy(server::Sink& sink, std::uint64_t start, std::uint64_t length) {
    const std::uint64_t end = start + length;
    std::uint64_t pos = start;
    if (pos < WAV_HEADER_SIZE) {
        std::uint64_t stop = std::min<std::uint64_t>(WAV_HEADER_SIZE, end);
        sink.write(std::string_view(header_).substr(pos, stop - pos));
        pos = stop;
    }
    std::ifstream in;
    auto last_progress = std::chrono::steady_clock::now();
    std::uint64_t last_available = 0;
    std::string buf;
    while (pos < end) {
        if (!in.is_open()) in.open(job_->partial, std::ios::binary);
        const std::uint64_t available = in.is_open() ? size_of(in) : 0;
        // A reader far ahead of a working emulator is waiting, not stalled.
        if (available > last_available || !job_->started.is_set()) {
            // A job still queued behind other conversions has not stalled either.
            last_available = available;
            last_progress = std::chrono::steady_clock::now();
        }
        if (available > pos) {
            buf.resize(
                static_cast<std::size_t>(std::min({READ_BLOCK, available - pos, end - pos})));
            read_at(in, pos, buf);
            if (!buf.empty()) {
                sink.write(buf);
                pos += buf.size();
                last_progress = std::chrono::steady_clock::now();
                continue;
            }
        }
        if (job_->written.is_set()) {
            // Look once more: the last bytes may have landed after the size was read.
            if (in.is_open() && size_of(in) > pos) continue;
            // A failed emulator (a full disk, a crash) breaks the transfer: silence in
            // its place would pass for the tune.
            if (job_->pcm_failed()) throw RenderError(job_->error());
            if (!in.is_open()) {
                // It may have appeared since the top of this round: read it first.
                in.open(job_->partial, std::ios::binary);
                if (in.is_open()) continue;
                // The job succeeded and its WAV is already gone: the MP3 is there for the
                // next request, so fail now rather than wait out the stall limit.
                throw RenderError(tr("conversion du SID trop lente"));
            }
            // A tune shorter than announced ends in silence.
            const std::string zeros(READ_BLOCK, '\0');
            while (pos < end) {
                auto n = std::min<std::uint64_t>(READ_BLOCK, end - pos);
                sink.write(std::string_view(zeros).substr(0, n));
                pos += n;
            }
            break;
        }
        if (std::chrono::steady_clock::now() - last_progress > timeout_)
            throw RenderError(tr("conversion du SID trop lente"));
        std::this_thread::sleep_for(POLL);
    }
}

StreamingWav::StreamingWav(std::shared_ptr<AmigaJob> job, std::chrono::milliseconds timeout)
    : job_(std::move(job)), timeout_(timeout) {}

void StreamingWav::copy(server::Sink& sink, std::uint64_t, std::uint64_t) {
    sink.write(stream_wav_header());
    std::uint64_t pos = 0;
    std::ifstream in;
    auto last_progress = std::chrono::steady_clock::now();
    std::string buf;
    while (true) {
        if (!job_->started.is_set()) last_progress = std::chrono::steady_clock::now();
        if (!in.is_open()) in.open(job_->raw, std::ios::binary);
        // Whole stereo frames only.
        const std::uint64_t available = in.is_open() ? size_of(in) / 4 * 4 : 0;
        if (available > pos) {
            buf.resize(static_cast<std::size_t>(std::min(READ_BLOCK, available - pos)));
            read_at(in, pos, buf);
            if (!buf.empty()) {
                sink.write(buf);
                pos += buf.size();
                last_progress = std::chrono::steady_clock::now();
                continue;
            }
        }
        if (job_->written.is_set()) {
            // Look once more: the last bytes may have landed after the size was read.
            if (in.is_open() && size_of(in) / 4 * 4 > pos) continue;
            // Ending cleanly would tell the player that a failed tune was complete.
            if (job_->pcm_failed()) throw RenderError(job_->error());
            return;
        }
        if (std::chrono::steady_clock::now() - last_progress > timeout_)
            throw RenderError(tr("conversion Amiga trop lente"));
        std::this_thread::sleep_for(POLL);
    }
}

}  // namespace elvoria::retro
