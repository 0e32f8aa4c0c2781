#pragma once
// What the media server needs from services built elsewhere (library, covers,
// renderer, live stream), as narrow interfaces start-up can adapt.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "elvoria/server/audio_source.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::server {

// Id to track record (negative ids: files opened outside the library).
using TrackLookup = std::function<std::optional<Json>(std::int64_t id)>;

struct Image {
    std::string bytes;
    std::string mime;
};

class CoverProvider {
  public:
    virtual ~CoverProvider() = default;
    virtual std::optional<Image> get(std::int64_t album_id, std::chrono::milliseconds wait) = 0;
    virtual std::optional<Image> get_track(std::int64_t track_id,
                                           std::chrono::milliseconds wait) = 0;
    virtual bool demo_enabled() = 0;
};

// Conversions. Failures are RenderError.
class RendererService {
  public:
    virtual ~RendererService() = default;
    // The CD-quality copy, made first when needed (blocks).
    virtual std::filesystem::path compat(const Json& track) = 0;
    // A finished file, or a running conversion read as it grows.
    virtual std::variant<std::filesystem::path, std::shared_ptr<AudioSource>> source(
        const Json& track) = 0;
    virtual void warm(const Json& track, bool wait) = 0;
    // Whether the conversion of `track` is served as the very file it becomes, so that a
    // speaker may have its address before the conversion ends.
    virtual bool serves_as_it_converts(const Json&) { return false; }
    // Decoded audio from `seconds` on while the conversion still runs, or nothing when
    // only the finished file can give it.
    virtual std::shared_ptr<AudioSource> pcm_while_converting(const Json&, double) {
        return nullptr;
    }
};

// One listener's blocks of the live stream; an empty optional is the end marker.
class BlockQueue {
  public:
    void push(std::optional<std::string> block) {
        {
            std::lock_guard lock(mutex_);
            blocks_.push_back(std::move(block));
        }
        ready_.notify_one();
    }
    void end() { push(std::nullopt); }

    // A producer that never waits: a queue already holding `limit` items loses its
    // oldest one to make room.
    void push_dropping_oldest(std::string block, std::size_t limit) {
        {
            std::lock_guard lock(mutex_);
            while (limit > 0 && blocks_.size() >= limit) blocks_.pop_front();
            blocks_.emplace_back(std::move(block));
        }
        ready_.notify_one();
    }
    // The end marker, unless the queue is full (its reader then ends at its time-out).
    bool end_unless_full(std::size_t limit) {
        {
            std::lock_guard lock(mutex_);
            if (blocks_.size() >= limit) return false;
            blocks_.emplace_back(std::nullopt);
        }
        ready_.notify_one();
        return true;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return blocks_.size();
    }

    enum class Status { block, ended, timed_out };
    Status pop(std::string& block, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [&] { return !blocks_.empty(); }))
            return Status::timed_out;
        auto front = std::move(blocks_.front());
        blocks_.pop_front();
        if (!front) return Status::ended;
        block = std::move(*front);
        return Status::block;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::optional<std::string>> blocks_;
};

class LiveFeed {
  public:
    virtual ~LiveFeed() = default;
    // Nothing when the stream is not running or `generation` is not the current one.
    virtual std::shared_ptr<BlockQueue> subscribe(std::int64_t generation) = 0;
    virtual void unsubscribe(const std::shared_ptr<BlockQueue>& queue) = 0;
};

}  // namespace elvoria::server
