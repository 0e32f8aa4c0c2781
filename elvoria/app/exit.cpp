#include "elvoria/app/exit.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace elvoria::app {

namespace {

// Another thread may sit inside stdio for ever (a read blocked on a FIFO holds its
// stream's lock), so a stream is only flushed if its lock comes within a short wait.
void flush_if_free(std::FILE* stream, std::chrono::milliseconds patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::ftrylockfile(stream) == 0) {
            ::fflush_unlocked(stream);
            ::funlockfile(stream);
            return;
        }
        if (std::chrono::steady_clock::now() >= give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

void leave(int status) {
    // Only the two streams the program writes its messages to: fflush(nullptr) and exit()
    // would wait on the lock of every open stream. std::cout writes through stdout.
    flush_if_free(stdout, std::chrono::milliseconds(300));
    flush_if_free(stderr, std::chrono::milliseconds(300));
    ::_exit(status);
}

}  // namespace elvoria::app
