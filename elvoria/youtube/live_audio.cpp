/*
 * Encodes pushed PCM to MP3 through libsndfile, which writes into an in-memory _Sink by way of C
 * callbacks, and copies the bytes that come out to each subscribed queue. Each start() ends the
 * running stream and opens a numbered generation, which a listener must name to subscribe. One
 * mutex guards the encoder, sink, subscriber list and number.
 */
#include "elvoria/youtube/live_audio.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace elvoria::youtube {

std::int64_t _Sink::write(const void* data, std::int64_t length) {
    if (length <= 0) return 0;
    // Bytes written below the end only move the position. After a seek to 0 in a 1000-byte stream,
    // a 200-byte rewrite leaves pos_ at 200 and total_ at 1000, and nothing is added to pending_.
    if (pos_ >= total_) {
        pending_.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
        total_ += length;
    }
    pos_ += length;
    return length;
}

std::int64_t _Sink::seek(std::int64_t offset, int whence) {
    std::int64_t base = whence == SEEK_CUR ? pos_ : whence == SEEK_END ? total_ : 0;
    pos_ = std::max<std::int64_t>(0, base + offset);
    return pos_;
}

// Empties pending_ but leaves pos_ and total_ alone, so the encoder keeps seeing offsets in the
// whole stream.
std::string _Sink::take() {
    std::string out;
    out.swap(pending_);
    return out;
}

namespace {

sf_count_t sink_length(void* user) {
    return static_cast<_Sink*>(user)->length();
}
sf_count_t sink_seek(sf_count_t offset, int whence, void* user) {
    return static_cast<_Sink*>(user)->seek(offset, whence);
}
sf_count_t sink_read(void*, sf_count_t, void*) {
    return 0;
}
sf_count_t sink_write(const void* data, sf_count_t count, void* user) {
    return static_cast<_Sink*>(user)->write(data, count);
}
sf_count_t sink_tell(void* user) {
    return static_cast<_Sink*>(user)->tell();
}

SF_VIRTUAL_IO sink_io{sink_length, sink_seek, sink_read, sink_write, sink_tell};

}  // namespace

// Owns the libsndfile handle, which keeps a plain pointer to the sink; the sink must therefore
// outlive the encoder.
struct LiveAudio::Encoder {
    SNDFILE* file = nullptr;

    explicit Encoder(_Sink& sink) {
        SF_INFO info{};
        info.samplerate = RATE;
        info.channels = CHANNELS;
        info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
        file = sf_open_virtual(&sink_io, SFM_WRITE, &info, &sink);
        if (!file) throw std::runtime_error(std::string("MP3 : ") + sf_strerror(nullptr));
        // The mode first: the level is read as a bit rate only in constant mode, where
        // 0.0 gives the highest one (320 kbit/s).
        int mode = SF_BITRATE_MODE_CONSTANT;
        sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
        double level = 0.0;
        sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    }
    ~Encoder() {
        if (file) sf_close(file);  // what closing writes is not handed on
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
};

LiveAudio::LiveAudio() = default;

LiveAudio::~LiveAudio() {
    std::lock_guard lock(mutex_);
    end_locked();
}

bool LiveAudio::running() {
    std::lock_guard lock(mutex_);
    return encoder_ != nullptr;
}

std::int64_t LiveAudio::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::int64_t LiveAudio::start() {
    std::lock_guard lock(mutex_);
    end_locked();
    // Both are built as locals, so if the encoder cannot be opened the feed stays stopped and the
    // generation number does not move.
    auto sink = std::make_unique<_Sink>();
    auto encoder = std::make_unique<Encoder>(*sink);
    sink_ = std::move(sink);
    encoder_ = std::move(encoder);
    return ++generation_;
}

void LiveAudio::push(std::string_view pcm) {
    // A frame is 4 bytes, so 10 bytes give 2 frames and the last 2 bytes are dropped.
    const std::size_t frames = pcm.size() / (2 * CHANNELS);
    if (frames == 0) return;
    std::vector<float> samples(frames * CHANNELS);
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The low byte comes first: 0x00 0x80 becomes 0x8000, read as -32768 and scaled to -1.0.
        auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(
            bytes[2 * i] | (static_cast<unsigned>(bytes[2 * i + 1]) << 8)));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    std::lock_guard lock(mutex_);
    if (!encoder_) return;
    sf_writef_float(encoder_->file, samples.data(), static_cast<sf_count_t>(frames));
    std::string chunk = sink_->take();
    // The encoder may hold samples back, so a push can yield no bytes yet.
    if (chunk.empty()) return;
    // Under the lock, so that every listener gets the chunks in encoding order.
    for (auto& queue : subscribers_) queue->push_dropping_oldest(chunk, QUEUE_LIMIT);
}

void LiveAudio::stop() {
    std::lock_guard lock(mutex_);
    end_locked();
}

void LiveAudio::end_locked() {
    // The encoder goes first, because closing it can still write through the sink.
    encoder_.reset();
    sink_.reset();
    for (auto& queue : subscribers_) queue->end_unless_full(QUEUE_LIMIT);
    subscribers_.clear();
}

std::shared_ptr<server::BlockQueue> LiveAudio::subscribe(std::int64_t generation) {
    std::lock_guard lock(mutex_);
    // A number from an earlier stream gets null, so an old address cannot join the current one.
    if (!encoder_ || generation != generation_) return nullptr;
    auto queue = std::make_shared<server::BlockQueue>();
    subscribers_.push_back(queue);
    return queue;
}

void LiveAudio::unsubscribe(const std::shared_ptr<server::BlockQueue>& queue) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, queue);
}

}  // namespace elvoria::youtube
