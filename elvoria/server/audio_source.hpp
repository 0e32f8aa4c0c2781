#pragma once
// What stands behind a media URL: something with a size (or none), a content type,
// and a way to write its bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "elvoria/server/validators.hpp"
#include "elvoria/util/json.hpp"

struct sf_private_tag;
struct stat;

namespace elvoria::server {

inline constexpr std::size_t CHUNK = 65536;
inline constexpr std::size_t PCM_BLOCK_FRAMES = 16384;

// A conversion or decode that cannot be done; its text is already translated.
class RenderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Where a source writes its bytes. write_file lets a plain file go out without being
// copied through user space; a sink that cannot do that says so with nothing.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(std::string_view data) = 0;
    virtual std::optional<std::uint64_t> write_file(int, std::uint64_t, std::uint64_t) {
        return std::nullopt;
    }
};

class AudioSource {
  public:
    virtual ~AudioSource() = default;
    virtual std::optional<std::uint64_t> size() const = 0;
    virtual std::string content_type() const = 0;
    // A sized source writes `length` bytes from `start`; an unsized one ignores both
    // and writes its whole stream.
    virtual void copy(Sink& sink, std::uint64_t start, std::uint64_t length) = 0;
    // What a client may revalidate or resume with; nothing when the bytes have no
    // lasting identity (a conversion still being written).
    virtual std::optional<Validators> validators() const { return std::nullopt; }
};

// ".mp3" → "audio/mpeg"; anything unknown is "application/octet-stream".
// Audio file extension (with its dot, lower case) to MIME type.
extern const std::map<std::string, std::string> MIME_TYPES;
// The type of an extension in any case; unknown ones are sent as plain bytes.
std::string audio_mime_type(std::string_view extension);

// A regular file held open, with what fstat() said of it at the opening: enough to
// tell later whether the name still leads to the same unchanged file. Throws
// std::filesystem::filesystem_error when the file is missing, unreadable or no
// regular file.
struct OpenFile {
    explicit OpenFile(const std::filesystem::path& path);
    // Takes `fd` (an open of `path`, or -1 with errno set) as its own.
    OpenFile(const std::filesystem::path& path, int fd);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // True when `st` (a stat() of the name) describes this file as it was opened.
    bool same_as(const struct stat& st) const;

    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
};

// A file on disk, opened and sized when it is made (or given open). Throws
// std::filesystem::filesystem_error when the file is missing or unreadable.
class FileSource final : public AudioSource {
  public:
    explicit FileSource(std::filesystem::path path);
    FileSource(std::filesystem::path path, std::shared_ptr<const OpenFile> file);
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::optional<std::uint64_t> size() const override { return file_->size; }
    std::string content_type() const override;
    void copy(Sink& sink, std::uint64_t start, std::uint64_t length) override;
    std::optional<Validators> validators() const override { return file_validators(*file_); }
    const std::filesystem::path& path() const { return path_; }
    const std::shared_ptr<const OpenFile>& file() const { return file_; }

  private:
    std::filesystem::path path_;
    std::shared_ptr<const OpenFile> file_;
};

// 16-bit WAV decoded from `seconds` on. Throws std::runtime_error with the
// decoder's message when the file cannot be opened.
class PcmFrom final : public AudioSource {
  public:
    PcmFrom(const std::filesystem::path& path, double seconds);
    // Decodes from `fd`, which it takes as its own (-1 with errno set fails the same way).
    PcmFrom(int fd, double seconds);
    ~PcmFrom() override;
    PcmFrom(const PcmFrom&) = delete;
    PcmFrom& operator=(const PcmFrom&) = delete;

    std::optional<std::uint64_t> size() const override { return 44 + data_bytes(); }
    std::string content_type() const override { return "audio/wav"; }
    std::string header() const;
    // Always writes the whole body; `start` and `length` play no part.
    void copy(Sink& sink, std::uint64_t start = 0, std::uint64_t length = 0) override;
    void close();

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    std::int64_t frames() const { return frames_; }

  private:
    std::uint64_t data_bytes() const {
        return static_cast<std::uint64_t>(frames_) * static_cast<std::uint64_t>(channels_) * 2;
    }
    sf_private_tag* file_ = nullptr;
    int fd_ = -1;
    int rate_ = 0;
    int channels_ = 0;
    std::int64_t frames_ = 0;
};

// The 44-byte header of 16-bit PCM WAV with `data_bytes` of samples.
std::string wav_header(int channels, int rate, std::uint64_t data_bytes);

// Inclusive byte range from a Range header: nothing for the whole body, which is also
// the answer to a header we do not take up (another unit, a malformed or reversed
// range, several ranges). Unsatisfiable only when every range asked lies beyond the end.
struct ByteRange {
    std::uint64_t start;
    std::uint64_t end;
    bool operator==(const ByteRange&) const = default;
};
class Unsatisfiable : public std::runtime_error {
  public:
    Unsatisfiable() : std::runtime_error("unsatisfiable range") {}
};
std::optional<ByteRange> parse_range(std::optional<std::string_view> header, std::uint64_t size);

// The extension track URLs carry: ".mp3" for retro kinds, the file's own otherwise.
std::string served_extension(const Json& track);
std::string served_extension(std::string_view kind, std::string_view path);

}  // namespace elvoria::server
