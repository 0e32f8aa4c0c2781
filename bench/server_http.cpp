// bench-links: elvoria_server
// Serving files over loopback with wrk (50 connections), side by side with nginx
// serving the same files from a throw-away configuration.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "elvoria/server/media_server.hpp"
#include "elvoria/util/process.hpp"

using namespace elvoria;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int NGINX_PORT = 18931;

struct Setup {
    Setup() {
        std::string pattern = (fs::temp_directory_path() / "elvoria-bench-XXXXXX").string();
        root = mkdtemp(pattern.data());
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(root / "files");
        for (auto [name, size] :
             {std::pair{"1mb.mp3", std::size_t{1} << 20}, {"50mb.flac", std::size_t{50} << 20}}) {
            std::ofstream out(root / "files" / name, std::ios::binary);
            std::string block(1 << 20, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
            for (std::size_t done = 0; done < size; done += block.size())
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        tracks[1] =
            Json{{"id", 1}, {"path", (root / "files" / "1mb.mp3").string()}, {"kind", "audio"}};
        tracks[2] =
            Json{{"id", 2}, {"path", (root / "files" / "50mb.flac").string()}, {"kind", "audio"}};
        media = std::make_unique<server::MediaServer>(
            [this](std::int64_t id) -> std::optional<Json> {
                auto it = tracks.find(id);
                if (it == tracks.end()) return std::nullopt;
                return it->second;
            },
            0, nullptr, nullptr, root);
        media->start();

        fs::create_directories(root / "nginx" / "tmp");
        std::ofstream(root / "nginx" / "nginx.conf")
            << "daemon off;\nuser root;\nworker_processes auto;\npid "
            << (root / "nginx" / "nginx.pid").string() << ";\nerror_log "
            << (root / "nginx" / "error.log").string()
            << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  sendfile "
               "on;\n  tcp_nopush on;\n"
            << "  keepalive_requests 1000000;\n  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  proxy_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  fastcgi_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  uwsgi_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  scgi_temp_path " << (root / "nginx" / "tmp").string() << ";\n"
            << "  server { listen 127.0.0.1:" << NGINX_PORT << "; root "
            << (root / "files").string() << "; }\n}\n";
        nginx = util::spawn({"nginx", "-e", (root / "nginx" / "error.log").string(), "-p",
                             (root / "nginx").string(), "-c",
                             (root / "nginx" / "nginx.conf").string()});
        std::this_thread::sleep_for(500ms);
    }
    ~Setup() {
        if (nginx.pid() > 0) nginx.kill();
        media->stop();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
    std::map<std::int64_t, Json> tracks;
    std::unique_ptr<server::MediaServer> media;
    util::Child nginx;
};

Setup& setup() {
    static Setup s;
    return s;
}

double to_bytes(double value, const std::string& unit) {
    if (unit == "KB") return value * 1024;
    if (unit == "MB") return value * 1024 * 1024;
    if (unit == "GB") return value * 1024 * 1024 * 1024;
    return value;
}

void wrk(benchmark::State& state, const std::string& url) {
    for (auto _ : state) {
        util::RunOptions o;
        o.timeout = 60s;
        auto r = util::run({"wrk", "-t", "4", "-c", "50", "-d", "5s", url}, o);
        if (!r.ok()) {
            state.SkipWithError(("wrk failed: " + r.err).c_str());
            return;
        }
        std::smatch m;
        if (std::regex_search(r.out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)([KMG]?B))")))
            state.counters["bytes_per_s"] = to_bytes(std::stod(m[1]), m[2]);
        if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
            state.counters["requests_per_s"] = std::stod(m[1]);
        if (r.out.find("Non-2xx") != std::string::npos) state.SkipWithError("non-2xx answers");
    }
}

void BM_Elvoria(benchmark::State& state) {
    auto& s = setup();
    wrk(state, s.media->base_url() + "/m/" + s.media->token() + "/track/" +
                   std::to_string(state.range(0)));
}

void BM_Nginx(benchmark::State& state) {
    setup();
    wrk(state, "http://127.0.0.1:" + std::to_string(NGINX_PORT) +
                   (state.range(0) == 1 ? "/1mb.mp3" : "/50mb.flac"));
}

}  // namespace

// Argument 1: the 1 MB file; 2: the 50 MB file.
BENCHMARK(BM_Elvoria)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Nginx)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
