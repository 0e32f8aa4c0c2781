// A connection keeps the file it served last open for the next range: whatever happens
// to the file between two requests, each answer must describe the file as it is now.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/server/support.hpp"

using namespace elvoria;
using namespace elvoria::testing;
namespace fs = std::filesystem;

namespace {

// HTTP/1.1 without a Connection header keeps the socket open, which these tests depend on. The
// range is given without its "bytes=" prefix.
std::string ask(const std::string& target, const std::string& range) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + range + "\r\n\r\n";
}

}  // namespace

// The steps run in order over one connection and build on each other: the file that gets "++TAIL"
// is the one the rename has just put there, so its length is 15 + 6 = 21. Reordering them changes
// the expected numbers.
TEST(KeptFile, EachRangeDescribesTheFileAsItIsNow) {
    Served s;
    const auto path = s.add_file(1, "song.mp3", bytes_pattern(200000));
    s.add_file(2, "other.mp3", "0123456789");
    const std::string one = "/m/" + s.media->token() + "/track/1.mp3";
    const std::string two = "/m/" + s.media->token() + "/track/2.mp3";

    struct Step {
        const char* name;
        // Runs after the previous answer has been read in full, so a change never overlaps with a
        // transfer.
        std::function<void()> change;  // what happens to the file before the request
        std::string target;
        std::string range;
        int status;
        std::string body;           // expected body
        std::string content_range;  // expected Content-Range
    };
    const std::string first = bytes_pattern(200000);
    const std::vector<Step> steps = {
        {"first range", [] {}, one, "10-19", 206, first.substr(10, 10), "bytes 10-19/200000"},
        {"unchanged", [] {}, one, "199990-", 206, first.substr(199990),
         "bytes 199990-199999/200000"},
        {"rewritten in place, shorter", [&] { write_text(path, "abcdefghijklmnopqrstuvwxyz"); },
         one, "20-", 206, "uvwxyz", "bytes 20-25/26"},
        {"replaced by a rename",
         [&] {
             write_text(s.dir / "music" / "new.mp3", "NEWFILE-CONTENT");
             // A rename puts a different file under the same path, and a descriptor opened earlier
             // would go on reading the old one. The answer must come from the path's current file.
             fs::rename(s.dir / "music" / "new.mp3", path);
         },
         one, "0-6", 206, "NEWFILE", "bytes 0-6/15"},
        {"grown by appending",
         [&] {
             // Appending keeps the same file and changes only its length, so a remembered size of
             // 15 would make the range "15-" unsatisfiable.
             std::FILE* f = std::fopen(path.c_str(), "ab");
             std::fputs("++TAIL", f);
             std::fclose(f);
         },
         one, "15-", 206, "++TAIL", "bytes 15-20/21"},
        {"another track", [] {}, two, "2-4", 206, "234", "bytes 2-4/10"},
        {"back to the first", [] {}, one, "-4", 206, "TAIL", "bytes 17-20/21"},
        {"removed", [&] { fs::remove(path); }, one, "0-1", 404, "", ""},
        {"the other still served", [] {}, two, "0-", 206, "0123456789", "bytes 0-9/10"},
    };

    // One socket for all steps; a new connection for each request would have no kept file to test.
    int fd = connect_loopback(s.port());
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        send_text(fd, ask(step.target, step.range));
        Fetched got = read_one(fd);
        EXPECT_EQ(got.status, step.status);
        EXPECT_EQ(got.body, step.body);
        // Empty for the 404 step, where the header is not checked. That step matters because a
        // removed file stays readable through a descriptor that is still open.
        if (!step.content_range.empty()) {
            EXPECT_EQ(got.header("content-range"), step.content_range);
        }
    }
    ::close(fd);
}

// One byte too many or too few in any body would shift every later answer on the connection, so
// lengths just below, at and above a block are mixed with HEAD requests, which send no body.
TEST(KeptFile, AnswersOfEveryLengthKeepTheConnectionInStep) {
    Served s;
    // Three whole blocks and a part of one, 196731 bytes, so the full body does not end on a block
    // boundary.
    const std::string data = bytes_pattern(3 * 65536 + 123);
    s.add_file(1, "song.mp3", data);
    const std::string target = "/m/" + s.media->token() + "/track/1.mp3";
    auto get = [&](const std::string& method, const std::string& range) {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!range.empty()) text += "Range: bytes=" + range + "\r\n";
        return text + "\r\n";
    };

    struct Step {
        std::string method;
        std::string range;
        int status;
        std::uint64_t start;
        // Length of the body that really arrives: 0 for HEAD, whatever Content-Length says. Range
        // ends are inclusive, so "2-65538" is 65537 bytes, one more than a block.
        std::uint64_t length;
    };
    // Around one 64 KiB block, where a body stops or starts carrying its head along.
    const std::vector<Step> steps = {
        {"GET", "0-65534", 206, 0, 65535},
        {"GET", "1-65536", 206, 1, 65536},
        {"GET", "2-65538", 206, 2, 65537},
        {"HEAD", "3-65538", 206, 3, 0},
        {"GET", "", 200, 0, data.size()},
        {"HEAD", "", 200, 0, 0},
        {"GET", "-1", 206, data.size() - 1, 1},
        {"GET", "65536-", 206, 65536, data.size() - 65536},
        {"GET", "7-7", 206, 7, 1},
    };

    // One after another; all of them sent at once; all but the first at once, once the
    // connection waits between requests.
    for (const char* way : {"one by one", "pipelined", "pipelined after one"}) {
        SCOPED_TRACE(way);
        const std::string how = way;
        InStep conn{connect_loopback(s.port()), {}};
        if (how != "one by one") {
            std::string all;
            for (const auto& step : steps) all += get(step.method, step.range);
            if (how == "pipelined after one") {
                send_text(conn.fd, get(steps[0].method, steps[0].range));
                // Reading the first answer before sending the rest lets the connection go back to
                // waiting between requests, a different starting point from requests that are
                // already queued.
                conn.next(false);
                // The first request has been sent already, so its text is cut from the front of
                // the batch.
                all.erase(0, get(steps[0].method, steps[0].range).size());
            }
            send_text(conn.fd, all);
        }
        for (const auto& step : steps) {
            SCOPED_TRACE(step.method + " " + step.range);
            if (how == "pipelined after one" && &step == &steps[0]) continue;
            if (how == "one by one") send_text(conn.fd, get(step.method, step.range));
            // For HEAD the reader must be told not to expect the body that Content-Length
            // announces, or it would swallow the next answer.
            Fetched got = conn.next(step.method == "HEAD");
            EXPECT_EQ(got.status, step.status);
            EXPECT_EQ(got.body.size(), step.length);
            // Compared as a bool, so a failure does not print nearly 200 kB of data.
            EXPECT_TRUE(got.body == data.substr(step.start, step.length));
        }
        // Nothing beyond the last answer.
        EXPECT_EQ(conn.rest, "");
        ::close(conn.fd);
    }
}
