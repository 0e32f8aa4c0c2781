/*
 * Routes libsndfile's output through a file descriptor the object owns, so that system errors are
 * caught where they happen. write() hands frames to libsndfile, which calls back into the hooks;
 * these move pos_ and end_ and keep the first failure in errno_. write() and close() look at
 * errno_ before libsndfile's own result, so the system's text wins. A file counts as complete only
 * once close() has returned: the destructor just releases what is left and reports nothing.
 */
#include "elvoria/server/transcode_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace elvoria::server {

namespace {

CheckedSoundFile* self(void* user) {
    return static_cast<CheckedSoundFile*>(user);
}

SF_VIRTUAL_IO checked_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void* u) { return self(u)->_length(); };
    io.seek = [](sf_count_t offset, int whence, void* u) { return self(u)->_seek(offset, whence); };
    io.read = [](void* data, sf_count_t count, void* u) { return self(u)->_read(data, count); };
    io.write = [](const void* data, sf_count_t count, void* u) {
        return self(u)->_write(data, count);
    };
    io.tell = [](void* u) { return self(u)->_tell(); };
    return io;
}

std::runtime_error system_error(int code) {
    return std::runtime_error(std::strerror(code));
}

}  // namespace

CheckedSoundFile::CheckedSoundFile(const std::filesystem::path& dst, SF_INFO& info) {
    fd_ = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw system_error(errno);
    SF_VIRTUAL_IO io = checked_io();
    // The descriptor must be open by now, since libsndfile can call the hooks while opening. It is
    // given this object's address as user pointer, so the object must not move while sf_ is open.
    sf_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
    // A constructor that throws gets no destructor call, so this branch has to close the
    // descriptor itself.
    if (!sf_) {
        std::string message = errno_ ? std::strerror(errno_) : sf_strerror(nullptr);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(message);
    }
}

CheckedSoundFile::~CheckedSoundFile() {
    if (sf_) sf_close(sf_);
    if (fd_ >= 0) ::close(fd_);
}

void CheckedSoundFile::fail_if_broken() const {
    if (errno_) throw system_error(errno_);
}

void CheckedSoundFile::write(const float* frames, sf_count_t count) {
    const sf_count_t done = sf_writef_float(sf_, frames, count);
    fail_if_broken();
    if (done != count) throw std::runtime_error(sf_strerror(sf_));
}

void CheckedSoundFile::close() {
    SNDFILE* closing = sf_;
    // Cleared first, so that the destructor cannot close the handle a second time when a check
    // below throws.
    sf_ = nullptr;
    const int err = sf_close(closing);
    // sf_close can still write through the hooks, so errno_ may have been set just now.
    fail_if_broken();
    if (err != 0) throw std::runtime_error(sf_error_number(err));
    // Some file systems only report a lack of room when the data reaches the device.
    if (::fsync(fd_) != 0 && errno != EINVAL) throw system_error(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw system_error(errno);
    const int fd = fd_;
    // Given up before ::close: after a failure there, the destructor must not close a number that
    // may already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) throw system_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) != end_)
        throw std::runtime_error("fichier incomplet : " + std::to_string(st.st_size) +
                                 " octets sur " + std::to_string(end_));
}

sf_count_t CheckedSoundFile::_length() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

sf_count_t CheckedSoundFile::_seek(sf_count_t offset, int whence) {
    off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (at < 0) {
        if (!errno_) errno_ = errno;
        return -1;
    }
    pos_ = static_cast<std::uint64_t>(at);
    return at;
}

sf_count_t CheckedSoundFile::_read(void* data, sf_count_t count) {
    auto* p = static_cast<char*>(data);
    sf_count_t got = 0;
    while (got < count) {
        ssize_t n = ::read(fd_, p + got, static_cast<std::size_t>(count - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    pos_ += static_cast<std::uint64_t>(got);
    return got;
}

sf_count_t CheckedSoundFile::_write(const void* data, sf_count_t count) {
    if (errno_) return 0;
    const auto* p = static_cast<const char*>(data);
    sf_count_t put = 0;
    while (put < count) {
        ssize_t n = ::write(fd_, p + put, static_cast<std::size_t>(count - put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that accepts nothing sets no errno, so it is recorded as a full disk;
            // otherwise errno_ would stay 0 and hide the failure.
            errno_ = n < 0 ? errno : ENOSPC;
            break;
        }
        put += n;
    }
    pos_ += static_cast<std::uint64_t>(put);
    // Rewriting an earlier part must not lower the total: after 1000 bytes, a seek to 0 and a
    // write of 40 leave pos_ at 40 and end_ at 1000.
    if (pos_ > end_) end_ = pos_;
    return put;
}

sf_count_t CheckedSoundFile::_tell() {
    return static_cast<sf_count_t>(pos_);
}

}  // namespace elvoria::server
