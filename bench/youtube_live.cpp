// bench-links: elvoria_youtube elvoria_server
// The live stream: from a pushed 12,288-frame block (what the page sends every 0.256 s)
// to its MP3 bytes received by a listener of the live route over loopback, and the CPU
// the MP3 encoder takes while streaming.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "elvoria/server/media_server.hpp"
#include "elvoria/youtube/live_audio.hpp"

using namespace elvoria;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// At 4 bytes a frame (two 16-bit channels) one block is 49,152 bytes.
constexpr long FRAMES = 12288;

// `first` is the index of the block's first frame in the whole signal, so the tones keep their
// phase from one block to the next: block(0) ends at frame 12287 and block(12288) goes on from
// there.
std::string block(long first) {
    std::string out;
    out.reserve(FRAMES * 4);
    for (long i = first; i < first + FRAMES; ++i)
        for (int c = 0; c < 2; ++c) {
            // Music-like: two partials and a little noise, so the encoder has work to do.
            double t = static_cast<double>(i) / 48000;
            // The channel sets the first partial: 220 Hz for c = 0, 440 Hz for c = 1. The
            // amplitudes add up to at most 0.55, about 18,022 after scaling, so the 16-bit
            // conversion cannot overflow.
            double v =
                0.3 * std::sin(2 * M_PI * 220 * (c + 1) * t) + 0.2 * std::sin(2 * M_PI * 3300 * t) +
                0.05 * ((static_cast<double>((i * 1103515245 + 12345) & 0xffff) / 32768) - 1);
            // Goes through the signed type first, then the unsigned one, so that the shift below
            // works on plain bits. The low byte is written first: -2 becomes 0xFFFE, stored as FE
            // FF.
            auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767)));
            out += static_cast<char>(s & 0xff);
            out += static_cast<char>(s >> 8);
        }
    return out;
}

// Counts the CPU of the calling thread alone; work done by the server's or the listener's threads
// does not show in a difference of two readings.
double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// A listener of the live route reading as a speaker does, counting what arrived.
struct Listener {
    int fd = -1;
    // Body bytes so far, without the response head. Atomic because BM_StreamingProcessCpu reads it
    // without the mutex while the reader is still running.
    std::atomic<long long> received{0};
    std::thread reader;
    std::mutex mutex;
    std::condition_variable more;

    Listener(int port, const std::string& path) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
        std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, req.data(), req.size(), 0) < 0) throw std::runtime_error("send");
        reader = std::thread([this] {
            char buf[65536];
            bool head = true;
            std::string pending;
            while (true) {
                // Blocks until data comes; 0 (the stream has ended) or an error ends the thread.
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                long long body = n;
                if (head) {
                    // The head may arrive in several pieces, so they are gathered until the blank
                    // line is found; nothing is counted before that.
                    pending.append(buf, static_cast<std::size_t>(n));
                    auto end = pending.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    head = false;
                    // Body bytes that came along with the head count too: with 1000 bytes pending
                    // and the blank line found at 146, 1000 - 146 - 4 = 850.
                    body = static_cast<long long>(pending.size() - end - 4);
                }
                {
                    // Changed under the mutex even though it is atomic: otherwise the notification
                    // could fall between a waiter's check and its sleep, and be lost.
                    std::lock_guard lock(mutex);
                    received += body;
                }
                more.notify_all();
            }
        });
    }
    // `bytes` is a total since the connection, not an amount still to come, so the call returns at
    // once if that much has already arrived. False means the limit passed first.
    bool wait_for(long long bytes, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return more.wait_for(lock, limit, [&] { return received >= bytes; });
    }
    // The shutdown wakes a reader blocked in recv, so the join can finish; the descriptor is
    // closed last, when no thread uses it any more.
    ~Listener() {
        ::shutdown(fd, SHUT_RDWR);
        if (reader.joinable()) reader.join();
        ::close(fd);
    }
};

// A media server without tracks (its lookup finds nothing) that serves one live stream. A Listener
// declared after it is destroyed first, so its reader has ended before the server stops.
struct Stream {
    server::MediaServer media{[](std::int64_t) { return std::nullopt; }, 0};
    std::shared_ptr<youtube::LiveAudio> live = std::make_shared<youtube::LiveAudio>();
    std::int64_t generation = 0;
    Stream() {
        media.start();
        media.set_live(live);
        // Names the stream just started; `path` puts it in the URL, and the probe subscribes with
        // it.
        generation = live->start();
    }
    ~Stream() {
        live->stop();
        media.stop();
    }
    std::string path() const {
        return "/live/" + media.token() + "/" + std::to_string(generation) + ".mp3";
    }
};

// Push to received: each block waits for the one before it to arrive.
void BM_PushToListener(benchmark::State& state) {
    Stream s;
    Listener listener(s.media.port(), s.path());
    // The probe queue learns each chunk's size; the route's queue carries the same chunk.
    std::this_thread::sleep_for(200ms);
    // Subscribed before the first push, so the probe misses no chunk that the listener is expected
    // to receive.
    auto probe = s.live->subscribe(s.generation);
    std::vector<std::string> blocks;
    // 64 blocks are 786,432 frames, 16.384 s at 48 kHz. They are made ahead, so that computing the
    // signal is not timed, and then reused in turn.
    for (int i = 0; i < 64; ++i) blocks.push_back(block(i * FRAMES));
    std::vector<double> latencies;
    long long expected = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const std::string& pcm = blocks[n++ % blocks.size()];
        auto t0 = Clock::now();
        s.live->push(pcm);
        std::string chunk;
        long long size = 0;
        // With a zero wait this takes what is queued by the time `push` has returned. One push may
        // yield several chunks or none.
        while (probe->pop(chunk, 0ms) == server::BlockQueue::Status::block)
            size += static_cast<long long>(chunk.size());
        // A running total, to match the listener's own count, which never goes back to zero.
        expected += size;
        if (size > 0 && !listener.wait_for(expected, 5s)) {
            state.SkipWithError("the listener never received the chunk");
            break;
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // A push that gave no bytes has no arrival to time, so it stays out of the percentiles,
        // though its duration is still reported as the iteration's time.
        if (size > 0) latencies.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    // `percentile` needs at least one value.
    if (latencies.empty()) return;
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["chunks"] = static_cast<double>(latencies.size());
}
BENCHMARK(BM_PushToListener)->UseManualTime()->Iterations(600)->Unit(benchmark::kMillisecond);

// The encoder's CPU per second of audio: the share of one core it takes while a video plays.
void BM_EncoderCpuShare(benchmark::State& state) {
    Stream s;
    Listener listener(s.media.port(), s.path());
    std::vector<std::string> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(block(i * FRAMES));
    double cpu = 0, audio = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        double c0 = thread_cpu();
        // Pushes follow one another without waiting for real time; the share comes from the length
        // of the audio, not from the time elapsed.
        s.live->push(blocks[n++ % blocks.size()]);
        cpu += thread_cpu() - c0;
        audio += static_cast<double>(FRAMES) / youtube::RATE;
    }
    // For example, 2.56 s of CPU for 256 s of audio would be 1 %.
    state.counters["cpu_share_pct"] = 100 * cpu / audio;
    state.counters["audio_s"] = audio;
}
BENCHMARK(BM_EncoderCpuShare)->Iterations(1000)->Unit(benchmark::kMillisecond);

// Whole-process CPU while streaming in real time to one listener for 20 s.
void BM_StreamingProcessCpu(benchmark::State& state) {
    std::vector<std::string> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(block(i * FRAMES));
    for (auto _ : state) {
        Stream s;
        Listener listener(s.media.port(), s.path());
        std::this_thread::sleep_for(200ms);
        auto t0 = Clock::now();
        // std::clock adds up the CPU of all threads of the process, so the listener's reader
        // counts as well as the server and the encoder.
        std::clock_t c0 = std::clock();
        long i = 0;
        while (Clock::now() - t0 < 20s) {
            s.live->push(blocks[static_cast<std::size_t>(i) % blocks.size()]);
            ++i;
            // Each deadline is reckoned from `t0`, so a slow push or a late wake-up does not delay
            // the later blocks. The last push inside 20 s is at 78 × 0.256 = 19.968 s, and the
            // loop ends at about 20.224 s.
            std::this_thread::sleep_until(t0 + i * std::chrono::microseconds(256000));
        }
        // The time really elapsed, since the loop runs slightly past its 20 s.
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
        state.counters["process_cpu_pct"] = 100 * cpu / wall;
        state.counters["received_kB_per_s"] = static_cast<double>(listener.received) / 1000 / wall;
    }
}
BENCHMARK(BM_StreamingProcessCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
