#pragma once
// LiveAudio: the captured sound of the YouTube window, encoded to constant-bit-rate MP3
// as it arrives and handed to every listener of the current stream generation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "elvoria/server/services.hpp"

namespace elvoria::youtube {

inline constexpr int RATE = 48000;
inline constexpr int CHANNELS = 2;
// Items a listener's queue holds before its oldest audio is dropped (about 100 s).
inline constexpr std::size_t QUEUE_LIMIT = 400;

// A write-only in-memory file for the encoder: only bytes written at its end are kept,
// so a header the encoder rewrites after seeking back never reaches a listener twice.
class _Sink {
  public:
    std::int64_t write(const void* data, std::int64_t length);
    std::int64_t seek(std::int64_t offset, int whence);
    std::int64_t tell() const { return pos_; }
    std::int64_t length() const { return total_; }
    std::string take();

  private:
    std::string pending_;
    std::int64_t pos_ = 0;
    std::int64_t total_ = 0;
};

class LiveAudio final : public server::LiveFeed {
  public:
    LiveAudio();
    ~LiveAudio() override;

    bool running();
    // Ends the current stream and opens the next generation; returns its number.
    std::int64_t start();
    // Signed 16-bit little-endian stereo at RATE; a trailing partial frame is ignored.
    void push(std::string_view pcm);
    void stop();
    std::int64_t generation();
    std::shared_ptr<server::BlockQueue> subscribe(std::int64_t generation) override;
    void unsubscribe(const std::shared_ptr<server::BlockQueue>& queue) override;

    const std::string content_type = "audio/mpeg";

  private:
    struct Encoder;
    void end_locked();

    std::mutex mutex_;
    std::vector<std::shared_ptr<server::BlockQueue>> subscribers_;
    std::unique_ptr<_Sink> sink_;
    std::unique_ptr<Encoder> encoder_;
    std::int64_t generation_ = 0;
};

}  // namespace elvoria::youtube
