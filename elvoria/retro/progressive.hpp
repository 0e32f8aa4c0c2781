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

// Frames announced for a SID tune: its recorded length (at least 1 s) times the loops.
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

class SidJob : public Job {
  public:
    SidJob(std::string name, std::filesystem::path output, std::filesystem::path partial)
        : Job(std::move(name), std::move(output)), partial(std::move(partial)) {}
    const std::filesystem::path partial;  // the WAV sidplayfp writes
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

// A SID tune served while sidplayfp writes it: the whole length is announced at once,
// ranges work, and a reader ahead of the writer waits for it.
class ProgressiveWav final : public server::AudioSource {
  public:
    ProgressiveWav(std::shared_ptr<SidJob> job, std::uint64_t frames,
                   std::chrono::milliseconds timeout = SID_STALL_LIMIT);
    std::optional<std::uint64_t> size() const override { return WAV_HEADER_SIZE + frames_ * 2; }
    std::string content_type() const override { return "audio/wav"; }
    void copy(server::Sink& sink, std::uint64_t start, std::uint64_t length) override;
    const std::string& header() const { return header_; }

  private:
    std::shared_ptr<SidJob> job_;
    std::uint64_t frames_;
    std::chrono::milliseconds timeout_;
    std::string header_;
};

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
