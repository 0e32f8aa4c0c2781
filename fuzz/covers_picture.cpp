// fuzz-links: elvoria_covers
// Pictures from tags, folders and downloads on their way to a thumbnail: any bytes,
// any claimed size. The result is either the input or a JPEG that fits.
#include <cstdint>
#include <string>

#include "elvoria/covers/thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string out = elvoria::covers::thumbnail(bytes);
    if (out != bytes && (out.size() < 3 || static_cast<unsigned char>(out[0]) != 0xFF))
        __builtin_trap();
    (void)elvoria::covers::sniff_type(out);
    return 0;
}
