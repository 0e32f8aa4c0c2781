/*
 * Turns PCM into constant-bit-rate MP3 by two routes that share the same encoder setup. The file
 * route pulls blocks from a reader, runs them through the processing object and writes them to a
 * path. The streaming route lets the encoder write into a pipe while a second thread reads the
 * other end and passes the bytes to a callback, so closing has to finish the encoder before that
 * thread can be joined. A few integer formulas predict the frame count and byte size in advance.
 */
#include "elvoria/retro/mp3_encode.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "elvoria/server/transcode_output.hpp"

namespace elvoria::retro {

namespace {

struct SfClose {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SfHandle = std::unique_ptr<SNDFILE, SfClose>;

std::runtime_error sf_failure(SNDFILE* f) {
    return std::runtime_error(sf_strerror(f));
}

SfHandle open_read(const std::filesystem::path& src, bool raw, SF_INFO& info) {
    // libsndfile reads the format fields as input only for headerless files; for the others they
    // must be zero on opening.
    info = SF_INFO{};
    if (raw) {
        info.samplerate = RAW_RATE;
        info.channels = RAW_CHANNELS;
        info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    }
    SNDFILE* f = sf_open(src.c_str(), SFM_READ, &info);
    if (!f) throw sf_failure(nullptr);
    return SfHandle(f);
}

// Constant 192 kbit/s; the mode must be set before the level, which is read as a bit
// rate only in constant mode.
void set_cbr(SNDFILE* f) {
    int mode = SF_BITRATE_MODE_CONSTANT;
    // This command answers 0 whether it worked or not; the read-back tells.
    sf_command(f, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    if (sf_command(f, SFC_GET_BITRATE_MODE, nullptr, 0) != SF_BITRATE_MODE_CONSTANT)
        throw std::runtime_error("débit constant refusé par l'encodeur MP3");
    double level = MP3_LEVEL;
    if (sf_command(f, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE)
        throw sf_failure(f);
}

SF_INFO mp3_info(int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (!sf_format_check(&info))
        throw std::runtime_error("MP3 " + std::to_string(rate) + " Hz, " +
                                 std::to_string(channels) + " canaux non pris en charge");
    return info;
}

// MPEG-1 Layer III at 192 kbit/s and 44.1 kHz: 144 × 192000 / 44100 bytes a frame.
constexpr std::uint64_t SLOT_NUMERATOR = 144 * 192000;

}  // namespace

// Rounds to the nearest frame: 44100 samples give (44100 + 576) / 1152 = 38. Anything under half a
// frame still gets one.
std::uint64_t cbr_frames(std::uint64_t samples) {
    return std::max<std::uint64_t>(1, (samples + MP3_FRAME_SAMPLES / 2) / MP3_FRAME_SAMPLES);
}

std::uint64_t cbr_bytes(std::uint64_t frames) {
    // Without this, frames - 1 below would wrap round.
    if (frames == 0) return 0;
    // The encoder pads a frame whenever the bytes so far fall behind the rate; the first
    // frame never is.
    const std::uint64_t whole = SLOT_NUMERATOR / MP3_RATE, frac = SLOT_NUMERATOR % MP3_RATE;
    // Rounds the accumulated remainder up. Here whole is 626 and frac 41400, so one frame takes
    // 626 bytes and two take 1252 + 1 = 1253.
    const std::uint64_t padded = ((frames - 1) * frac + MP3_RATE - 1) / MP3_RATE;
    return frames * whole + padded;
}

std::uint64_t cbr_music(std::uint64_t frames) {
    const std::uint64_t room = frames * MP3_FRAME_SAMPLES;
    // 1105 + 576 = 1681 samples, so two frames hold 2304 - 1681 = 623 samples of music and a
    // single frame holds none.
    const std::uint64_t lost = MP3_ENCODER_DELAY + MP3_FRAME_SAMPLES / 2;
    return room > lost ? room - lost : 0;
}

struct Mp3Stream::Sf {
    SNDFILE* f = nullptr;
};

Mp3Stream::Mp3Stream(int rate, int channels, Out out) : out_(std::move(out)) {
    SF_INFO info = mp3_info(rate, channels);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    write_fd_ = fds[1];
    // SF_FALSE leaves the descriptor ours: sf_close() will not close it, so each path here does so
    // itself.
    SNDFILE* f = sf_open_fd(write_fd_, SFM_WRITE, &info, SF_FALSE);
    if (!f) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw sf_failure(nullptr);
    }
    sf_ = new Sf{f};
    // Started before the encoder is configured, so whatever it writes already has a reader; a pipe
    // holds only a limited amount before writes block.
    drainer_ = std::thread([this, fd = fds[0]] { drain(fd); });
    try {
        set_cbr(f);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the teardown is done here. The
        // encoder goes first, as it may still write; closing the write end then gives the drainer
        // its end of file, without which join() would wait forever.
        sf_close(f);
        sf_->f = nullptr;
        ::close(write_fd_);
        write_fd_ = -1;
        drainer_.join();
        delete sf_;
        sf_ = nullptr;
        throw;
    }
}

Mp3Stream::~Mp3Stream() {
    try {
        close();
    } catch (...) {
    }
}

void Mp3Stream::drain(int fd) {
    std::string block(65536, '\0');
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // After a failure the pipe is still emptied, so the encoder never blocks on it.
        if (failure_) continue;
        try {
            out_(std::string_view(block.data(), static_cast<std::size_t>(n)));
        } catch (...) {
            failure_ = std::current_exception();
            // The atomic flag lets the writing thread notice the failure early, without touching
            // the exception pointer before the join.
            failed_ = true;
        }
    }
    ::close(fd);
}

// `count` is in frames, not samples. After close() the call does nothing.
void Mp3Stream::write(const float* frames, std::size_t count) {
    if (!sf_ || !sf_->f) return;
    // What the reader failed with is told by close(); no use encoding on for nobody.
    if (failed_) return close();
    if (sf_writef_float(sf_->f, frames, static_cast<sf_count_t>(count)) !=
        static_cast<sf_count_t>(count))
        throw sf_failure(sf_->f);
}

void Mp3Stream::close() {
    if (!sf_) return;
    int closed = sf_->f ? sf_close(sf_->f) : 0;
    delete sf_;
    // Cleared before anything can throw, so a second close(), including the destructor's, returns
    // at once.
    sf_ = nullptr;
    ::close(write_fd_);
    write_fd_ = -1;
    drainer_.join();
    // The callback's exception takes precedence over the encoder's own closing error.
    if (failure_) std::rethrow_exception(failure_);
    if (closed != 0) throw std::runtime_error(sf_error_number(closed));
}

PcmInfo pcm_info(const std::filesystem::path& src, bool raw) {
    SF_INFO info;
    SfHandle f = open_read(src, raw, info);
    return PcmInfo{info.samplerate, info.channels, static_cast<std::int64_t>(info.frames)};
}

void encode_mp3(const BlockReader& next, int rate, const std::filesystem::path& dst,
                LegacyDsp& dsp) {
    SF_INFO info = mp3_info(rate, dsp.out_channels());
    server::CheckedSoundFile out(dst, info);
    set_cbr(out.get());
    std::vector<float> block;
    while (true) {
        block.clear();
        if (!next(block)) break;
        std::vector<float> done = dsp.process(block);
        const sf_count_t frames = static_cast<sf_count_t>(done.size() / dsp.out_channels());
        if (frames == 0) continue;
        out.write(done.data(), frames);
    }
    out.close();
}

PcmInfo audio_to_mp3(const std::filesystem::path& src, const std::filesystem::path& dst,
                     const DspFactory& dsp_factory, bool raw, int repeat) {
    SF_INFO info;
    SfHandle in = open_read(src, raw, info);
    // Copied now because each reopening for a repeat fills `info` again.
    const PcmInfo facts{info.samplerate, info.channels, static_cast<std::int64_t>(info.frames)};
    LegacyDsp dsp = dsp_factory(info.samplerate, info.channels);
    // A mismatch would make the processing split the interleaved samples into the wrong frames.
    if (dsp.channels() != info.channels)
        throw std::runtime_error("le traitement attend " + std::to_string(dsp.channels()) +
                                 " canaux");
    int pass = 1;
    const int passes = std::max(repeat, 1);
    auto next = [&](std::vector<float>& block) {
        while (true) {
            block.resize(READ_FRAMES * static_cast<std::size_t>(info.channels));
            sf_count_t got =
                sf_readf_float(in.get(), block.data(), static_cast<sf_count_t>(READ_FRAMES));
            if (got < 0) throw sf_failure(in.get());
            if (got > 0) {
                block.resize(static_cast<std::size_t>(got) *
                             static_cast<std::size_t>(info.channels));
                return true;
            }
            // A read of zero frames means either the end or an error; only the end may start
            // another pass.
            if (sf_error(in.get()) != SF_ERR_NO_ERROR) throw sf_failure(in.get());
            if (pass >= passes) return false;
            ++pass;
            in = open_read(src, raw, info);
        }
    };
    encode_mp3(next, info.samplerate, dst, dsp);
    return facts;
}

}  // namespace elvoria::retro
