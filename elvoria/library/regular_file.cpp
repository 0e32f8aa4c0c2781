#include "elvoria/library/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "elvoria/util/fs.hpp"

namespace elvoria::library {

int open_regular(const std::filesystem::path& path) {
    // A cheap look first, so that a FIFO is not even opened.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // The name may have been swapped since: the check that counts is on the descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    return fd < 0 ? -1 : util::keep_regular_blocking(fd);
}

bool is_readable_regular(const std::filesystem::path& path) {
    int fd = open_regular(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::string> read_regular(const std::filesystem::path& path) {
    int fd = open_regular(path);
    if (fd < 0) return std::nullopt;
    return util::read_and_close(fd);
}

}  // namespace elvoria::library
