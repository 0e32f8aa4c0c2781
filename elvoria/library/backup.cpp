/*
 * Exports the library, settings and covers as one zip archive, restores such an archive in two
 * stages, and writes and reads play counts as JSON. stage_import() checks an archive and unpacks
 * it into a pending folder inside the data folder, and apply_pending_import() later swaps that
 * folder's contents in, keeping the old database and settings in a dated folder. New files are
 * built under temporary names and renamed when complete, with flock() telling work in progress
 * from what a killed run left. The swap has to run while no process, this one included, has the
 * database open.
 */
#include "elvoria/library/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

#include "elvoria/core/i18n.hpp"
#include "elvoria/core/version.hpp"
#include "elvoria/util/clock.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/json_parse.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_A_BACKUP = i18n::french("Ce fichier n'est pas une sauvegarde Elvoria.");
constexpr const char* ALTERED = i18n::french("Sauvegarde incomplète ou modifiée : import annulé.");
constexpr const char* TOO_LARGE = i18n::french("Sauvegarde trop volumineuse.");
constexpr const char* NOT_PLAYS = i18n::french("Ce fichier n'est pas un export d'écoutes Elvoria.");
// Far above any real file of these kinds; a bigger one is read as tampering.
constexpr std::uint64_t MANIFEST_LIMIT = 1 << 20;
constexpr std::uint64_t CONFIG_LIMIT = 16 << 20;
constexpr std::uint64_t PLAYS_LIMIT = 1ULL << 30;
// The array's size counts the terminating NUL, which is part of the signature on disk, so sizeof
// is the number of bytes to compare.
constexpr char SQLITE_HEADER[] = "SQLite format 3";  // with its NUL: 16 bytes

// Translation happens here, at the throw; the constants above hold the French source text.
[[noreturn]] void refuse(const char* message) {
    throw BackupError(tr(message));
}

[[noreturn]] void fail_io(const fs::path& path) {
    throw std::runtime_error(util::display_path(path) + " : " + std::strerror(errno));
}

// Makes a rename inside the folder survive a power cut. It is a best effort: a folder that cannot
// be opened or synced is not reported.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// What the process creates files with, read without changing it (umask() would, for
// every thread, for a moment).
mode_t file_creation_mask() {
    // The line reads like "Umask:" followed by a tab and "0022". Six characters skip the label,
    // strtoul skips the blank, and base 8 matches the notation.
    if (auto status = util::read_file("/proc/self/status")) {
        auto at = status->find("Umask:");
        if (at != std::string::npos)
            return static_cast<mode_t>(std::strtoul(status->c_str() + at + 6, nullptr, 8)) & 0777;
    }
    // The customary mask, used when /proc is not mounted or the line is missing.
    return 022;
}

// An export's part file, locked for as long as it is written: a clean-up by another
// run removes only the part files no one holds.
struct PartFile {
    fs::path path;
    int fd = -1;
    PartFile() = default;
    // A copy would close the same descriptor a second time, and the first close would already give
    // up the lock.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    // Closing releases the lock but leaves the file in place; removing or renaming it is the
    // caller's task and has to happen before this.
    ~PartFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Device and inode together identify a file. lstat() keeps a symbolic link put under the name from
// passing for its target.
bool same_inode(int fd, const fs::path& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Creates the file beside dest, so that the final rename stays within one file system. mkostemp()
// makes it private (0600), hence the fchmod to what an ordinary new file would get: with a mask of
// 022, 0666 becomes 0644.
void open_part(const fs::path& dest, PartFile& part) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // mkostemp() replaces the six X in place, so name holds the real file name afterwards and
        // has to be a writable buffer built anew on each attempt.
        std::string name = dest.string() + PART_INFIX + "XXXXXX";
        int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) fail_io(name);
        // Where locks are not supported there is no clean-up either: it too needs one.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        // A clean-up may have taken the name between its creation and the lock.
        if (!same_inode(fd, name)) {
            ::close(fd);
            continue;
        }
        ::fchmod(fd, 0666 & ~file_creation_mask());
        part.path = name;
        part.fd = fd;
        return;
    }
    // No system call failed on this path, so errno is set by hand for the message fail_io()
    // builds.
    errno = EEXIST;
    fail_io(dest.string() + PART_INFIX + "XXXXXX");
}

// libzip writes the archive through this, straight into the locked part file.
zip_int64_t write_part(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    // The state is the descriptor and the error that libzip asks for later through
    // ZIP_SOURCE_ERROR. Both have to outlive the archive handle, which still calls this function
    // when it is discarded.
    auto& [fd, error] = *static_cast<std::pair<int, zip_error_t>*>(state);
    // Takes errno as it stands, so it has to be called straight after the system call that failed.
    auto failed = [&error = error](int code) {
        zip_error_set(&error, code, errno);
        return zip_int64_t{-1};
    };
    switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_STAT:
            // A new archive: nothing to read from it first.
            zip_error_set(&error, ZIP_ER_READ, ENOENT);
            return -1;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error, data, len);
        case ZIP_SOURCE_BEGIN_WRITE:
            // Starts from an empty file at offset 0, so a repeated attempt to write leaves nothing
            // behind from the one before.
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
                return failed(ZIP_ER_WRITE);
            return 0;
        case ZIP_SOURCE_WRITE: {
            const char* p = static_cast<const char*>(data);
            zip_uint64_t left = len;
            while (left > 0) {
                // write() may take fewer bytes than asked, so the loop goes on from where it
                // stopped. A result of 0 is reported as a full disk, as retrying it could loop for
                // ever.
                ssize_t n = ::write(fd, p, static_cast<std::size_t>(left));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (n == 0) errno = ENOSPC;
                    return failed(ZIP_ER_WRITE);
                }
                p += n;
                left -= static_cast<zip_uint64_t>(n);
            }
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &error);
            if (!args) return -1;
            // libzip goes back to fill in an entry's header once its sizes are known, so the
            // target has to be seekable.
            if (::lseek(fd, static_cast<off_t>(args->offset), args->whence) < 0)
                return failed(ZIP_ER_SEEK);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            off_t at = ::lseek(fd, 0, SEEK_CUR);
            return at < 0 ? failed(ZIP_ER_TELL) : static_cast<zip_int64_t>(at);
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            // On disk before it takes the archive's name.
            return ::fsync(fd) == 0 ? 0 : failed(ZIP_ER_WRITE);
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_FREE:
            return 0;  // the part file is the caller's to remove
        default:
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Staging holds a lock on the data folder itself, so that neither a start nor another
// staging removes the folder being built under it. -1 when the folder cannot be locked
// (a file system without locks): staging then goes on as before.
int lock_data_folder(const fs::path& data, bool wait) {
    int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int got;
    // With wait the call blocks until the holder lets go; without it, a held lock fails at once.
    // An interrupted call is simply repeated.
    while ((got = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (got != 0) {
        // close() may overwrite errno, so the reason for the failed lock is put back after it.
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Holds the lock for a scope. A descriptor of -1 is allowed and means that no lock was obtained.
struct FolderLock {
    int fd;
    ~FolderLock() {
        if (fd >= 0) ::close(fd);
    }
};

struct ZipCloser {
    // Discards rather than closes: a handle dropped on an error path must not write its archive. A
    // successful export calls zip_close() itself.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Streams one entry to `sink`, never past its declared size: a central directory that
// understates an entry must not let it inflate further.
template <typename Sink>
bool stream_entry(zip_t* z, zip_uint64_t index, std::uint64_t declared, Sink&& sink) {
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, index, 0));
    if (!f) return false;
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        zip_int64_t n = zip_fread(f.get(), buffer.data(), buffer.size());
        // A negative count also covers a checksum mismatch, which libzip reports when the end of
        // the entry is reached.
        if (n < 0) return false;
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Checked before the sink sees the chunk. With 100 bytes declared and chunks of 60 and 60,
        // the total of 120 stops the second one, so the sink gets no more than was declared.
        if (total > declared) return false;
        sink(buffer.data(), static_cast<std::size_t>(n));
    }
    // An entry that ends early fails as well. The sink has its bytes by then, so callers must drop
    // what they collected when this returns false.
    return total == declared;
}

std::optional<std::string> read_entry(zip_t* z, zip_uint64_t index, std::uint64_t declared,
                                      std::uint64_t limit) {
    // The limit comes before reserve(), so that a huge declared size is refused without allocating
    // it.
    if (declared > limit) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(declared));
    if (!stream_entry(z, index, declared, [&](const char* p, std::size_t n) { out.append(p, n); }))
        return std::nullopt;
    return out;
}

// The index addresses the entry in libzip calls. The size is the one the archive declares, which
// holds true only once stream_entry() has confirmed it.
struct Entry {
    std::string name;
    zip_uint64_t index;
    std::uint64_t size;
};

bool is_symlink_entry(zip_t* z, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Attributes that cannot be read count as a link, so that the caller refuses the entry.
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return true;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    // Unix archivers keep the file mode in the upper 16 bits. Anything but a regular file is
    // turned away, folders and devices included; a mode without a type, as some tools write, is
    // let through.
    const auto mode = (attributes >> 16) & S_IFMT;
    return mode != 0 && mode != S_IFREG;
}

// Moves a file, creating nothing else; missing sources are skipped.
void move_if_present(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // symlink_status() looks at the link itself, so a link whose target is gone is still moved.
    // The rename below throws when it fails.
    if (!fs::exists(fs::symlink_status(from, ec))) return;
    fs::rename(from, to);
}

constexpr const char* DB_COMPANIONS[] = {"-journal", "-wal", "-shm"};

// Whether another process (a closing instance) still holds a lock on the database:
// renaming an open file succeeds here, so SQLite's own lock bytes are the only sign.
// Asked without opening the database, which would replay or drop its journal.
bool database_busy(const fs::path& db) {
    // To be called only while this process does not have the database open itself: F_GETLK does
    // not report the caller's own locks, and closing this descriptor would drop them.
    int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    // Asking for a write lock makes readers show up as well as writers, since it conflicts with
    // both kinds of lock.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000000;  // SQLite's pending, reserved and shared bytes
    // One pending byte, one reserved byte and 510 shared bytes, which follow each other in the
    // file.
    probe.l_len = 512;
    bool busy = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return busy;
}

// Moves library.db and its journal files into `keep`; false when still in use.
bool move_database(const fs::path& data, const fs::path& keep) {
    const fs::path db = data / "library.db";
    std::error_code ec;
    // A data folder without a library has nothing to set aside, which counts as success.
    if (!fs::exists(fs::symlink_status(db, ec))) return true;
    if (database_busy(db)) return false;
    // The database goes first. If this rename fails, its journal files have not been touched, and
    // the caller can try again.
    fs::rename(db, keep / "library.db", ec);
    if (ec) return false;
    // A journal left beside the restored file would be replayed into it.
    for (const char* suffix : DB_COMPANIONS)
        move_if_present(data / ("library.db" + std::string(suffix)),
                        keep / ("library.db" + std::string(suffix)));
    return true;
}

// Reads counts leniently: fractions are cut towards zero (3.9 gives 3), booleans become 1 or 0,
// and strings of digits with an optional sign are accepted after trimming. Anything else gives
// nothing.
std::optional<std::int64_t> whole_number(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Converting a double beyond the range of int64 is undefined. The bound lies just under
        // 2^63, about 9.223e18, so the values let through fit.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        std::string s = util::trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        if (i == s.size() || s.size() > 19 + i) return std::nullopt;
        // stoll would stop quietly at the first other character and read "12abc" as 12, hence the
        // check of each digit.
        for (std::size_t k = i; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

std::optional<double> real_number(const Json& v) {
    if (v.is_number()) {
        double d = v.get<double>();
        return std::isfinite(d) ? std::optional(d) : std::nullopt;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) return util::parse_double(util::trim(v.get<std::string>()));
    return std::nullopt;
}

// Counts the bytes that start a UTF-8 character and skips continuation bytes (10xxxxxx): "é" is
// the two bytes C3 A9 and counts once.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

bool is_cover_name(std::string_view name) {
    constexpr std::string_view prefix = "covers/";
    if (name.substr(0, prefix.size()) != prefix) return false;
    name.remove_prefix(prefix.size());
    // The shortest valid rest is 40 hexadecimal digits plus ".img". The check also keeps the loop
    // and substr(40) below within the name.
    if (name.size() < 44) return false;
    for (std::size_t i = 0; i < 40; ++i) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    std::string_view rest = name.substr(40);
    return rest == ".img" || rest == ".demo.img";
}

// The complete list of what an archive may hold. Since names are matched whole, no other folder,
// parent reference or absolute path gets through to stage_import(), which uses them as paths.
bool is_valid_entry_name(std::string_view name) {
    return name == "library.db" || name == "config.json" || name == "manifest.json" ||
           is_cover_name(name);
}

void remove_stale_parts(const fs::path& dest) {
    // A bare file name has an empty parent, which cannot be listed; it means the current folder.
    const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    const std::string prefix = dest.filename().string() + PART_INFIX;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Exactly six characters have to follow the prefix, as many as mkostemp() fills in, so
        // files with longer or shorter endings are left alone.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const fs::path path = it->path();
        // O_NOFOLLOW refuses symbolic links, and O_NONBLOCK keeps a named pipe with a matching
        // name from blocking the open.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        // Only files no running export holds; the lock is taken before the name is checked
        // again, so a file made since under the same name is never the one removed.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            same_inode(fd, path))
            ::unlink(path.c_str());
        ::close(fd);
    }
}

Json export_backup(const fs::path& data, sql::Db& db, std::recursive_mutex& lock,
                   const fs::path& dest) {
    // What killed runs left goes first, whatever becomes of this one.
    remove_stale_parts(dest);
    const fs::path copy = data / EXPORT_DB;
    // Removes the database copy on every way out, exceptions included. It is declared before the
    // archive handle and so runs after it, when nothing reads the copy any more. The error codes
    // keep the destructor from throwing.
    struct RemoveCopy {
        fs::path path;
        ~RemoveCopy() {
            std::error_code ec;
            fs::remove(path, ec);
            fs::remove(fs::path(path.string() + "-journal"), ec);
        }
    } remove_copy{copy};
    {
        // The library is locked only while the copy is made; compressing it afterwards does not
        // hold up other users of the database.
        std::lock_guard guard(lock);
        std::error_code ec;
        fs::remove(copy, ec);
        sql::backup(db, copy);
    }

    std::vector<fs::path> covers;
    std::error_code ec;
    for (fs::directory_iterator it(data / "covers", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0)
            covers.push_back(it->path());
    }
    // Directory order is arbitrary; sorting gives the same set of covers the same order in each
    // archive.
    std::sort(covers.begin(), covers.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });

    const std::string manifest = Json{
        {"format", FORMAT},
        {"version", 1},
        {"app_version", core::VERSION},
        {"created", util::unix_now()},
        {"covers", covers.size()}}.dump(2);
    // The settings go as they are; a data folder without any still restores.
    const std::string config = util::read_file(data / "config.json").value_or("{}");

    // The order of these declarations matters, as destruction runs backwards: the archive handle
    // goes first while its writer state still exists, then the part file is unlinked, and only
    // then does closing it release the lock.
    PartFile part;
    open_part(dest, part);
    struct RemovePart {
        PartFile& part;
        bool done = false;
        ~RemovePart() {
            if (!done) ::unlink(part.path.c_str());
        }
    } remove_part{part};
    std::pair<int, zip_error_t> writer{part.fd, {}};
    zip_error_init(&writer.second);
    struct ErrorFini {
        zip_error_t& e;
        ~ErrorFini() { zip_error_fini(&e); }
    } writer_fini{writer.second};
    zip_error_t open_error;
    zip_error_init(&open_error);
    zip_source_t* target = zip_source_function_create(write_part, &writer, &open_error);
    Zip z(target ? zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &open_error) : nullptr);
    if (!z) {
        // zip_open_from_source() takes over the source only when it succeeds, so after a failure
        // it is still ours to free.
        if (target) zip_source_free(target);
        std::string message = zip_error_strerror(&open_error);
        zip_error_fini(&open_error);
        throw std::runtime_error(util::display_path(part.path) + " : " + message);
    }
    zip_error_fini(&open_error);
    auto fail = [&](const std::string& what) {
        throw std::runtime_error(what + " : " + zip_strerror(z.get()));
    };
    // Failing to add an entry leaves its source with the caller, whereas a successful add hands it
    // to the archive.
    auto add = [&](const std::string& name, zip_source_t* source, bool store) {
        if (!source) fail(name);
        zip_int64_t index = zip_file_add(z.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail(name);
        }
        if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(index),
                                     store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0)
            fail(name);
    };
    // Only zip_close() reads the sources. The buffers are not copied, so manifest and config must
    // stay alive and unchanged until then, and so must the files named below.
    add("manifest.json", zip_source_buffer(z.get(), manifest.data(), manifest.size(), 0), false);
    add("config.json", zip_source_buffer(z.get(), config.data(), config.size(), 0), false);
    add("library.db", zip_source_file(z.get(), copy.c_str(), 0, -1), false);
    for (const auto& cover : covers)
        add("covers/" + cover.filename().string(), zip_source_file(z.get(), cover.c_str(), 0, -1),
            true);
    // After a failed close the handle is still valid, which lets fail() read its error and the
    // smart pointer discard it. A successful close has freed it, hence the release() that follows.
    if (zip_close(z.get()) != 0) fail(util::display_path(dest));
    z.release();  // closed
    // Still locked while it takes its name, so no clean-up can take it first.
    fs::rename(part.path, dest);
    // Set only once the rename has succeeded; if that throws, the part file is still removed.
    remove_part.done = true;
    return Json{{"path", util::display_path(dest)},
                {"covers", covers.size()},
                {"size", fs::file_size(dest)}};
}

// Text that is not a JSON object and a missing or foreign format get the same answer, namely that
// this is not a backup.
Json check_manifest(std::string_view text) {
    auto parsed = util::parse_outside_json(text);
    if (!parsed || !parsed->is_object()) refuse(NOT_A_BACKUP);
    Json manifest = std::move(*parsed);
    auto format = manifest.find("format");
    if (format == manifest.end() || !format->is_string() || *format != FORMAT) refuse(NOT_A_BACKUP);
    return manifest;
}

// The checks run from cheap to costly. Until the manifest is recognised, failures say that the
// file is not a backup; after that, irregular contents mean an altered one. Nothing is unpacked to
// disk before the names, sizes, settings and database header have passed.
Json stage_import(const fs::path& archive, const fs::path& data) {
    // Even when this archive is refused.
    remove_abandoned_staging(data);
    int error = 0;
    Zip z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
    if (!z) refuse(NOT_A_BACKUP);

    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    if (count < 0) refuse(NOT_A_BACKUP);
    std::vector<Entry> entries;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        // Raw names are the bytes stored in the archive, without libzip's guess at their encoding,
        // so the check below sees exactly what was written.
        const char* name = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
        zip_stat_t st;
        zip_stat_init(&st);
        // An entry without a declared size is refused, because the limits below and stream_entry()
        // depend on it.
        if (!name || zip_stat_index(z.get(), index, ZIP_FL_ENC_RAW, &st) != 0 ||
            !(st.valid & ZIP_STAT_SIZE))
            refuse(NOT_A_BACKUP);
        entries.push_back(Entry{name, index, st.size});
    }
    auto find = [&](std::string_view name) -> const Entry* {
        for (const auto& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    };

    const Entry* manifest_entry = find("manifest.json");
    if (!manifest_entry) refuse(NOT_A_BACKUP);
    auto manifest_text =
        read_entry(z.get(), manifest_entry->index, manifest_entry->size, MANIFEST_LIMIT);
    if (!manifest_text) refuse(NOT_A_BACKUP);
    Json manifest = check_manifest(*manifest_text);

    std::set<std::string> seen;
    // Duplicates are refused because find() returns the first entry of a name, while unpacking
    // would leave the last one on disk: the one checked would not be the one restored.
    for (const auto& e : entries)
        if (!is_valid_entry_name(e.name) || !seen.insert(e.name).second ||
            is_symlink_entry(z.get(), e.index))
            refuse(ALTERED);
    const Entry* config_entry = find("config.json");
    const Entry* db_entry = find("library.db");
    if (!config_entry || !db_entry) refuse(ALTERED);

    // Declared sizes only: nothing has been inflated beyond the manifest yet.
    std::uint64_t total = 0;
    for (const auto& e : entries) {
        // Written as a subtraction so that the sum cannot overflow. The total never exceeds
        // MAX_TOTAL here; with a limit of 10 and 7 used, an entry of 4 is refused because 4 > 3.
        if (e.size > MAX_TOTAL - total) refuse(TOO_LARGE);
        total += e.size;
    }

    auto config_text = read_entry(z.get(), config_entry->index, config_entry->size, CONFIG_LIMIT);
    if (!config_text) refuse(ALTERED);
    auto parsed_config = util::parse_outside_json(*config_text);
    if (!parsed_config || !parsed_config->is_object()) refuse(ALTERED);
    const Json& config = *parsed_config;

    if (db_entry->size < sizeof SQLITE_HEADER) refuse(ALTERED);
    {
        std::string head;
        std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z.get(), db_entry->index, 0));
        if (!f) refuse(ALTERED);
        head.resize(sizeof SQLITE_HEADER);
        zip_int64_t n = zip_fread(f.get(), head.data(), head.size());
        if (n != static_cast<zip_int64_t>(head.size()) ||
            std::memcmp(head.data(), SQLITE_HEADER, sizeof SQLITE_HEADER) != 0)
            refuse(ALTERED);
    }

    // Staged beside its final name and renamed in one step, so that a failure (a full
    // disk, a damaged entry) never leaves a half-written restore for the next start.
    const fs::path pending = data / PENDING;
    const fs::path building = data / (std::string(PENDING) + ".part");
    // Another staging finishes first; what a killed one left is then removed below.
    FolderLock staging{lock_data_folder(data, true)};
    std::error_code ec;
    // A newly staged import replaces an earlier one. An archive refused above this point leaves
    // the earlier one in place; a failure below does not.
    fs::remove_all(pending, ec);
    fs::remove_all(building, ec);
    try {
        fs::create_directories(building / "covers");
        for (const auto& e : entries) {
            // The manifest has served its purpose; the restore does not use it.
            if (e.name == "manifest.json") continue;
            const fs::path target = building / e.name;
            int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) fail_io(target);
            // The sink cannot stop the stream, so a failed write is noted here and the remaining
            // chunks are read but not written.
            int write_error = 0;
            bool ok = stream_entry(z.get(), e.index, e.size, [&](const char* p, std::size_t n) {
                while (n > 0 && write_error == 0) {
                    ssize_t w = ::write(fd, p, n);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        write_error = w < 0 ? errno : ENOSPC;
                        break;
                    }
                    p += w;
                    n -= static_cast<std::size_t>(w);
                }
            });
            // On disk before it counts as staged: a restore torn by a power cut would
            // replace a sound library at the next start.
            if (write_error == 0 && ::fsync(fd) != 0) write_error = errno;
            ::close(fd);
            // Looked at before ok, so that a full disk is reported as such and not as an altered
            // backup.
            if (write_error != 0) {
                errno = write_error;
                fail_io(target);
            }
            if (!ok) refuse(ALTERED);
        }
        // The header alone does not show a cut or damaged copy.
        sqlite3* handle = nullptr;
        const fs::path staged_db = building / "library.db";
        // SQLite may hand out a handle even when opening fails, so it is closed in either case;
        // closing a null one does nothing. The statement has to be finalised first, or the close
        // would be refused.
        bool sound =
            sqlite3_open_v2(staged_db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
        if (sound) {
            sqlite3_stmt* stmt = nullptr;
            sound =
                sqlite3_prepare_v2(handle, "PRAGMA quick_check", -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW &&
                std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok") == 0;
            sqlite3_finalize(stmt);
        }
        sqlite3_close(handle);
        if (!sound) refuse(ALTERED);
        // From here on the import counts as staged: apply_pending_import() looks only for this
        // folder name.
        fs::rename(building, pending);
        sync_folder(data);
    } catch (...) {
        fs::remove_all(building, ec);
        throw;
    }

    // The summary tolerates gaps: no folder list gives an empty array, no cover count gives 0 and
    // no date gives null. The cover count is the manifest's own figure, not a count of the
    // entries.
    Json folders = Json::array();
    auto f = config.find("music_folders");
    if (f != config.end() && f->is_array()) folders = *f;
    Json covers = 0;
    auto c = manifest.find("covers");
    if (c != manifest.end() && !c->is_null()) covers = *c;
    Json created = nullptr;
    auto t = manifest.find("created");
    if (t != manifest.end()) created = *t;
    return Json{{"folders", folders}, {"covers", covers}, {"created", created}};
}

void remove_abandoned_staging(const fs::path& data) {
    // flock() belongs to the open descriptor, so a staging in another thread holds this off as
    // well. For the same reason stage_import() calls this before taking its own lock, not after.
    FolderLock staging{lock_data_folder(data, false)};
    if (staging.fd < 0) return;  // being staged now, or no telling
    std::error_code ec;
    fs::remove_all(data / (std::string(PENDING) + ".part"), ec);
}

void cancel_pending_import(const fs::path& data) {
    std::error_code ec;
    fs::remove_all(data / PENDING, ec);
}

// Returns false when nothing is staged and when the database stayed in use until the deadline. In
// the second case the pending folder is kept, so a later call can try again.
bool apply_pending_import(const fs::path& data, double wait_seconds) {
    const fs::path pending = data / PENDING;
    std::error_code ec;
    // Staging renames its folder only when complete, so finding the database here means that the
    // whole import is there.
    if (!fs::is_regular_file(pending / "library.db", ec)) return false;

    const fs::path keep = data / util::local_time_text("avant-import-%Y%m%d-%H%M%S");
    // The name is exact to the second, so the folder may already exist. Only one made by this call
    // is removed on giving up.
    const bool keep_existed = fs::exists(keep, ec);
    fs::create_directories(keep);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(std::max(0.0, wait_seconds));
    // At least one attempt is made, even with no time to wait, and further ones follow every half
    // second.
    while (!move_database(data, keep)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!keep_existed) fs::remove_all(keep, ec);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The old database and its journal files are out of the way by now, so the restored one starts
    // without a foreign journal.
    fs::rename(pending / "library.db", data / "library.db");
    if (fs::is_regular_file(pending / "config.json", ec)) {
        move_if_present(data / "config.json", keep / "config.json");
        fs::rename(pending / "config.json", data / "config.json");
    }
    fs::create_directories(data / "covers");
    for (fs::directory_iterator it(pending / "covers", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Covers are merged: one with the same name is replaced without being set aside, and
        // covers the backup does not contain stay.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".img") == 0)
            fs::rename(it->path(), data / "covers" / it->path().filename());
    }
    fs::remove_all(pending, ec);
    return true;
}

// Missing fields get defaults, so each row given yields one entry, and the returned count equals
// the number of rows.
std::int64_t export_plays(const Json& rows, const fs::path& dest) {
    Json plays = Json::array();
    for (const auto& r : rows)
        plays.push_back(
            Json{{"path", r.value("path", "")},
                 {"subsong", r.value("subsong", 0)},
                 {"count", r.value("count", 0)},
                 {"last_played", r.contains("last_played") ? r["last_played"] : Json()}});
    const Json out{{"format", PLAYS_FORMAT},
                   {"version", 1},
                   {"app_version", core::VERSION},
                   {"created", util::unix_now()},
                   {"plays", plays}};
    // Paths that are not UTF-8 are kept with replacement characters rather than failing.
    util::write_file_atomic(dest, out.dump(1, ' ', false, Json::error_handler_t::replace));
    return static_cast<std::int64_t>(plays.size());
}

std::vector<Library::PlayRow> parse_plays(std::string_view text) {
    auto parsed = util::parse_outside_json(text);
    if (!parsed || !parsed->is_object()) refuse(NOT_PLAYS);
    Json doc = std::move(*parsed);
    auto format = doc.find("format");
    auto plays = doc.find("plays");
    // Faults in the document as a whole refuse the file, whereas a faulty row below is only
    // skipped, so one bad entry does not cost the rest.
    if (format == doc.end() || *format != PLAYS_FORMAT || plays == doc.end() || !plays->is_array())
        refuse(NOT_PLAYS);
    std::vector<Library::PlayRow> out;
    for (const auto& e : *plays) {
        if (!e.is_object()) continue;
        auto path = e.find("path");
        auto count = e.find("count");
        if (path == e.end() || count == e.end() || !path->is_string()) continue;
        Library::PlayRow row;
        row.path = path->get<std::string>();
        auto n = whole_number(*count);
        if (!n) continue;
        row.count = *n;
        auto sub = e.find("subsong");
        // A subsong that is absent, null or an empty string keeps the default of PlayRow; one that
        // is present but unreadable drops the row.
        if (sub != e.end() && !sub->is_null() &&
            !(sub->is_string() && sub->get<std::string>().empty())) {
            auto s = whole_number(*sub);
            if (!s) continue;
            row.subsong = *s;
        }
        // Without a time the row counts as played at 0; a time that cannot be read drops it.
        row.last_played = 0.0;
        auto last = e.find("last_played");
        if (last != e.end() && !last->is_null()) {
            auto t = real_number(*last);
            if (!t) continue;
            row.last_played = *t;
        }
        // A NUL would cut the path short wherever it is used as a file name.
        if (row.path.empty() || code_points(row.path) >= MAX_PLAY_PATH ||
            row.path.find('\0') != std::string::npos || row.count <= 0)
            continue;
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<Library::PlayRow> read_plays(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // The size is checked before reading, so that an oversized file is never loaded into memory.
    // Exactly 1 GiB still passes.
    if (ec || size > PLAYS_LIMIT) refuse(NOT_PLAYS);
    auto text = util::read_file(path);
    if (!text) refuse(NOT_PLAYS);
    return parse_plays(*text);
}

}  // namespace elvoria::library
