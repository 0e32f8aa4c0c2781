#include "elvoria/retro/progressive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "elvoria/core/i18n.hpp"
#include "elvoria/retro/mp3_encode.hpp"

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
    // Past a day a length is not a tune's; the cap also keeps the product in range.
    const double seconds = std::clamp(std::isfinite(r) ? r : 0.0, 1.0, 86400.0);
    return static_cast<std::uint64_t>(std::llround(seconds * 44100)) *
           static_cast<std::uint64_t>(std::max(loops, 1));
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

namespace {

// A descriptor closed when the reader is done, whichever way it leaves.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    std::uint64_t size() const {
        struct stat st {};
        return fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
};

}  // namespace

ProgressiveMp3::ProgressiveMp3(std::shared_ptr<Mp3Job> job, std::chrono::milliseconds timeout)
    : job_(std::move(job)), size_(cbr_bytes(job_->mp3_frames)), timeout_(timeout) {}

void ProgressiveMp3::copy(server::Sink& sink, std::uint64_t start, std::uint64_t length) {
    const std::uint64_t end = start + length;
    std::uint64_t pos = start;
    Fd in;
    auto last_progress = std::chrono::steady_clock::now();
    std::uint64_t last_available = 0;
    std::string buf;
    while (pos < end) {
        // The encoder's file exists once the job has started; once whole it has its
        // final name, and an open made before the rename goes on reading the same file.
        if (in.fd < 0 && job_->started.is_set()) {
            in.fd = ::open(job_->mp3.c_str(), O_RDONLY | O_CLOEXEC);
            if (in.fd < 0 && job_->done.is_set() && job_->error().empty())
                in.fd = ::open(job_->output.c_str(), O_RDONLY | O_CLOEXEC);
        }
        const std::uint64_t available = in.size();
        // A reader far ahead of a working encoder is waiting, not stalled; nor is one
        // whose job is still queued behind other conversions.
        if (available > last_available || !job_->started.is_set()) {
            last_available = available;
            last_progress = std::chrono::steady_clock::now();
        }
        if (available > pos) {
            buf.resize(
                static_cast<std::size_t>(std::min({READ_BLOCK, available - pos, end - pos})));
            ssize_t n = ::pread(in.fd, buf.data(), buf.size(), static_cast<off_t>(pos));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw RenderError(std::strerror(errno));
            if (n > 0) {
                sink.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                pos += static_cast<std::uint64_t>(n);
                last_progress = std::chrono::steady_clock::now();
                continue;
            }
        }
        if (job_->done.is_set()) {
            // Look once more: the last bytes may have landed after the size was read.
            if (in.size() > pos) continue;
            // A failed emulator or encoder breaks the transfer: silence in its place
            // would pass for the tune.
            if (auto e = job_->error(); !e.empty()) throw RenderError(e);
            if (in.fd < 0) {
                in.fd = ::open(job_->output.c_str(), O_RDONLY | O_CLOEXEC);
                if (in.fd >= 0) continue;
            }
            // The finished file holds the announced size: nothing can be missing but
            // what someone removed from under us.
            throw RenderError(job_->sid ? tr("conversion du SID impossible")
                                        : tr("conversion impossible"));
        }
        if (std::chrono::steady_clock::now() - last_progress > timeout_)
            throw RenderError(job_->sid ? tr("conversion du SID trop lente")
                                        : tr("conversion impossible"));
        std::this_thread::sleep_for(POLL);
    }
}

GrowingPcm::GrowingPcm(std::shared_ptr<SidJob> job, std::uint64_t frames, double seconds,
                       std::chrono::milliseconds timeout)
    : job_(std::move(job)), timeout_(timeout) {
    const double wanted = std::isfinite(seconds) && seconds > 0 ? seconds * 44100 : 0;
    // Past the end it is the last frame, as for a finished file.
    first_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::min(wanted, 9.0e18)),
                                     frames > 0 ? frames - 1 : 0);
    frames_ = frames - first_;
}

void GrowingPcm::copy(server::Sink& sink, std::uint64_t, std::uint64_t) {
    sink.write(wav_header(frames_));
    const std::uint64_t end = WAV_HEADER_SIZE + (first_ + frames_) * 2;
    std::uint64_t pos = WAV_HEADER_SIZE + first_ * 2;
    Fd in;
    auto last_progress = std::chrono::steady_clock::now();
    std::uint64_t last_available = 0;
    std::string buf;
    auto verdict = [&] {
        // The emulator's end is seconds away at most: it stops at the tune's length.
        if (!job_->written.wait_for(timeout_))
            throw RenderError(tr("conversion du SID trop lente"));
        if (job_->pcm_failed()) throw RenderError(job_->error());
    };
    while (pos < end) {
        if (in.fd < 0 && job_->started.is_set())
            in.fd = ::open(job_->partial.c_str(), O_RDONLY | O_CLOEXEC);
        const std::uint64_t available = in.size() / 2 * 2;
        if (available > last_available || !job_->started.is_set()) {
            last_available = available;
            last_progress = std::chrono::steady_clock::now();
        }
        if (available > pos) {
            const std::uint64_t n = std::min({READ_BLOCK, available - pos, end - pos});
            if (pos + n == end) verdict();
            buf.resize(static_cast<std::size_t>(n));
            ssize_t got = ::pread(in.fd, buf.data(), buf.size(), static_cast<off_t>(pos));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw RenderError(std::strerror(errno));
            if (got > 0) {
                sink.write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                pos += static_cast<std::uint64_t>(got);
                last_progress = std::chrono::steady_clock::now();
                continue;
            }
        }
        if (job_->written.is_set()) {
            if (in.size() / 2 * 2 > pos) continue;
            verdict();
            // Its WAV already gone: the MP3 is there for the next request.
            if (in.fd < 0) throw RenderError(tr("conversion du SID trop lente"));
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

namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::strerror(n < 0 ? errno : ENOSPC));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

bool encode_growing(const Mp3Job& job, LegacyDsp dsp, int out, const std::atomic<PcmState>& pcm) {
    const std::uint64_t music = cbr_music(job.mp3_frames);
    const auto channels = static_cast<std::size_t>(dsp.channels());
    const std::size_t frame_bytes = channels * 2;
    Mp3Stream stream(MP3_RATE, dsp.out_channels(),
                     [out](std::string_view d) { write_all(out, d); });
    Fd in;
    std::uint64_t pos = 0, fed = 0;  // pos: where the samples start, once the header is read
    std::vector<std::int16_t> samples;
    std::vector<float> block;
    auto feed = [&](std::size_t frames) {
        block.resize(frames * channels);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<float>(samples[i]) / 32768.0f;
        auto done = dsp.process(block);
        stream.write(done.data(), frames);
        fed += frames;
    };
    while (fed < music) {
        if (in.fd < 0) in.fd = ::open(job.partial.c_str(), O_RDONLY | O_CLOEXEC);
        // Read before the state, so that bytes written just before the end are not lost.
        const PcmState state = pcm.load();
        const std::uint64_t available = in.size();
        if (pos == 0 && available >= WAV_HEADER_SIZE) {
            std::string head(std::min<std::uint64_t>(available, 4096), '\0');
            if (::pread(in.fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
                continue;
            // The sound we encode is the sound asked for: 16-bit PCM at the encoder's rate,
            // in as many channels as the processing takes.
            if (head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)
                throw std::runtime_error(tr("le convertisseur n'écrit pas le son attendu"));
            bool format = false;
            for (std::size_t at = 12; at + 8 <= head.size();) {
                const std::uint32_t size = le(head, at + 4, 4);
                if (head.compare(at, 4, "fmt ") == 0 && at + 24 <= head.size()) {
                    if (le(head, at + 8, 2) != 1 || le(head, at + 10, 2) != channels ||
                        le(head, at + 12, 4) != MP3_RATE || le(head, at + 22, 2) != 16)
                        throw std::runtime_error(tr("le convertisseur n'écrit pas le son attendu"));
                    format = true;
                }
                if (head.compare(at, 4, "data") == 0) {
                    if (!format)
                        throw std::runtime_error(tr("le convertisseur n'écrit pas le son attendu"));
                    pos = at + 8;
                    break;
                }
                at += 8 + static_cast<std::size_t>(size) + (size & 1);
            }
            if (pos == 0 && head.size() == 4096)
                throw std::runtime_error(tr("le convertisseur n'écrit pas le son attendu"));
        }
        const std::uint64_t ready =
            pos > 0 && available > pos ? (available - pos) / frame_bytes : 0;
        if (ready > 0) {
            const auto n = static_cast<std::size_t>(
                std::min<std::uint64_t>({ready, READ_FRAMES, music - fed}));
            samples.resize(n * channels);
            ssize_t got = ::pread(in.fd, samples.data(), n * frame_bytes, static_cast<off_t>(pos));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error(std::strerror(errno));
            const auto whole = static_cast<std::size_t>(got) / frame_bytes;
            if (whole > 0) {
                feed(whole);
                pos += whole * frame_bytes;
                continue;
            }
        }
        if (state == PcmState::failed) return false;
        if (state == PcmState::whole) break;
        std::this_thread::sleep_for(POLL / 2);
    }
    // The emulator may still be at work past what the tune needs: its verdict first.
    while (pcm.load() == PcmState::running) std::this_thread::sleep_for(POLL / 2);
    if (pcm.load() == PcmState::failed) return false;
    // A tune that ends early ends in silence.
    while (fed < music) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(READ_FRAMES, music - fed));
        samples.assign(n * channels, 0);
        feed(n);
    }
    stream.close();
    // The size was announced before the first frame: a stream a few bytes short is
    // filled, one longer loses bytes no player would reach.
    const std::uint64_t size = cbr_bytes(job.mp3_frames);
    struct stat st {};
    if (::fstat(out, &st) != 0) throw std::runtime_error(std::strerror(errno));
    const auto have = static_cast<std::uint64_t>(st.st_size);
    if (have < size) write_all(out, std::string(static_cast<std::size_t>(size - have), '\0'));
    if (have > size && ::ftruncate(out, static_cast<off_t>(size)) != 0)
        throw std::runtime_error(std::strerror(errno));
    if (::fsync(out) != 0) throw std::runtime_error(std::strerror(errno));
    return true;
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
