/*
 * Turns a music file into JSON tag rows, whose keys mostly match columns of the tracks table, and
 * finds a cover picture for it. Tags go from expand_tags through expand_opened to read_tags_from,
 * which reads audio with TagLib and other kinds through the FormatHooks callbacks, then fills
 * empty fields from the path. with_subsongs finally splits a file that holds several songs into
 * one row each. Covers take a separate way through extract_cover, from embedded pictures to image
 * files in the folder. TagLib reads through a MusicStream, which owns its descriptor and closes
 * it.
 */
#include "elvoria/library/tags.hpp"

#include <aifffile.h>
#include <attachedpictureframe.h>
#include <fileref.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <flacproperties.h>
#include <id3v2tag.h>
#include <mp4coverart.h>
#include <mp4file.h>
#include <mp4properties.h>
#include <mp4tag.h>
#include <mpegfile.h>
#include <tdebuglistener.h>
#include <tfilestream.h>
#include <tpropertymap.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <xiphcomment.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "elvoria/library/regular_file.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/text.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;

// The order is the priority: picture_in takes the first name it can read, so cover.jpg wins over
// cover.png when a folder has both.
const std::vector<std::string> COVER_FILENAMES = {"cover.jpg", "folder.jpg", "front.jpg",
                                                  "cover.png", "folder.png", "album.jpg"};

namespace {

// Damaged files make TagLib chatter on stderr; the scan meets thousands of files.
class QuietListener : public TagLib::DebugListener {
  public:
    void printMessage(const TagLib::String&) override {}
};

// Runs before each parse but sets the listener once, since a local static is initialised a single
// time even when several threads arrive together. The listener is static too because TagLib keeps
// only the pointer.
void silence_taglib() {
    static QuietListener listener;
    static bool once = [] {
        TagLib::setDebugListener(&listener);
        return true;
    }();
    (void)once;
}

// A read-only stream on a descriptor checked to be a regular file, still answering with
// the file's name so that TagLib picks the format by extension as it would by path.
// TagLib seeks and reads in small steps (a score of calls per file); here its position
// is ours to keep and its reads are served from a few cached blocks, so a small file
// costs one read and a large one a handful.
class MusicStream : public TagLib::IOStream {
  public:
    // Takes ownership of fd. When fstat fails, size_ stays -1: isOpen then answers false and
    // length 0, so reads return nothing.
    MusicStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0) size_ = static_cast<long>(st.st_size);
    }
    ~MusicStream() override {
        ::close(fd_);
        // Blocks that were never filled have no buffer to give. The cap of 2 * BLOCKS keeps at
        // most 8 buffers of 64 KiB, about half a MiB, idle per thread.
        for (auto& b : blocks_)
            if (b.data.capacity() != 0 && spare().size() < 2 * BLOCKS)
                spare().push_back(std::move(b.data));
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    MusicStream(const MusicStream&) = delete;
    MusicStream& operator=(const MusicStream&) = delete;

    TagLib::FileName name() const override { return name_.c_str(); }
    bool isOpen() const override { return size_ >= 0; }
    bool readOnly() const override { return true; }
    long tell() const override { return pos_; }
    long length() override { return std::max(0L, size_); }

    // Only the position changes, no system call is made. End takes a negative offset to go back:
    // -128 in a file of 1000 bytes gives 872. Positions below zero become 0; those past the end
    // are kept, and readBlock answers them with nothing.
    void seek(long offset, Position p) override {
        long base = p == Beginning ? 0 : p == Current ? pos_ : length();
        pos_ = std::max(0L, base + offset);
    }

    // Returns at most the bytes left before the end, and fewer if the file gives fewer. The
    // position moves on by exactly what is returned.
    TagLib::ByteVector readBlock(unsigned long wanted) override {
        const long avail = length() - pos_;
        if (avail <= 0 || wanted == 0) return {};
        const long count =
            wanted < static_cast<unsigned long>(avail) ? static_cast<long>(wanted) : avail;
        const long end = pos_ + count;
        TagLib::ByteVector out(static_cast<unsigned int>(count), 0);
        long at = pos_;
        std::size_t filled = 0;
        if (count > 2 * BLOCK) {
            // A picture or a long tag: straight into the result, no cache churn.
            while (at < end) {
                ssize_t n =
                    ::pread(fd_, out.data() + filled, static_cast<std::size_t>(end - at), at);
                // A signal may interrupt the call before any byte is read, so that case tries
                // again. End of file or a real error stops the loop and keeps what has arrived.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                at += n;
                filled += static_cast<std::size_t>(n);
            }
        } else {
            while (at < end) {
                const Block* b = block(at / BLOCK);
                if (!b) break;
                // A read may cross blocks. For 100 bytes at 65500, the first round takes 36 bytes
                // from block 0 at offset 65500, the second takes 64 from block 1 at offset 0.
                long off = at - b->index * BLOCK;
                long n = std::min<long>(end - at, static_cast<long>(b->data.size()) - off);
                // A block can hold less than the file size promised; without this stop the loop
                // would never advance.
                if (n <= 0) break;
                std::memcpy(out.data() + filled, b->data.data() + off, static_cast<std::size_t>(n));
                at += n;
                filled += static_cast<std::size_t>(n);
            }
        }
        // The result was sized for the whole request and filled with zeros, so it is cut to the
        // bytes really read; otherwise a parser would take the padding for file content.
        out.resize(static_cast<unsigned int>(filled));
        pos_ = at;
        return out;
    }

    // The interface requires the writing calls; on this read-only stream they do nothing, so the
    // file is never changed through it.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}

  private:
    // Blocks start at multiples of this size: byte 200000 lies in block 3 (from 196608) at offset
    // 3392.
    static constexpr long BLOCK = 64 * 1024;
    static constexpr std::size_t BLOCKS = 4;
    // An index of -1 marks a block without content and matches no request, since positions are
    // never negative. The used field holds the value of clock_ at the last access, 0 if there was
    // none.
    struct Block {
        long index = -1;
        std::vector<char> data;
        std::uint64_t used = 0;
    };

    // Buffers go back to their thread for the next file: freeing blocks this large
    // makes the allocator consolidate its whole heap, file after file.
    static std::vector<std::vector<char>>& spare() {
        // One list per thread needs no lock. Buffers join the list of the thread that destroys the
        // stream.
        thread_local std::vector<std::vector<char>> buffers;
        return buffers;
    }
    // An empty vector means there was nothing to reuse; block() then allocates through its reserve
    // call.
    static std::vector<char> borrow() {
        auto& buffers = spare();
        if (buffers.empty()) return {};
        std::vector<char> b = std::move(buffers.back());
        buffers.pop_back();
        return b;
    }

    // Returns the cached block or loads it over the least recently used one. The pointer holds
    // only until the next call, which may refill the same block. Null means that nothing could be
    // read there.
    const Block* block(long index) {
        Block* victim = &blocks_[0];
        for (auto& b : blocks_) {
            if (b.index == index) {
                b.used = ++clock_;
                return &b;
            }
            // Untouched blocks have used at 0, so they are filled before any loaded block is given
            // up.
            if (b.used < victim->used) victim = &b;
        }
        // Never asked past the end: a read that returns nothing is a call wasted.
        const long start = index * BLOCK;
        if (start >= length()) return nullptr;
        if (victim->data.capacity() == 0) victim->data = borrow();
        victim->data.reserve(static_cast<std::size_t>(BLOCK));
        // The last block is usually short: in a file of 100000 bytes, block 1 has 34464 bytes.
        victim->data.resize(static_cast<std::size_t>(std::min(BLOCK, length() - start)));
        std::size_t got = 0;
        while (got < victim->data.size()) {
            ssize_t n = ::pread(fd_, victim->data.data() + got, victim->data.size() - got,
                                start + static_cast<long>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) {
            // The old content has been overwritten or resized, so the block must no longer answer
            // for its former index.
            victim->index = -1;
            return nullptr;
        }
        // If the file shrank after fstat, fewer bytes arrive. The size of data must be the count
        // of valid bytes, because readBlock copies up to it.
        victim->data.resize(got);
        victim->index = index;
        victim->used = ++clock_;
        return victim;
    }

    int fd_;
    std::string name_;
    long size_ = -1;
    long pos_ = 0;
    std::array<Block, BLOCKS> blocks_;
    std::uint64_t clock_ = 0;
};

// When a file does not parse as the type its name gives, TagLib guesses the type from
// the content, and its ASF reader spends a long time on a few bytes that claim tens of
// thousands of attributes. No name the library reads is ASF: such content is refused.
bool asf_under_other_name(const fs::path& path, int fd) {
    static constexpr char HEADER[] =
        "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
    const std::string ext = util::lower_ascii(path.extension().string());
    if (ext == ".wma" || ext == ".asf" || ext == ".wmv") return false;
    // The comparison uses the size of head, 16 bytes, which leaves out the closing zero of the
    // literal. It needs memcmp because the signature itself contains zero bytes. A file shorter
    // than that cannot match.
    char head[16];
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, HEADER, sizeof head) == 0;
}

// Nothing for a FIFO, a device or a file that cannot be read.
std::unique_ptr<MusicStream> open_music(const fs::path& path, int fd = -1) {
    if (fd < 0) fd = open_regular(path);
    if (fd < 0) return nullptr;
    // From here the stream owns fd, so both refusals below close it by destroying the stream. A
    // negative fd from the caller means that the file is opened by its path.
    auto stream = std::make_unique<MusicStream>(fd, path.string());
    if (!stream->isOpen() || asf_under_other_name(path, fd)) return nullptr;
    return stream;
}

bool is_retro_legacy(const std::string& kind) {
    return kind == "module" || kind == "sid" || kind == "amiga";
}

// A missing key and a value of another type both count as empty, so a reader may leave out or null
// any field without causing an exception.
std::string json_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    return util::trim(it->get<std::string>());
}

double json_number(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    return it->get<double>();
}

// The root directory has no filename and gives an empty text, which lets read_tags_from go on to
// its next fallback.
std::string name_of(const fs::path& p) {
    return util::to_valid_utf8(p.filename().string());
}

// At most four characters (code points, not bytes) of a date.
std::string year_of(const std::string& date) {
    std::string valid = util::to_valid_utf8(date);
    std::size_t i = 0;
    // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so a character is
    // never cut in half. "2021-05-03" gives "2021"; a shorter date is returned whole.
    for (int n = 0; n < 4 && i < valid.size(); ++n) {
        ++i;
        while (i < valid.size() && (static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) ++i;
    }
    return valid.substr(0, i);
}

// Empty texts and zeros mean not known; read_tags_from replaces the names among them with
// fallbacks.
struct AudioTags {
    std::string title, artist, album_artist, album, track, disc, date, genre;
    double duration = 0;
    int sample_rate = 0;
    int bits = 0;
};

// A tag may hold several values; only the first is used, as trimmed UTF-8.
std::string first(const TagLib::PropertyMap& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end() || it->second.isEmpty()) return {};
    return util::trim(it->second.front().to8Bit(true));
}

// Failure is not reported: a file that cannot be opened or parsed gives empty tags, and the caller
// still builds a row from its path. A descriptor passed in goes to the stream, which closes it.
AudioTags read_audio(const fs::path& path, int fd) {
    silence_taglib();
    AudioTags t;
    try {
        auto stream = open_music(path, fd);
        if (!stream) return t;
        // The FileRef does not own a stream given by the caller. It is declared after the stream
        // so that it is destroyed first, while the stream still exists.
        TagLib::FileRef ref(stream.get(), true, TagLib::AudioProperties::Average);
        if (ref.isNull() || !ref.file()->isValid()) return t;
        TagLib::PropertyMap props = ref.file()->properties();
        t.title = first(props, "TITLE");
        t.artist = first(props, "ARTIST");
        t.album_artist = first(props, "ALBUMARTIST");
        t.album = first(props, "ALBUM");
        t.track = first(props, "TRACKNUMBER");
        t.disc = first(props, "DISCNUMBER");
        t.date = first(props, "DATE");
        t.genre = first(props, "GENRE");
        if (auto* ap = ref.audioProperties()) {
            t.duration = std::max(0, ap->lengthInMilliseconds()) / 1000.0;
            t.sample_rate = std::max(0, ap->sampleRate());
            // The general properties have no sample depth, so the concrete type is tried for each
            // format that has one. Others, such as MP3, keep 0.
            if (auto* f = dynamic_cast<TagLib::FLAC::Properties*>(ap))
                t.bits = f->bitsPerSample();
            else if (auto* w = dynamic_cast<TagLib::RIFF::WAV::Properties*>(ap))
                t.bits = w->bitsPerSample();
            else if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::Properties*>(ap))
                t.bits = a->bitsPerSample();
            else if (auto* m = dynamic_cast<TagLib::MP4::Properties*>(ap))
                // AAC reports a nominal 16 bits; only ALAC has a real sample depth.
                t.bits = m->codec() == TagLib::MP4::Properties::ALAC ? m->bitsPerSample() : 0;
        }
    } catch (const std::exception&) {
        // Discards fields already read, so a failure never yields a half-filled result.
        return AudioTags{};
    }
    return t;
}

Json number_or_null(const std::optional<long long>& n) {
    return n ? Json(*n) : Json(nullptr);
}

}  // namespace

// Reads the part before a slash: "3/12" gives 3, and " 7 " gives 7. Empty text, trailing letters
// as in "3a" and numbers too large for long long give no value.
std::optional<long long> parse_number(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string head = util::trim(value->substr(0, value->find('/')));
    if (head.empty()) return std::nullopt;
    long long n = 0;
    const char* b = head.data();
    const char* e = b + head.size();
    // from_chars accepts a minus sign but no plus, so a plus is skipped by hand.
    if (*b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    return n;
}

// The separator keeps pairs apart that would join to the same text, such as "ab" with "c" and "a"
// with "bc". Case folding lets spellings that differ only in case share one album.
std::string album_key(const std::string& album_artist, const std::string& album) {
    return util::casefold(album_artist) + "\x1f" + util::casefold(album);
}

namespace {

// Fallbacks run from the best source to the poorest: the file's own tags, then modland_parts for
// kinds other than audio, then folder names, then the UNKNOWN constants. Only empty fields are
// filled. Only the audio branch uses fd.
Json read_tags_from(const FormatHooks& formats, const fs::path& path, const std::string& kind,
                    const SongLengths& lengths, double default_length, int fd) {
    Json t = Json::object();
    std::string title, artist, album_artist, album, year, genre, codec;
    Json track_no = nullptr, disc_no = nullptr;
    double duration = 0;
    int sample_rate = 0, bits = 0;
    Json songs, piece_lengths;

    if (kind == "audio") {
        AudioTags a = read_audio(path, fd);
        title = a.title.empty() ? util::to_valid_utf8(path.stem().string()) : a.title;
        artist = a.artist;
        album_artist = a.album_artist;
        album = a.album;
        track_no = number_or_null(parse_number(a.track));
        disc_no = number_or_null(parse_number(a.disc));
        year = year_of(a.date);
        genre = a.genre;
        duration = a.duration;
        sample_rate = a.sample_rate;
        bits = a.bits;
    } else {
        if (!formats.read_retro_tags) throw std::runtime_error("no reader for kind " + kind);
        Json r = formats.read_retro_tags(path, kind, lengths, default_length);
        title = json_text(r, "title");
        artist = json_text(r, "artist");
        genre = json_text(r, "genre");
        year = json_text(r, "year");
        codec = json_text(r, "codec");
        duration = json_number(r, "duration");
        // For the three kinds in is_retro_legacy the reader's album is ignored, so theirs comes
        // from modland_parts or the folder.
        if (!is_retro_legacy(kind)) album = json_text(r, "album");
        if (kind == "game" && duration == 0) duration = default_length;
        if (r.contains("songs")) songs = r["songs"];
        if (r.contains("lengths")) piece_lengths = r["lengths"];
        if (title.empty()) title = util::to_valid_utf8(path.stem().string());
        if (formats.modland_parts) {
            if (auto parts = formats.modland_parts(path)) {
                if (artist.empty()) artist = parts->first;
                // This happens before the general fallback, so an empty album artist becomes the
                // one from the path even when the tags name a different artist.
                if (album_artist.empty()) album_artist = parts->first;
                if (album.empty()) album = parts->second;
            }
        }
    }

    // Expects artist/album/file: "/music/Abba/Gold/01.mp3" without tags gives the artist "Abba"
    // and the album "Gold".
    fs::path folder = path.parent_path();
    if (artist.empty()) artist = name_of(folder.parent_path());
    if (artist.empty()) artist = UNKNOWN_ARTIST;
    // Must follow the artist fallbacks, so that the album artist, and with it the album key, is
    // never empty.
    if (album_artist.empty()) album_artist = artist;
    if (album.empty()) album = name_of(folder);
    if (album.empty()) album = UNKNOWN_ALBUM;
    if (codec.empty()) {
        if (formats.codec_of) {
            codec = formats.codec_of(path, kind);
        } else {
            std::string ext = path.extension().string();
            // Drops the dot and raises ASCII letters only, so ".flac" becomes "FLAC".
            codec = ext.empty() ? "" : util::to_valid_utf8(ext.substr(1));
            for (char& c : codec)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }

    t["title"] = title;
    t["artist"] = artist;
    t["album_artist"] = album_artist;
    t["album"] = album;
    t["album_key"] = album_key(album_artist, album);
    t["track_no"] = track_no;
    t["disc_no"] = disc_no;
    t["year"] = year;
    t["genre"] = genre;
    t["duration"] = duration;
    t["kind"] = kind;
    t["codec"] = codec;
    t["sample_rate"] = sample_rate;
    t["bits"] = bits;
    // Working values for expand_opened, present only if the reader gave them; with_subsongs
    // removes them from the rows.
    if (!songs.is_null()) t["songs"] = songs;
    if (!piece_lengths.is_null()) t["lengths"] = piece_lengths;
    return t;
}

}  // namespace

Json read_tags(const FormatHooks& formats, const fs::path& path, const std::string& kind,
               const SongLengths& lengths, double default_length) {
    return read_tags_from(formats, path, kind, lengths, default_length, -1);
}

// With at most one number the file stays a single row with subsong 0, its title and duration
// unchanged. Otherwise rows count from 1 whatever the numbers are, and titles gain "(1/3)" and so
// on. The numbers must be consecutive for sub_offset to hold.
std::vector<Json> with_subsongs(const Json& tags, const std::vector<int>& numbers,
                                const std::map<int, double>& lengths) {
    Json base = tags;
    base.erase("songs");
    base.erase("lengths");
    std::vector<Json> rows;
    if (numbers.size() <= 1) {
        base["subsong"] = 0;
        base["sub_offset"] = 0;
        rows.push_back(std::move(base));
        return rows;
    }
    const int n = static_cast<int>(numbers.size());
    const std::string title = base.value("title", "");
    for (int k = 1; k <= n; ++k) {
        Json row = base;
        row["subsong"] = k;
        // subsong plus sub_offset gives back the file's own number. Numbers 0 to 3 give an offset
        // of -1, so row 1 stands for song 0 and row 4 for song 3.
        row["sub_offset"] = numbers.front() - 1;
        row["title"] = title + " (" + std::to_string(k) + "/" + std::to_string(n) + ")";
        auto it = lengths.find(numbers[static_cast<std::size_t>(k - 1)]);
        // A song without a known length keeps the duration of the whole file.
        if (it != lengths.end() && it->second != 0) row["duration"] = it->second;
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// A missing or senseless count becomes 1, so a file always yields at least one row.
int songs_of(const Json& tags) {
    auto it = tags.find("songs");
    if (it == tags.end() || !it->is_number()) return 1;
    return std::max(1, it->get<int>());
}

}  // namespace

std::vector<Json> expand_tags(const FormatHooks& formats, const fs::path& path,
                              const std::string& kind, const SongLengths& lengths,
                              double default_length, const std::optional<UadeInfo>& uade) {
    return expand_opened(formats, path, -1, kind, lengths, default_length, uade);
}

// Takes over fd whatever the kind, so the caller must not close it; a negative one makes the audio
// reader open the path itself.
std::vector<Json> expand_opened(const FormatHooks& formats, const fs::path& path, int fd,
                                const std::string& kind, const SongLengths& lengths,
                                double default_length, const std::optional<UadeInfo>& uade) {
    // Only the audio-tag reader takes the descriptor; the retro readers open by name.
    struct Owned {
        int fd;
        ~Owned() {
            if (fd >= 0) ::close(fd);
        }
    } owned{kind == "audio" ? -1 : fd};
    // The descriptor has one owner: the audio reader receives it and Owned holds -1, or the
    // reverse for other kinds. Giving it to both would close it twice.
    Json tags =
        read_tags_from(formats, path, kind, lengths, default_length, kind == "audio" ? fd : -1);
    std::vector<int> numbers;
    std::map<int, double> piece_lengths;
    if (kind == "sid") {
        int songs = songs_of(tags);
        std::vector<double> known;
        if (auto it = tags.find("lengths"); it != tags.end() && it->is_array())
            for (const auto& v : *it)
                if (v.is_number()) known.push_back(v.get<double>());
        // Lengths are matched by position. With 3 songs and known lengths 120 and 90, songs 1 and
        // 2 get these and song 3 gets default_length.
        for (int n = 1; n <= songs; ++n) {
            numbers.push_back(n);
            piece_lengths[n] = static_cast<std::size_t>(n) <= known.size()
                                   ? known[static_cast<std::size_t>(n - 1)]
                                   : default_length;
        }
    } else if (kind == "amiga" && uade) {
        // A duration of 0 counts as unknown and leaves the one from the tags. The range may start
        // at 0: min 0 and max 2 give the songs 0, 1 and 2.
        if (uade->duration != 0) tags["duration"] = uade->duration;
        if (uade->max > uade->min)
            for (int n = uade->min; n <= uade->max; ++n) numbers.push_back(n);
        else
            numbers.push_back(uade->min);
    } else if (kind == "game" || kind == "stream") {
        int songs = songs_of(tags);
        for (int n = 1; n <= songs; ++n) numbers.push_back(n);
    }
    // Kinds without a branch above, such as "module", arrive with no numbers and become a single
    // row.
    return with_subsongs(tags, numbers, piece_lengths);
}

namespace {

// Looks in ID3v2 tags of MPEG files, in FLAC and Ogg Vorbis pictures and in MP4 covers, and takes
// the first picture found. Any failure gives no picture, which sends extract_cover on to the
// folder.
std::optional<Picture> picture_from_tags(const fs::path& path, const FileOpen& open) {
    silence_taglib();
    try {
        int fd = -1;
        // When the caller supplies an opener, its refusal is final; the path is not opened by
        // other means.
        if (open && (fd = open(path)) < 0) return std::nullopt;
        auto stream = open_music(path, fd);
        if (!stream) return std::nullopt;
        // Audio properties are not needed for a picture, so false spares TagLib the work of
        // reading them.
        TagLib::FileRef ref(stream.get(), false);
        if (ref.isNull()) return std::nullopt;
        TagLib::File* file = ref.file();
        if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*>(file)) {
            if (auto* id3 = mp3->ID3v2Tag(false)) {
                const auto& frames = id3->frameListMap()["APIC"];
                if (!frames.isEmpty()) {
                    auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frames.front());
                    if (pic) {
                        std::string mime = pic->mimeType().to8Bit(true);
                        auto bytes = pic->picture();
                        // The frame belongs to the file object, which ends with this function, so
                        // the bytes are copied out.
                        return Picture{std::string(bytes.data(), bytes.size()),
                                       mime.empty() ? "image/jpeg" : mime};
                    }
                }
            }
        }
        TagLib::List<TagLib::FLAC::Picture*> pictures;
        if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file))
            pictures = flac->pictureList();
        else if (auto* ogg = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file))
            if (ogg->tag()) pictures = ogg->tag()->pictureList();
        if (!pictures.isEmpty()) {
            auto* pic = pictures.front();
            std::string mime = pic->mimeType().to8Bit(true);
            auto bytes = pic->data();
            return Picture{std::string(bytes.data(), bytes.size()),
                           mime.empty() ? "image/jpeg" : mime};
        }
        if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(file)) {
            if (auto* tag = mp4->tag(); tag && tag->contains("covr")) {
                auto arts = tag->item("covr").toCoverArtList();
                if (!arts.isEmpty()) {
                    auto bytes = arts.front().data();
                    std::string data(bytes.data(), bytes.size());
                    // MP4 covers are told apart by their first four bytes; whatever is not PNG is
                    // passed on as JPEG.
                    bool png = data.size() >= 4 && data.compare(0, 4, "\x89PNG") == 0;
                    return Picture{std::move(data), png ? "image/png" : "image/jpeg"};
                }
            }
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Uses the caller's opener for every candidate if there is one. A missing or unreadable file just
// moves the search to the next name.
std::optional<Picture> picture_in(const fs::path& folder, const FileOpen& open) {
    for (const auto& name : COVER_FILENAMES) {
        fs::path candidate = folder / name;
        std::optional<std::string> data;
        if (!open) {
            data = read_regular(candidate);
        } else if (int fd = open(candidate); fd >= 0) {
            data = util::read_and_close(fd);
        }
        if (!data) continue;
        bool png = name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
        return Picture{std::move(*data), png ? "image/png" : "image/jpeg"};
    }
    return std::nullopt;
}

}  // namespace

// Accepts a disc word in any case, then optional separators, then one to three digits. "CD 2 -
// Live" passes; "Discography" fails because no digit follows "disc".
bool is_disc_folder(const std::string& name) {
    const std::string lower = util::lower_ascii(name);
    std::size_t at = std::string::npos;
    for (const char* word : {"disque", "disc", "disk", "cd"})
        if (lower.rfind(word, 0) == 0) {
            at = std::string(word).size();
            break;
        }
    if (at == std::string::npos) return false;
    while (at < lower.size() &&
           (lower[at] == ' ' || lower[at] == '-' || lower[at] == '_' || lower[at] == '.'))
        ++at;
    std::size_t digits = 0;
    while (at + digits < lower.size() && lower[at + digits] >= '0' && lower[at + digits] <= '9')
        ++digits;
    if (digits == 0 || digits > 3) return false;
    at += digits;
    // "CD1", "CD 2 - Live", "Disc 1 (bonus)"; not "CD2000hits".
    if (at == lower.size()) return true;
    const char next = lower[at];
    return !((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'));
}

// For "/m/Album/CD1/a.flac" the search goes from the file itself to the CD1 folder and then to
// Album. The parent is tried only for a disc folder, as a picture above an ordinary album may
// belong to something else.
std::optional<Picture> extract_cover(const fs::path& path, const FileOpen& open) {
    if (auto p = picture_from_tags(path, open)) return p;
    const fs::path folder = path.parent_path();
    if (auto p = picture_in(folder, open)) return p;
    // A set of discs keeps one cover above its CD1, CD2... folders.
    if (folder.has_parent_path() && folder.parent_path() != folder &&
        is_disc_folder(folder.filename().string()))
        return picture_in(folder.parent_path(), open);
    return std::nullopt;
}

}  // namespace elvoria::library
