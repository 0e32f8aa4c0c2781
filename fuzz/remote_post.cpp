// fuzz-links: elvoria_remote elvoria_library
// A phone's POST as remote access receives it: the first line is the target, the rest
// the body; "@T" stands for a paired token. Reaches pairing, the token check, argument
// conversion of every phone method and the address rewriting of their results.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "elvoria/api/api.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/library/library.hpp"
#include "elvoria/library/sqlite.hpp"
#include "elvoria/remote/remote_access.hpp"
#include "elvoria/server/http_core.hpp"
#include "elvoria/server/media_server.hpp"

using namespace elvoria;
namespace fs = std::filesystem;

namespace {

// Throws every answer away and remembers only that one was begun: send and the three start calls
// set started_, while write and finish leave it alone, so a body without a head does not count as
// an answer.
class Sink : public server::Response {
  public:
    void send(int, const server::Headers&, std::string_view) override { started_ = true; }
    void start_sized(int, const server::Headers&) override { started_ = true; }
    void start_chunked(int, const server::Headers&) override { started_ = true; }
    void start_stream(int, const server::Headers&) override { started_ = true; }
    void write(std::string_view) override {}
    // Reports the whole length as copied without touching the descriptor, so a caller that
    // compares the two sees a complete transfer.
    std::uint64_t write_file(int, std::uint64_t, std::uint64_t length) override { return length; }
    void finish() override {}
    void abandon() override {}
    bool started() const override { return started_; }

  private:
    bool started_ = false;
};

// Built once and kept for all inputs, so state left by one request meets the next. Members die in
// reverse order of declaration: remote goes before the api, config and media it was given by
// reference, and media before the library its lookup points to.
struct World {
    World() {
        root = fs::temp_directory_path() / ("elvoria-fuzz-remote-" + std::to_string(::getpid()));
        fs::create_directories(root / "web");
        lib = std::make_unique<library::Library>(root / "library.db");
        {
            // Opened after Library was given the same file, as the insert needs the tracks table;
            // the block closes this connection before the albums are rebuilt from the new row.
            library::sql::Db db(root / "library.db");
            db.exec(
                "INSERT INTO tracks (id, path, subsong, mtime, title, artist, album_artist, album, "
                "album_key, "
                "added_at) VALUES (1, '/m/a.mp3', 0, 1, 'A', 'X', 'X', 'Y', 'x' || char(31) || "
                "'y', 1)");
        }
        lib->rebuild_albums();
        auto* l = lib.get();
        media = std::make_unique<server::MediaServer>([l](std::int64_t id) { return l->track(id); },
                                                      0, nullptr, nullptr, root / "web");
        config = std::make_unique<Config>(root / "config.json");
        api = std::make_unique<api::Api>(*config, root / "debug.log",
                                         api::Services{l, media.get(), nullptr, nullptr});
        remote::RemoteOptions options;
        options.towards_internet = [] { return std::nullopt; };
        remote = std::make_unique<remote::RemoteAccess>(*config, *api, *media, options);
        // Pairs with a fresh code; the harness relies on this succeeding, as it takes the token
        // straight from the result.
        token = *remote->pairing().pair(remote->new_code()["code"], "fuzz", "127.0.0.1");
    }
    fs::path root;
    std::unique_ptr<library::Library> lib;
    std::unique_ptr<server::MediaServer> media;
    std::unique_ptr<Config> config;
    std::unique_ptr<api::Api> api;
    std::unique_ptr<remote::RemoteAccess> remote;
    std::string token;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    std::string input(reinterpret_cast<const char*>(data), size);
    // The search goes on behind the inserted token, so its own text is never replaced again and
    // the loop ends.
    for (auto at = input.find("@T"); at != std::string::npos;
         at = input.find("@T", at + world.token.size()))
        input.replace(at, 2, world.token);
    auto nl = input.find('\n');
    server::Request request;
    request.method = "POST";
    // Without a newline nl is npos: the whole input becomes the target and the body stays empty.
    request.target = input.substr(0, nl);
    request.client_ip = "192.168.1.2";
    request.body = nl == std::string::npos ? "" : input.substr(nl + 1);
    // Measured after the tokens went in, so the announced length matches the body.
    request.headers = {{"Content-Length", std::to_string(request.body.size())},
                       {"Authorization", "Bearer " + world.token}};
    Sink response;
    world.remote->handle(request, response);
    if (!response.started()) __builtin_trap();
    return 0;
}
