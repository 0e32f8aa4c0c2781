#pragma once
// A sound file written through libsndfile where no write goes unchecked: a full disk or
// a failing device surfaces as an error, never as a short file taken for a whole one.

#include <sndfile.h>

#include <cstdint>
#include <filesystem>

namespace elvoria::server {

class CheckedSoundFile {
  public:
    // Creates (or truncates) `dst`; throws std::runtime_error with the system's or
    // libsndfile's text.
    CheckedSoundFile(const std::filesystem::path& dst, SF_INFO& info);
    ~CheckedSoundFile();
    CheckedSoundFile(const CheckedSoundFile&) = delete;
    CheckedSoundFile& operator=(const CheckedSoundFile&) = delete;

    SNDFILE* get() const { return sf_; }
    void write(const float* frames, sf_count_t count);
    // Finishes the file, flushes it to the device and checks that it holds every byte
    // written. Throws on any failure; the file is then to be thrown away.
    void close();

    // Virtual I/O hooks.
    sf_count_t _length();
    sf_count_t _seek(sf_count_t offset, int whence);
    sf_count_t _read(void* data, sf_count_t count);
    sf_count_t _write(const void* data, sf_count_t count);
    sf_count_t _tell();

  private:
    void fail_if_broken() const;
    int fd_ = -1;
    SNDFILE* sf_ = nullptr;
    int errno_ = 0;          // the first failed write or seek
    std::uint64_t pos_ = 0;  // where the next write lands
    std::uint64_t end_ = 0;  // the furthest byte written
};

}  // namespace elvoria::server
