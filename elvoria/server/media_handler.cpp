/*
 * Answers HTTP requests for the media server: web UI files, loopback-only app calls, the live MP3
 * feed, tracks, PCM and covers. handle() refuses unwanted clients and hosts first, then tries one
 * route after another, and whatever no route answers ends as 404. A track becomes an AudioSource,
 * sent by serve_sized() when its size is known and in chunks otherwise. The file opened for it
 * stays in the connection's KeptFile, from which answer_kept() can answer the next range without
 * the library. Once headers are out a failure can only cut the connection, so sources and statuses
 * are settled before any start_ call.
 */
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <system_error>

#include "elvoria/server/media_server.hpp"
#include "elvoria/server/net.hpp"
#include "elvoria/server/url.hpp"
#include "elvoria/server/validators.hpp"
#include "elvoria/server/web_files.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::server {
namespace fs = std::filesystem;

namespace {

// Body bytes go to the response; short counts tell the caller the source ran dry.
class ResponseSink final : public Sink {
  public:
    // Holds only a reference, so the sink must not outlive the response; here it is always a local
    // of the serving method.
    explicit ResponseSink(Response& response) : response_(response) {}
    void write(std::string_view data) override {
        response_.write(data);
        written += data.size();
    }
    std::optional<std::uint64_t> write_file(int fd, std::uint64_t offset,
                                            std::uint64_t length) override {
        // The count can be below `length` when the file ended early, so what was sent is added,
        // not what was asked.
        auto n = response_.write_file(fd, offset, length);
        written += n;
        return n;
    }
    // Sum over both write paths; serve_sized() compares it with the Content-Length it announced.
    std::uint64_t written = 0;

  private:
    Response& response_;
};

// The file a connection served last, kept open: players ask range after range of the
// same file, and a stat() of its name then replaces an open, an fstat and a close.
struct KeptFile final : ConnectionState {
    // Compared with the next path asked for, and given to stat() again to see whether the name
    // still leads to the open file.
    fs::path path;
    bool confined = false;  // opened only once found within the music folders
    std::shared_ptr<const OpenFile> file;
    // The track whose address gave this whole file, once it has: the next range of it
    // needs neither the library nor a source, and can be answered without a thread.
    std::optional<std::pair<std::int64_t, bool>> track;  // id, compat
};

// What the connection keeps from its last answer, when that is a file.
KeptFile* kept_file(Response& response) {
    // Null in three cases: the response has no connection, nothing is kept yet, or what is kept is
    // of another type.
    return response.kept() ? dynamic_cast<KeptFile*>(response.kept()->get()) : nullptr;
}

// Gives a source for `path`, reusing the connection's open file when it is still the same one and
// otherwise replacing what the connection keeps. Errors from opening go through to the caller.
std::shared_ptr<AudioSource> open_kept(const MediaServer& media, const fs::path& path,
                                       bool confined, Response& response) {
    // Without a connection to keep anything on, the file is simply opened for this one answer.
    auto* slot = response.kept();
    if (!slot) return std::make_shared<FileSource>(path, media.open_file(path, confined));
    if (auto* kept = dynamic_cast<KeptFile*>(slot->get());
        kept && kept->path == path && (kept->confined || !confined)) {
        // The name still gives the very file judged when it was opened.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && kept->file->same_as(st))
            return std::make_shared<FileSource>(path, kept->file);
    }
    // Emptied before the open: if that throws, the connection keeps nothing rather than a stale
    // file. It also drops the old `track`, which must not vouch for the new file.
    slot->reset();
    auto source = std::make_shared<FileSource>(path, media.open_file(path, confined));
    auto kept = std::make_unique<KeptFile>();
    kept->path = path;
    kept->confined = confined;
    // Source and slot share one OpenFile; serve_track() relies on that identity to know that the
    // kept file is the one it serves.
    kept->file = source->file();
    *slot = std::move(kept);
    return source;
}

// The status a request is refused with before any route, or 0.
int refusal(const Request& request) {
    // The address is judged first, so a foreign client gets 403 whatever host name it used.
    if (!is_allowed_client(request.client_ip)) return 403;
    // 421 rather than 403: the client is welcome, the name it used is not ours.
    if (auto host = request.header("Host"); host && !is_own_host(*host)) return 421;
    // Also reached when there is no Host header at all: only a name that was given is checked.
    return 0;
}

}  // namespace

// Needs no HEAD test, since send() sets Content-Length from the data and drops the body itself.
void MediaHandler::send_bytes(Response& response, std::string_view data, const std::string& ctype,
                              const std::string& cache) {
    response.send(200, {{"Content-Type", ctype}, {"Cache-Control", cache}}, data);
}

// An empty body, and no-store because the cause may pass: a missing file can come back under the
// same URL.
void MediaHandler::error(Response& response, int code) {
    response.send(code, {{"Cache-Control", "no-store"}}, {});
}

void MediaHandler::handle(const Request& request, Response& response) {
    if (int status = refusal(request)) return error(response, status);
    const auto seg = split_path(request.target);
    const bool loopback = is_loopback(request.client_ip);
    const std::string& token = media.token();

    // UI addresses carry no token, so the client's address is the gate: loopback, or everyone when
    // ui_public is set.
    if (!seg.empty() && seg[0] == "ui") {
        if (!loopback && !ui_public) return error(response, 403);
        return serve_ui(std::vector<std::string>(seg.begin() + 1, seg.end()), response);
    }
    if (seg.size() == 3 && seg[0] == "app" && seg[1] == "focus" && loopback) {
        // Both are copies taken under the media server's lock, so the callback runs without that
        // lock. A missing or wrong key falls through to the final 404, like an unknown path.
        auto key = media.focus_key();
        auto callback = media.on_focus();
        if (key && callback && equal_constant_time(seg[2], *key)) {
            // 204 tells that the key was accepted, not that the callback succeeded.
            try {
                callback();
            } catch (...) {
            }
            return response.send(204, {}, {});
        }
    }
    // Same key as the knock: only a process that can read the data folder gets here.
    // The command's JSON argument comes percent-encoded as the query.
    if (seg.size() == 4 && seg[0] == "app" && seg[1] == "command" && loopback) {
        auto key = media.focus_key();
        auto callback = media.on_command();
        if (key && callback && equal_constant_time(seg[2], *key)) {
            // A callback that throws a std::exception still gives status 200, with an "error"
            // member in the JSON: the caller has to look at the body.
            std::string answer;
            try {
                // The argument is everything after the first '?', so "%7B%7D" reaches the callback
                // as "{}"; without a '?' it is an empty string.
                auto query = request.target.find('?');
                answer = callback(seg[3], query == std::string::npos
                                              ? std::string()
                                              : percent_decode(request.target.substr(query + 1)));
            } catch (const std::exception& e) {
                answer = Json{{"error", e.what()}}.dump();
            }
            return response.send(200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                                 answer);
        }
    }
    // The token is compared before the number is parsed, and a bad value in either falls through
    // to 404.
    if (seg.size() == 3 && seg[0] == "live" && equal_constant_time(seg[1], token)) {
        if (auto n = parse_count(seg[2], 9, ".mp3")) return serve_live(*n, request, response);
    }
    // The shape pcm_url() builds: m, token, "pcm", id, then whole seconds with ".wav". Its five
    // segments keep it apart from the four-segment routes below.
    if (seg.size() == 5 && seg[0] == "m" && equal_constant_time(seg[1], token) && seg[2] == "pcm") {
        auto id = parse_id(seg[3]);
        auto s = parse_count(seg[4], 6, ".wav");
        if (id && s) return serve_pcm(*id, *s, request, response);
    }
    if (seg.size() == 4 && seg[0] == "m" && equal_constant_time(seg[1], token)) {
        // The extension is there for players and is not checked: "42.flac" and "42.mp3" both mean
        // track 42.
        auto id = parse_id(strip_extension(seg[3]));
        if (!id) return error(response, 404);
        const std::string& kind = seg[2];
        if (kind == "track" || kind == "compat")
            return serve_track(*id, kind == "compat", request, response);
        if (kind == "cover") {
            auto image = media.cover_for_album(*id);
            if (!image) return error(response, 404);
            return send_bytes(response, image->bytes, image->mime, "max-age=86400");
        }
        if (kind == "tcover") {
            // Unlike cover_for_album(), which tests for a missing provider itself, this goes to
            // the provider directly and so has to test first.
            auto image = media.covers() ? media.covers()->get_track(*id, COVER_WAIT) : std::nullopt;
            if (!image) return error(response, 404);
            return send_bytes(response, image->bytes, image->mime, "max-age=3600");
        }
    }
    // A wrong token and an unknown kind end in the same answer, so the status does not tell them
    // apart.
    return error(response, 404);
}

void MediaHandler::serve_ui(const std::vector<std::string>& rest, Response& response) {
    auto file = resolve_web_file(media.web_dir(), rest);
    if (!file) return error(response, 404);
    auto data = util::read_file(file->path);
    if (!data) return error(response, 404);
    // The stamp depends on the state of the web folder, so the stamped page goes out as no-store.
    // Other files are no-cache: a browser may store them but has to ask again before use.
    if (file->top_index) *data = stamp_index(*data, web_stamp(media.web_dir()));
    send_bytes(response, *data, web_content_type(file->path),
               file->top_index ? "no-store" : "no-cache");
}

void MediaHandler::serve_track(std::int64_t id, bool compat, const Request& request,
                               Response& response) {
    auto track = media.track(id);
    if (!track) return error(response, 404);
    std::shared_ptr<AudioSource> source;
    try {
        // The opener holds `response` by reference, so it may only be used during this call.
        // RenderError becomes 415; a failed open, filesystem_error included, is a system_error and
        // becomes 404.
        source = media.audio_source(*track, compat,
                                    [this, &response](const fs::path& path, bool confined) {
                                        return open_kept(media, path, confined, response);
                                    });
    } catch (const RenderError&) {
        return error(response, 415);
    } catch (const std::system_error&) {
        return error(response, 404);
    }
    const auto size = source->size();
    if (size) {
        auto* kept = kept_file(response);
        auto* file = dynamic_cast<FileSource*>(source.get());
        // Marked only if this answer really reads the kept file. A source of another kind leaves
        // the slot alone, and the file in it may belong to an earlier request.
        if (kept && file && file->file() == kept->file) kept->track.emplace(id, compat);
        return serve_sized(*source, *size, request, response);
    }
    ResponseSink sink(response);
    // From here the status is sent, and a conversion that fails midway can no longer turn into an
    // error status.
    response.start_chunked(
        200, {{"Content-Type", source->content_type()}, {"Cache-Control", "no-store"}});
    if (request.head()) return response.finish();
    try {
        source->copy(sink, 0, 0);
    } catch (const ClientGone&) {
        // Must get past the catch-all below: the peer is gone, which is not a fault of the source.
        throw;
    } catch (...) {
        // Without its last chunk the client knows the transfer broke.
        return response.abandon();
    }
    response.finish();
}

// Runs on an event loop, so it must not block, and every `return false` must come before anything
// is sent, because handle() then answers the same request afresh.
bool MediaHandler::answer_kept(const Request& request, Response& response) {
    auto* kept = kept_file(response);
    if (!kept || !kept->track || (request.method != "GET" && request.method != "HEAD"))
        return false;
    // Anything handle() would refuse goes to it, for its own answer.
    if (refusal(request)) return false;
    const auto seg = split_path(request.target);
    // The token is checked again for each request. With track 42 kept as "track",
    // ".../track/42.flac" is answered here while ".../compat/42.flac" or track 43 goes to
    // handle().
    if (seg.size() != 4 || seg[0] != "m" || !equal_constant_time(seg[1], media.token()) ||
        seg[2] != (kept->track->second ? "compat" : "track") ||
        parse_id(strip_extension(seg[3])) != kept->track->first)
        return false;
    // A file replaced or removed since it was opened goes back to handle(), which opens what the
    // name gives now.
    struct stat st {};
    if (::stat(kept->path.c_str(), &st) != 0 || !kept->file->same_as(st)) return false;
    FileSource source(kept->path, kept->file);
    serve_sized(source, kept->file->size, request, response);
    return true;
}

// Settles the answer in a fixed order: 304 if the client's copy is current, 416 if the range
// cannot be met, then 206 or 200.
void MediaHandler::serve_sized(AudioSource& source, std::uint64_t size, const Request& request,
                               Response& response) {
    ResponseSink sink(response);
    // A source without validators is never answered 304, and an If-Range sent for it never holds.
    const auto validators = source.validators();
    Headers tags;
    if (validators) {
        tags.emplace_back("ETag", validators->etag);
        tags.emplace_back("Last-Modified", validators->last_modified);
    }
    // A client that holds these very bytes needs none of them again.
    if (validators) {
        // If-Modified-Since counts only when there is no If-None-Match, the order HTTP asks for,
        // since a date is coarser than a tag.
        bool fresh = false;
        if (auto none_match = request.header("If-None-Match"))
            fresh = none_match_hits(*none_match, validators->etag);
        else if (auto since = request.header("If-Modified-Since"))
            if (auto date = parse_http_date(*since)) fresh = validators->modified <= *date;
        if (fresh) return response.send(304, tags, {});
    }
    // Stays empty when there is no Range or If-Range fails; the client then gets the whole file
    // with 200.
    std::optional<ByteRange> range;
    // Ranges of a copy the client no longer holds would splice two files.
    auto if_range = request.header("If-Range");
    if (!if_range || (validators && if_range_holds(*if_range, *validators))) {
        try {
            range = parse_range(request.header("Range"), size);
        } catch (const Unsatisfiable&) {
            return response.send(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {});
        }
    }
    const std::uint64_t start = range ? range->start : 0;
    // `end` is inclusive, hence the 1: bytes 100 to 199 of 1000 give length 100 and "bytes
    // 100-199/1000".
    const std::uint64_t length = range ? range->end - range->start + 1 : size;
    Headers headers{{"Content-Type", source.content_type()},
                    {"Accept-Ranges", "bytes"},
                    {"Content-Length", std::to_string(length)}};
    headers.insert(headers.end(), tags.begin(), tags.end());
    if (range)
        headers.emplace_back("Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                                  std::to_string(range->end) + "/" +
                                                  std::to_string(size));
    response.start_sized(range ? 206 : 200, headers);
    // HEAD has had the headers a GET would get. An empty source stops here too, since a length of
    // 0 is what serve_track() passes to copy() when the size is unknown.
    if (request.head() || length == 0) return;
    try {
        source.copy(sink, start, length);
    } catch (const ClientGone&) {
        throw;
    } catch (...) {
        return response.abandon();
    }
    // A file that shrank under us: the body is short, so the connection must end.
    if (sink.written < length) response.abandon();
}

// Takes no ranges: the starting point is the seconds in the URL, so each answer is a 200 from the
// first byte.
void MediaHandler::serve_pcm(std::int64_t id, std::int64_t seconds, const Request& request,
                             Response& response) {
    auto track = media.track(id);
    if (!track) return error(response, 404);
    std::shared_ptr<AudioSource> source;
    try {
        source = media.pcm_source(*track, static_cast<double>(seconds));
    } catch (const RenderError&) {
        return error(response, 415);
    } catch (const std::system_error&) {
        return error(response, 404);
    }
    response.start_sized(200, {{"Content-Type", "audio/wav"},
                               {"Content-Length", std::to_string(*source->size())},
                               {"Cache-Control", "no-store"}});
    if (request.head()) {
        // Nothing will be read from it, so the decoder is closed at once.
        if (auto* decoder = dynamic_cast<PcmFrom*>(source.get())) decoder->close();
        return;
    }
    ResponseSink sink(response);
    try {
        source->copy(sink, 0, *source->size());
    } catch (const ClientGone&) {
        throw;
    } catch (...) {
        return response.abandon();
    }
}

void MediaHandler::serve_live(std::int64_t generation, const Request& request, Response& response) {
    // Declared before the guard and so destroyed after it: the feed outlives the guard's reference
    // even if set_live() replaces it meanwhile.
    auto live = media.live();
    if (!live) return error(response, 404);
    const Headers headers{
        {"Content-Type", "audio/mpeg"}, {"Cache-Control", "no-store"}, {"icy-name", "Elvoria"}};
    // Answered before subscribing, so a HEAD takes no queue in the feed and its generation is not
    // checked.
    if (request.head()) return response.start_stream(200, headers);
    auto queue = live->subscribe(generation);
    if (!queue) return error(response, 404);
    struct Unsubscribe {
        LiveFeed& live;
        std::shared_ptr<BlockQueue> queue;
        // Runs on every way out, including ClientGone thrown by a write. An exception leaving it
        // during that unwinding would end the process, hence the catch-all.
        ~Unsubscribe() {
            try {
                live.unsubscribe(queue);
            } catch (...) {
            }
        }
    } guard{*live, queue};
    response.start_stream(200, headers);
    // The first pop that yields no block ends the stream. There is no finish(), because this body
    // ends with the connection.
    std::string block;
    while (queue->pop(block, LIVE_SILENCE) == BlockQueue::Status::block) response.write(block);
}

}  // namespace elvoria::server
