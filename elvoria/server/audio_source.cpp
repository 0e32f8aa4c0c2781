#include "elvoria/server/audio_source.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "elvoria/util/text.hpp"

namespace elvoria::server {
namespace fs = std::filesystem;

namespace {

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failed system call and this one.
[[noreturn]] void throw_fs(const fs::path& path, const char* what) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

void put_u16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Keeps only the low 32 bits, least significant byte first; callers with larger sizes must cap
// them beforehand.
void put_u32(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Digits to a number, saturating: a range end beyond any file is still a valid end.
std::uint64_t saturating(std::string_view digits) {
    std::uint64_t v = 0;
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently: v * 10 + d fits
        // exactly when v is at most (max - d) / 10.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return std::numeric_limits<std::uint64_t>::max();
        v = v * 10 + d;
    }
    return v;
}

// Frames that really decode, read through to the end.
std::int64_t count_frames(SNDFILE* file, int channels) {
    // One short per channel for each frame, because libsndfile counts in frames here, not samples.
    // The file is left at its end, so the caller has to seek back.
    std::vector<short> block(PCM_BLOCK_FRAMES * static_cast<std::size_t>(channels));
    std::int64_t frames = 0;
    for (;;) {
        sf_count_t got =
            sf_readf_short(file, block.data(), static_cast<sf_count_t>(PCM_BLOCK_FRAMES));
        if (got <= 0) return frames;
        frames += got;
    }
}

}  // namespace

// Keys are lower case with the leading dot, the form in which audio_mime_type() looks them up.
const std::map<std::string, std::string> MIME_TYPES = {
    {".mp3", "audio/mpeg"}, {".flac", "audio/flac"}, {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},  {".ogg", "audio/ogg"},   {".wav", "audio/wav"}};

std::string audio_mime_type(std::string_view extension) {
    auto it = MIME_TYPES.find(util::lower_ascii(extension));
    return it == MIME_TYPES.end() ? "application/octet-stream" : it->second;
}

namespace {

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

OpenFile::OpenFile(const fs::path& path)
    // Opened now, so that a file we may not read is a 404 before any header goes out.
    : OpenFile(path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}

OpenFile::OpenFile(const fs::path& path, int opened) {
    fd = opened;
    if (fd < 0) throw_fs(path, "open");
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        int err = stated ? EISDIR : errno;
        ::close(fd);
        errno = err;
        throw_fs(path, "stat");
    }
    size = static_cast<std::uint64_t>(st.st_size);
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    mtime_ns = nanoseconds(st.st_mtim);
    ctime_ns = nanoseconds(st.st_ctim);
}

OpenFile::~OpenFile() {
    if (fd >= 0) ::close(fd);
}

// The ctime also moves on a chmod or a new hard link, so a file with unchanged content can compare
// as different.
bool OpenFile::same_as(const struct stat& st) const {
    // A write, a truncation or a rename over the name changes one of these.
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == device &&
           static_cast<std::uint64_t>(st.st_ino) == inode &&
           static_cast<std::uint64_t>(st.st_size) == size && nanoseconds(st.st_mtim) == mtime_ns &&
           nanoseconds(st.st_ctim) == ctime_ns;
}

// The file is opened from path_, not from the moved-out parameter, so path_ must be initialised
// first.
FileSource::FileSource(fs::path path)
    : path_(std::move(path)), file_(std::make_shared<OpenFile>(path_)) {}

FileSource::FileSource(fs::path path, std::shared_ptr<const OpenFile> file)
    : path_(std::move(path)), file_(std::move(file)) {}

std::string FileSource::content_type() const {
    return audio_mime_type(path_.extension().string());
}

// Both routes pass explicit offsets and pread leaves the descriptor's position alone, so sources
// sharing one OpenFile do not disturb each other here. If the file ends early, copy() returns
// normally with fewer than length bytes sent.
void FileSource::copy(Sink& sink, std::uint64_t start, std::uint64_t length) {
    const int fd = file_->fd;
    std::uint64_t done = 0;
    std::vector<char> block;
    while (done < length) {
        // Without a copy through our memory the kernel may take the rest in one go.
        if (auto sent = sink.write_file(fd, start + done, length - done)) {
            if (*sent == 0) return;  // the file ended early
            done += *sent;
            continue;
        }
        const std::uint64_t want = std::min<std::uint64_t>(length - done, CHUNK);
        // Allocated on the first fallback only, then reused for later chunks.
        if (block.empty()) block.resize(CHUNK);
        ssize_t n = ::pread(fd, block.data(), static_cast<std::size_t>(want),
                            static_cast<off_t>(start + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs(path_, "read");
        }
        if (n == 0) return;
        sink.write(std::string_view(block.data(), static_cast<std::size_t>(n)));
        done += static_cast<std::uint64_t>(n);
    }
}

PcmFrom::PcmFrom(const fs::path& path, double seconds)
    : PcmFrom(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), seconds) {}

PcmFrom::PcmFrom(int fd, double seconds) {
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error(std::strerror(EINVAL));
    }
    SF_INFO info{};
    // The descriptor stays ours, closed once, whatever the decoder makes of it.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) {
        ::close(fd);
        throw std::runtime_error(sf_strerror(nullptr));
    }
    fd_ = fd;
    if (info.channels <= 0 || info.samplerate <= 0) {
        sf_close(file);
        ::close(fd);
        fd_ = -1;
        throw std::runtime_error("format audio invalide");
    }
    // Float sources must saturate, not wrap, when they go past full scale.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    file_ = file;
    rate_ = info.samplerate;
    channels_ = info.channels;
    std::int64_t total = info.frames;
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        // An MP3's length is whatever its Info frame claims. No MPEG audio frame holds
        // more than 24 samples per byte (Layer III at 8 kbit/s and 24 kHz), so a
        // claim beyond that is false and the frames are counted instead.
        const auto bytes = static_cast<std::uint64_t>(st.st_size);
        if (total > 0 &&
            static_cast<std::uint64_t>(total) > static_cast<std::uint64_t>(bytes) * 24) {
            total = count_frames(file, channels_);
            if (sf_seek(file, 0, SEEK_SET) < 0) {
                close();
                throw std::runtime_error(sf_strerror(nullptr));
            }
        }
    }
    double wanted = seconds * static_cast<double>(rate_);
    std::int64_t start = 0;
    if (wanted > 0)
        start = wanted >= 9.0e18 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(wanted);
    start = std::clamp<std::int64_t>(start, 0, std::max<std::int64_t>(total - 1, 0));
    if (start > 0 && sf_seek(file, start, SEEK_SET) < 0) {
        close();
        throw std::runtime_error(sf_strerror(nullptr));
    }
    frames_ = total - start;
}

PcmFrom::~PcmFrom() {
    close();
}

void PcmFrom::close() {
    if (file_) sf_close(file_);
    file_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string PcmFrom::header() const {
    return wav_header(channels_, rate_, data_bytes());
}

// Builds the 44-byte header for 16-bit PCM. Stereo at 44100 Hz gives 4 bytes per frame and 176400
// bytes per second.
std::string wav_header(int channels_, int rate_, std::uint64_t d) {
    // Sizes past 32 bits are written as the largest value, as streamers do: players
    // then read to the end of the stream instead of stopping at a wrapped length.
    constexpr std::uint64_t most = 0xFFFFFFFF;
    std::string h;
    h.reserve(44);
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 on top of the data.
    put_u32(h, std::min(36 + d, most));
    h += "WAVE";
    h += "fmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, static_cast<unsigned>(channels_));
    put_u32(h, static_cast<std::uint64_t>(rate_));
    put_u32(h, static_cast<std::uint64_t>(rate_) * static_cast<std::uint64_t>(channels_) * 2);
    put_u16(h, static_cast<unsigned>(channels_ * 2));
    put_u16(h, 16);
    h += "data";
    put_u32(h, std::min(d, most));
    return h;
}

// Ignores the requested range and sends the whole stream from the position chosen at construction.
// It works once: Closer releases the decoder on every way out, including a throw from the sink.
void PcmFrom::copy(Sink& sink, std::uint64_t, std::uint64_t) {
    struct Closer {
        PcmFrom* self;
        ~Closer() { self->close(); }
    } closer{this};
    sink.write(header());
    std::uint64_t left = data_bytes();
    const std::size_t frame_bytes = static_cast<std::size_t>(channels_) * 2;
    std::vector<short> samples(PCM_BLOCK_FRAMES * static_cast<std::size_t>(channels_));
    while (left > 0 && file_) {
        auto want =
            static_cast<sf_count_t>(std::min<std::uint64_t>(left / frame_bytes, PCM_BLOCK_FRAMES));
        sf_count_t got = sf_readf_short(file_, samples.data(), want);
        if (got <= 0) break;
        std::size_t bytes = static_cast<std::size_t>(got) * frame_bytes;
        // WAV wants little-endian samples; so does every machine we build for.
        static_assert(std::endian::native == std::endian::little);
        sink.write(std::string_view(reinterpret_cast<const char*>(samples.data()), bytes));
        left -= bytes;
    }
    // Decoders may announce more frames than they deliver (MP3): the header promised
    // this many bytes, so the rest is silence.
    const std::string zeros(std::min<std::uint64_t>(left, CHUNK), '\0');
    while (left > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        sink.write(std::string_view(zeros.data(), n));
        left -= n;
    }
}

namespace {

// One range of a Range header's comma-separated list: nothing when it does not parse,
// else whether it can be served from a body of `size` bytes, and what it then covers.
struct OneRange {
    bool satisfiable = false;
    ByteRange range{0, 0};
};

std::optional<OneRange> parse_one_range(std::string_view text, std::uint64_t size) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = text.substr(0, dash), second = text.substr(dash + 1);
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(first) || !digits(second) || (first.empty() && second.empty())) return std::nullopt;
    if (first.empty()) {
        std::uint64_t n = saturating(second);
        if (n == 0 || size == 0) return OneRange{};
        return OneRange{true, ByteRange{size > n ? size - n : 0, size - 1}};
    }
    std::uint64_t s = saturating(first);
    if (!second.empty() && saturating(second) < s) return std::nullopt;
    if (s >= size) return OneRange{};
    std::uint64_t e = second.empty() ? size - 1 : saturating(second);
    return OneRange{true, ByteRange{s, std::min(e, size - 1)}};
}

}  // namespace

std::optional<ByteRange> parse_range(std::optional<std::string_view> header, std::uint64_t size) {
    if (!header || header->empty()) return std::nullopt;
    std::string h = util::trim(*header);
    constexpr std::string_view unit = "bytes=";
    if (h.compare(0, unit.size(), unit) != 0) return std::nullopt;
    std::string_view rest = std::string_view(h).substr(unit.size());
    if (rest.find(',') == std::string_view::npos) {
        auto one = parse_one_range(rest, size);
        if (!one) return std::nullopt;
        if (!one->satisfiable) throw Unsatisfiable();
        return one->range;
    }
    // Several ranges get the whole body, as a multipart answer is something few
    // players read; but a list that is all beyond the end is refused like one range.
    bool any = false;
    while (true) {
        auto comma = rest.find(',');
        auto one = parse_one_range(util::trim(rest.substr(0, comma)), size);
        if (!one) return std::nullopt;
        any = any || one->satisfiable;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (!any) throw Unsatisfiable();
    return std::nullopt;
}

// A missing or non-string kind counts as "audio" and a missing path as empty, so incomplete track
// data yields an empty extension instead of an exception.
std::string served_extension(const Json& track) {
    std::string kind = "audio";
    if (auto it = track.find("kind"); it != track.end() && it->is_string())
        kind = it->get<std::string>();
    std::string path;
    if (auto it = track.find("path"); it != track.end() && it->is_string())
        path = it->get<std::string>();
    return served_extension(kind, path);
}

// The listed kinds yield .mp3 whatever the path says; any other kind keeps the path's own
// extension in lower case.
std::string served_extension(std::string_view kind, std::string_view path) {
    static const char* const retro[] = {"module", "sid", "amiga", "game", "stream", "midi"};
    for (const char* k : retro)
        if (kind == k) return ".mp3";
    return util::lower_ascii(fs::path(path).extension().string());
}

}  // namespace elvoria::server
