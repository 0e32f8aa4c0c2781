#pragma once
// SID and Amiga conversions that can be listened to while the emulator still runs: the
// jobs that own the emulator process, and the two sources that read their growing PCM.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "elvoria/retro/legacy_dsp.hpp"
#include "elvoria/server/audio_source.hpp"
#include "elvoria/util/process.hpp"

namespace elvoria::retro {

using server::RenderError;

inline constexpr std::size_t WAV_HEADER_SIZE = 44;
inline constexpr std::chrono::seconds SID_STALL_LIMIT{120};
inline constexpr std::chrono::seconds AMIGA_STALL_LIMIT{60};
// A tenth of a second of UADE's stereo 16-bit PCM: anything less is a failed run.
inline constexpr std::uint64_t AMIGA_MIN_BYTES = 17640;
inline constexpr std::uint64_t AMIGA_BYTES_PER_SECOND = 176400;

std::string wav_header(std::uint64_t frames, int channels = 1, int rate = 44100, int bits = 16);
// For a stream whose length nobody knows yet.
std::string stream_wav_header(int rate = 44100, int channels = 2, int bits = 16);

// Frames announced for a SID tune: its recorded length (at least 1 s) times the loops,
// to the sample: a length the library keeps to the millisecond is heard to it.
std::uint64_t _sid_frames(const Json& track, int loops);

class Event {
  public:
    void set();
    bool is_set() const;
    void wait() const;
    // False when the time ran out first.
    bool wait_for(std::chrono::milliseconds limit) const;

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

class Job {
  public:
    Job(std::string name, std::filesystem::path output)
        : name(std::move(name)), output(std::move(output)) {}
    virtual ~Job() = default;
    const std::string name;  // the output's file name, the key of the job table
    const std::filesystem::path output;
    Event started;  // the emulator runs, or the job failed before it could
    Event written;  // the emulator has stopped writing; its own failure is already settled
    Event done;
    std::atomic<pid_t> pid{-1};    // the emulator while it runs
    std::atomic<bool> ran{false};  // the emulator was started at all

    // Settled before the event that readers test is set.
    std::string error() const;
    void set_error(std::string e);
    // The emulator failed, so the PCM that readers got is not the tune.
    void fail_pcm(std::string e);
    bool pcm_failed() const;

  private:
    mutable std::mutex m_;
    std::string error_;
    bool pcm_failed_ = false;
};

// A conversion whose MP3 is encoded from a WAV as it comes and can be read meanwhile.
class Mp3Job : public Job {
  public:
    Mp3Job(std::string name, std::filesystem::path output, std::filesystem::path partial,
           std::filesystem::path mp3, std::uint64_t mp3_frames, bool sid = true)
        : Job(std::move(name), std::move(output)),
          partial(std::move(partial)),
          mp3(std::move(mp3)),
          mp3_frames(mp3_frames),
          sid(sid) {}
    const std::filesystem::path partial;  // the WAV the converter writes
    const std::filesystem::path mp3;      // the MP3 encoded as it comes, renamed when whole
    const std::uint64_t mp3_frames;       // what the tune's length makes, decided at the start
    const bool sid;                       // which words a reader's failure is told in
};

class SidJob : public Mp3Job {
  public:
    using Mp3Job::Mp3Job;
    util::Child process;
};

class AmigaJob : public Job {
  public:
    AmigaJob(std::string name, std::filesystem::path output, std::filesystem::path raw,
             std::filesystem::path staging)
        : Job(std::move(name), std::move(output)),
          raw(std::move(raw)),
          staging(std::move(staging)) {}
    const std::filesystem::path raw;  // UADE's headerless PCM
    const std::filesystem::path staging;
    util::Child process;
};

// A SID tune served while it is emulated and encoded: the very bytes of the MP3 it ends
// as, its whole size announced at once, ranges inside what is encoded answered at once
// and a reader ahead of the encoder waiting for it.
class ProgressiveMp3 final : public server::AudioSource {
  public:
    explicit ProgressiveMp3(std::shared_ptr<Mp3Job> job,
                            std::chrono::milliseconds timeout = SID_STALL_LIMIT);
    std::optional<std::uint64_t> size() const override { return size_; }
    std::string content_type() const override { return "audio/mpeg"; }
    void copy(server::Sink& sink, std::uint64_t start, std::uint64_t length) override;

  private:
    std::shared_ptr<Mp3Job> job_;
    std::uint64_t size_;
    std::chrono::milliseconds timeout_;
};

// A SID tune's PCM from a given second while sidplayfp still writes it, for the outputs
// that stream decoded audio (AirPlay): the tune's length, a reader ahead of the emulator
// waiting for it, and a failed emulator breaking the transfer rather than passing for
// the tune, its last bytes held back until the emulator's verdict.
class GrowingPcm final : public server::AudioSource {
  public:
    GrowingPcm(std::shared_ptr<SidJob> job, std::uint64_t frames, double seconds,
               std::chrono::milliseconds timeout = SID_STALL_LIMIT);
    std::optional<std::uint64_t> size() const override { return WAV_HEADER_SIZE + frames_ * 2; }
    std::string content_type() const override { return "audio/wav"; }
    // Always the whole body; `start` and `length` play no part.
    void copy(server::Sink& sink, std::uint64_t start, std::uint64_t length) override;

  private:
    std::shared_ptr<SidJob> job_;
    std::uint64_t first_;   // the first frame sent
    std::uint64_t frames_;  // how many are sent
    std::chrono::milliseconds timeout_;
};

// How the emulator of a job ended, for the encoder that follows its output.
enum class PcmState { running, whole, failed };

// Follows the 16-bit 44.1 kHz WAV that the converter writes for `job` and encodes it as it
// grows into `out` (the job's MP3, open for writing), to exactly its frames and its
// announced size: cut where the converter wrote more, silence where it wrote less. False
// when the converter failed; throws std::runtime_error when the encoding does.
bool encode_growing(const Mp3Job& job, LegacyDsp dsp, int out, const std::atomic<PcmState>& pcm);

// An Amiga tune streamed while UADE plays it, with an open-length header: sent chunked.
class StreamingWav final : public server::AudioSource {
  public:
    explicit StreamingWav(std::shared_ptr<AmigaJob> job,
                          std::chrono::milliseconds timeout = AMIGA_STALL_LIMIT);
    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    std::string content_type() const override { return "audio/wav"; }
    void copy(server::Sink& sink, std::uint64_t start, std::uint64_t length) override;

  private:
    std::shared_ptr<AmigaJob> job_;
    std::chrono::milliseconds timeout_;
};

}  // namespace elvoria::retro
