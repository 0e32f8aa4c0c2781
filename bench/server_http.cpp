// bench-links: elvoria_server
// Serving files over loopback with wrk (50 connections), round by round beside nginx
// serving the same files from a throw-away configuration as its users would write it:
// whole files, and a storm of random 64 KiB ranges of the large one (a speaker seeking).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "bench/side_by_side.hpp"
#include "elvoria/server/media_server.hpp"
#include "elvoria/util/process.hpp"

using namespace elvoria;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used both in the nginx configuration and in the address wrk is given, so the two cannot drift
// apart.
constexpr int NGINX_PORT = 18931;

// Holds everything both servers need in one temporary folder: the files, the nginx configuration
// and the wrk script. The constructor returns with both servers started; the destructor stops them
// before it deletes the folder.
struct Setup {
    Setup() {
        std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
        root = mkdtemp(pattern.data());
        // mkdtemp opens the folder to its owner alone; the added rights let a server process under
        // another account enter it and read the files.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(root / "files");
        for (auto [name, size] :
             {std::pair{"1mb.mp3", std::size_t{1} << 20}, {"50mb.flac", std::size_t{50} << 20}}) {
            std::ofstream out(root / "files" / name, std::ios::binary);
            std::string block(1 << 20, '\0');
            // The bytes step by 7 and wrap at 256, so byte 37 is 259 - 256 = 3 and the pattern
            // repeats every 256 bytes. Both file sizes are whole multiples of this 1 MiB block, so
            // the loop below ends exactly on the size.
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
            for (std::size_t done = 0; done < size; done += block.size())
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        // The keys 1 and 2 are the track numbers that BM_SideBySide puts into its addresses.
        tracks[1] =
            Json{{"id", 1}, {"path", (root / "files" / "1mb.mp3").string()}, {"kind", "audio"}};
        tracks[2] =
            Json{{"id", 2}, {"path", (root / "files" / "50mb.flac").string()}, {"kind", "audio"}};
        // The lookup captures `this`, so the Setup must stay where it was built, as the static in
        // setup() does. The map is filled before the server starts and not changed afterwards.
        media = std::make_unique<server::MediaServer>(
            [this](std::int64_t id) -> std::optional<Json> {
                auto it = tracks.find(id);
                if (it == tracks.end()) return std::nullopt;
                return it->second;
            },
            0, nullptr, nullptr, root);
        media->start();

        fs::create_directories(root / "nginx" / "tmp");
        // The unnamed stream is closed at the end of the statement, so the configuration is
        // complete on disk before nginx is started. "daemon off" keeps the spawned process as the
        // nginx master: its pid is the one killed at the end and the root of the process tree
        // whose CPU time is counted.
        std::ofstream(root / "nginx" / "nginx.conf")
            << "daemon off;\nuser root;\nworker_processes auto;\npid "
            << (root / "nginx" / "nginx.pid").string() << ";\nerror_log "
            << (root / "nginx" / "error.log").string()
            << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile "
               "on;\n"
            << "  keepalive_requests 1000000;\n  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  proxy_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  fastcgi_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  uwsgi_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  scgi_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  server { listen 127.0.0.1:" << NGINX_PORT << "; root "
            << (root / "files").string() << "; }\n}\n";
        // Each wrk thread asks for its own random ranges of the 50 MB file.
        std::ofstream(root / "ranges.lua")
            << "local size = " << (std::size_t{50} << 20) << "\n"
            << "local span = 65536\n"
            << "local n = 0\n"
            << "function setup(thread) n = n + 1; thread:set('seed', n) end\n"
            << "function init(args) math.randomseed(seed * 7919) end\n"
            << "function request()\n"
            << "  local s = math.random(0, size - span)\n"
            << "  return wrk.format('GET', nil, {Range = 'bytes=' .. s .. '-' .. (s + span - 1)})\n"
            << "end\n";
        // -e names the error log for the time before the configuration is read, and -p keeps
        // relative paths inside the temporary folder.
        nginx = util::spawn({"nginx", "-e", (root / "nginx" / "error.log").string(), "-p",
                             (root / "nginx").string(), "-c",
                             (root / "nginx" / "nginx.conf").string()});
        // Leaves nginx time to start listening before the first wrk run.
        std::this_thread::sleep_for(500ms);
    }
    ~Setup() {
        if (nginx.pid() > 0) nginx.kill();
        media->stop();
        // With an error code remove_all reports a failure instead of throwing, and an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    // Stands before `media` so that it is destroyed after it, because the server's lookup reads
    // this map.
    std::map<std::int64_t, Json> tracks;
    std::unique_ptr<server::MediaServer> media;
    util::Child nginx;
};

// One pair of servers serves all three cases; it is built on first use and taken down at normal
// program exit.
Setup& setup() {
    static Setup s;
    return s;
}

// Units are powers of 1024, so 1.5 with "MB" gives 1,572,864. A plain "B" falls through unchanged.
double to_bytes(double value, const std::string& unit) {
    if (unit == "KB") return value * 1024;
    if (unit == "MB") return value * 1024 * 1024;
    if (unit == "GB") return value * 1024 * 1024 * 1024;
    return value;
}

// Zeros mean that wrk printed no such figure; an empty `error` means that no failure was noticed.
struct WrkFigures {
    double bytes_per_s = 0;
    double requests_per_s = 0;
    std::string error;
};

WrkFigures wrk(const std::string& url, const std::string& seconds,
               const std::optional<fs::path>& script) {
    util::RunOptions o;
    // Well above the 3 seconds of a run plus the 20 seconds a single request may take.
    o.timeout = 60s;
    // A whole 50 MB file may take longer than wrk's default two seconds on a busy
    // machine; only real failures count as errors.
    std::vector<std::string> argv = {"wrk", "-t",          "4",         "-c", "50",
                                     "-d",  seconds + "s", "--timeout", "20s"};
    // The script option has to go in before the address, which is added last.
    if (script) argv.insert(argv.end(), {"-s", script->string()});
    argv.push_back(url);
    auto r = util::run(argv, o);
    WrkFigures f;
    if (!r.ok()) f.error = "wrk failed: " + r.err;
    // A later check replaces the message of an earlier one. The figures below are still read after
    // an error; the caller decides what to do with them.
    if (r.out.find("Non-2xx") != std::string::npos) f.error = "non-2xx answers";
    if (r.out.find("Socket errors") != std::string::npos) f.error = "socket errors: " + r.out;
    std::smatch m;
    // The first group is the number and the second its unit, where the K, M or G may be missing:
    // "512.00MB" gives 512.00 and "MB".
    if (std::regex_search(r.out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)([KMG]?B))")))
        f.bytes_per_s = to_bytes(std::stod(m[1]), m[2]);
    if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        f.requests_per_s = std::stod(m[1]);
    return f;
}

// Rounds alternate between the two servers, the first of each round changing every
// round. A round's figures are per request: wall is the inverse of the request rate,
// CPU the server's CPU time over the requests it answered.
void BM_SideBySide(benchmark::State& state) {
    auto& s = setup();
    const bool storm = state.range(0) == 3;
    // Cases 2 and 3 both ask for the 50 MB file; only case 1 takes the small one.
    const std::string ours = s.media->base_url() + "/m/" + s.media->token() + "/track/" +
                             std::to_string(state.range(0) == 1 ? 1 : 2);
    const std::string theirs = "http://127.0.0.1:" + std::to_string(NGINX_PORT) +
                               (state.range(0) == 1 ? "/1mb.mp3" : "/50mb.flac");
    std::optional<fs::path> script;
    // The script picks a start from 0 to 52,363,264 and asks for 65,536 bytes, so the furthest
    // range ends at 52,428,799, the last byte of the file.
    if (storm) script = s.root / "ranges.lua";
    std::string failure;
    std::vector<double> ours_bytes, peer_bytes, throughput;
    auto one = [&](const std::string& url, const std::function<double()>& cpu,
                   std::vector<double>& bytes) {
        WrkFigures f;
        auto cost = bench::measure([&] { f = wrk(url, "3", script); }, cpu);
        if (!f.error.empty()) failure = f.error;
        bytes.push_back(f.bytes_per_s);
        // The number of requests answered is the rate times the measured time. At 2,000 a second
        // over 3 seconds that is 6,000; with 1.5 s of CPU time the round costs 0.5 ms of wall time
        // and 0.25 ms of CPU per request.
        const double requests = f.requests_per_s * cost.wall;
        // Without a rate there is nothing to divide by, so the round yields an empty cost.
        if (f.requests_per_s <= 0 || requests <= 0) return bench::Cost{};
        return bench::Cost{1 / f.requests_per_s, cost.cpu / requests};
    };
    const pid_t nginx = s.nginx.pid();
    for (auto _ : state) {
        auto rounds = bench::alternate(
            static_cast<int>(state.range(1)), [&] { return one(ours, bench::own_cpu, ours_bytes); },
            [&] {
                // nginx answers from worker processes, so the CPU time is taken over the master's
                // whole process tree. Our own server runs inside this process, hence own_cpu on
                // the other side.
                return one(
                    theirs, [nginx] { return bench::process_tree_cpu(nginx); }, peer_bytes);
            });
        bench::report(state, rounds, "nginx");
    }
    // Checked only after all the rounds: a failure in any of them marks the benchmark as failed,
    // and the counters below are not set.
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
    // Both lists gain one entry per round, so the same index means the same round. Rounds in which
    // nginx moved nothing are left out, as they would divide by zero.
    for (std::size_t i = 0; i < ours_bytes.size() && i < peer_bytes.size(); ++i)
        if (peer_bytes[i] > 0) throughput.push_back(ours_bytes[i] / peer_bytes[i]);
    state.counters["elvoria_bytes_per_s"] = bench::median(ours_bytes);
    state.counters["nginx_bytes_per_s"] = bench::median(peer_bytes);
    // Above 1: Elvoria moved more bytes in the same time.
    bench::spread(state, "throughput_ratio", throughput);
}

}  // namespace

// First argument 1: the 1 MB file; 2: the 50 MB file; 3: random 64 KiB ranges of the
// 50 MB file. Second: rounds.
BENCHMARK(BM_SideBySide)
    ->Args({1, 6})
    ->Args({2, 6})
    ->Args({3, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
