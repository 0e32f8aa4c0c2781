// bench-links: elvoria_airplay OpenSSL::Crypto
// AirPlay client on loopback: `play` to the first audio packet at the receiver, and the
// CPU our process spends (client plus the decoded-audio route it reads) while a stream
// runs, as a share of one core. The receiver runs in a child process so that its own
// work is not counted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "elvoria/outputs/airplay/airplay.hpp"
#include "tests/fakes/fake_http.hpp"
#include "tests/fakes/raop_receiver.hpp"

namespace {

using namespace elvoria;
using namespace elvoria::outputs::airplay;
using namespace std::chrono_literals;

// Builds a 16-bit stereo PCM file in memory: a 44-byte header, then four bytes per frame. The
// lambda writes the low n bytes of a value, lowest first, so 0x1234 over two bytes becomes 34 12.
std::string wav(double seconds) {
    auto frames = static_cast<std::size_t>(seconds * SAMPLE_RATE);
    std::string out;
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    out = "RIFF";
    // The RIFF size counts what follows its own first 8 bytes: 36 header bytes plus the samples.
    // One frame would give 40.
    le(static_cast<std::uint32_t>(36 + frames * 4), 4);
    out += "WAVEfmt ";
    // In order: fmt chunk size, PCM, two channels, frame rate, bytes per second, bytes per frame,
    // bits per sample. Changing the sample layout means changing the factor 4 here and in both
    // sizes.
    le(16, 4), le(1, 2), le(2, 2), le(SAMPLE_RATE, 4), le(SAMPLE_RATE * 4, 4), le(4, 2), le(16, 2);
    out += "data";
    le(static_cast<std::uint32_t>(frames * 4), 4);
    for (std::size_t i = 0; i < frames; ++i) {
        // The step through int16_t keeps the bit pattern of negative samples (-1 becomes 0xffff).
        // Converting a negative double straight to an unsigned type is undefined.
        auto s = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / SAMPLE_RATE)));
        le(s, 2), le(s, 2);
    }
    return out;
}

// A receiver in a child process: its port, and a pipe whose closing ends it. The child
// reports its audio packet count on each byte it reads.
struct Child {
    pid_t pid = -1;
    std::uint16_t port = 0;
    int ask = -1;
    int answer = -1;
    Child() {
        int down[2], up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
        pid = ::fork();
        // The child closes the pipe ends it doesn't use. Had it kept its copy of the writing end
        // of `down`, its read loop would never see end of file. It leaves by _exit, so it does not
        // run the exit handlers inherited from the parent.
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            {
                testing::FakeRaopReceiver receiver;
                std::uint32_t p = receiver.port();
                (void)!::write(up[1], &p, sizeof p);
                char c;
                while (::read(down[0], &c, 1) == 1) {
                    std::uint32_t n = static_cast<std::uint32_t>(receiver.packets());
                    (void)!::write(up[1], &n, sizeof n);
                }
            }
            ::_exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        ask = down[1];
        answer = up[0];
        std::uint32_t p = 0;
        // Blocks until the child has built its receiver and sent the port, so the port is usable
        // once the constructor returns.
        if (::read(answer, &p, sizeof p) != sizeof p) std::abort();
        port = static_cast<std::uint16_t>(p);
    }
    // One byte out, four bytes back, in lockstep. Two threads calling this at once could take each
    // other's answers.
    std::uint32_t packets() const {
        char c = 1;
        std::uint32_t n = 0;
        if (::write(ask, &c, 1) != 1 || ::read(answer, &n, sizeof n) != sizeof n) std::abort();
        return n;
    }
    // `ask` must be closed before the wait: that ends the child's read loop, and without it
    // waitpid would block for good.
    ~Child() {
        ::close(ask);
        ::close(answer);
        ::waitpid(pid, nullptr, 0);
    }
};

struct World {
    // Declared first so that the fork comes before the other members are built; a forked child
    // gets a copy of just the calling thread.
    Child receiver;
    std::string body = wav(30);
    // Answers any request with the whole tone, whatever offset the URL carries. The handler reads
    // `body` through `this`, so `body` is declared ahead of it.
    testing::FakeHttp media{[this](const testing::FakeRequest&) {
        return testing::FakeResponse(200, body, "audio/wav");
    }};
    std::shared_ptr<_Loop> loop = std::make_shared<_Loop>();
    std::shared_ptr<AirPlayOutput> out;
    World() {
        AirPlayOutput::latency = 100ms;
        DeviceConfig c;
        c.identifier = "BENCH";
        c.name = "Bench";
        c.address = "127.0.0.1";
        c.port = receiver.port;
        c.has_raop = true;
        out = std::make_shared<AirPlayOutput>(c, loop);
    }
    outputs::Media media_record() {
        outputs::Media m;
        m.title = "Tone";
        m.duration = 30;
        // `base` is copied into the function, so it doesn't depend on this World. Offset 0 gives
        // "/pcm?s=0.000000".
        m.url_at = [base = media.base()](double s) { return base + "/pcm?s=" + std::to_string(s); };
        return m;
    }
};

World& world() {
    static World w;
    return w;
}

// User plus system time of this process, over its threads. RUSAGE_SELF leaves out child processes,
// which is why the receiver's work doesn't show.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_play_to_first_packet(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        // The child's count runs on across iterations, so the wait looks for a change from this
        // value, not for a count above zero.
        std::uint32_t before = w.receiver.packets();
        auto t0 = std::chrono::steady_clock::now();
        w.out->play(w.media_record());
        while (w.receiver.packets() == before) std::this_thread::sleep_for(200us);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        // Comes after the time is recorded, so stopping is not part of the result.
        w.out->command("stop", nullptr);
    }
}
BENCHMARK(BM_play_to_first_packet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_stream_cpu_share(benchmark::State& state) {
    auto& w = world();
    double share = 0;
    for (auto _ : state) {
        w.out->play(w.media_record());
        std::this_thread::sleep_for(500ms);  // past the start
        double c0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5s);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // CPU seconds over wall seconds: 0.25 s of CPU in 5 s gives 5 percent. More than one busy
        // core would give over 100.
        share = (cpu_seconds() - c0) / wall * 100;
        w.out->command("stop", nullptr);
    }
    state.counters["cpu_percent_of_core"] = share;
}
// An iteration mostly sleeps, about 5.5 s, so the result to read is the counter and not the time
// column.
BENCHMARK(BM_stream_cpu_share)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
