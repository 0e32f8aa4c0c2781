/*
 * Reads whole files, replaces files in one step and manages temporary folders. Raw descriptors
 * have a single owner at each point: the reading helpers close the one they are given on failure,
 * and read_and_close() on success too. A replacement is written, flushed and closed under a
 * temporary name before the rename, so the target holds either the old content or the new.
 */
#include "elvoria/util/fs.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "elvoria/util/text.hpp"

namespace elvoria::util {

int keep_regular_blocking(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Set after the close, which may itself change errno.
        errno = EINVAL;
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Only O_NONBLOCK is cleared; the other status flags are written back as they were.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return read_and_close(fd);
}

std::optional<std::string> read_and_close(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       const std::filesystem::path& tmp, unsigned mode) {
    // Always throws. The message is built before the unlink, which could overwrite errno, so
    // callers must have the right errno in place.
    auto fail = [&](const char* what) {
        std::string message = std::string(what) + " " + display_path(tmp) + ": " +
                              std::strerror(errno);
        ::unlink(tmp.c_str());
        throw std::runtime_error(message);
    };
    // The umask narrows this mode, so fchmod sets the exact one afterwards.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot create");
    // A leftover temporary file keeps its old mode through O_TRUNC.
    if (::fchmod(fd, mode) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("cannot create");
    }
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int saved = errno ? errno : ENOSPC;
            ::close(fd);
            errno = saved;
            fail("cannot write");
        }
        // A write may be partial: if 65536 of 100000 bytes are taken, the loop goes on with the
        // remaining 34464.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Flushing must precede the rename, or a crash could leave the new name without its data.
    // EINVAL means the file does not support syncing and is accepted.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("cannot write");
    }
    if (::close(fd) != 0) fail("cannot write");
    if (std::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace with");
}

std::filesystem::path make_temp_folder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp fills in the six X's in place, so pattern then holds the real name.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}

TempFolder::~TempFolder() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string display_path(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace elvoria::util
