/*
 * Generates JPEG and PNG pictures in memory for the cover tests and inspects JPEG results. Both
 * encoders are fed the same RGB gradient and return the encoded bytes in a string, so no files are
 * involved. The stb writer is compiled in here with internal linkage.
 */
#include "tests/covers/images.hpp"

#include <turbojpeg.h>

#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace elvoria::testing {

namespace {
// Red grows with x, green with y, and blue wraps after 255. The cast to size_t comes before the
// multiplication so that large sizes do not overflow int.
std::vector<unsigned char> gradient(int w, int h) {
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            // max keeps a picture one pixel wide from dividing by zero.
            p[0] = static_cast<unsigned char>(x * 255 / std::max(1, w - 1));
            p[1] = static_cast<unsigned char>(y * 255 / std::max(1, h - 1));
            p[2] = static_cast<unsigned char>((x + y) % 256);
        }
    return px;
}
}  // namespace

std::string make_jpeg(int w, int h, int quality, bool progressive) {
    auto px = gradient(w, h);
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // A null buffer with size 0 makes the library allocate the output; it must be copied before
    // tjFree releases it.
    tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_420, quality,
                progressive ? TJFLAG_PROGRESSIVE : 0);
    std::string out(reinterpret_cast<char*>(buf), size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

std::string make_png(int w, int h) {
    auto px = gradient(w, h);
    std::string out;
    // The writer hands its output to the callback, which appends, so several pieces would also
    // join correctly.
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size);
        },
        &out, w, h, 3, px.data(), w * 3);
    return out;
}

std::pair<int, int> jpeg_size(const std::string& bytes) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    // A failed header read may leave partial values, so both are reset.
    if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                            &w, &h, &sub, &cs) != 0)
        w = h = 0;
    tjDestroy(tj);
    return {w, h};
}

bool is_jpeg(const std::string& bytes) {
    return bytes.size() > 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0;
}

}  // namespace elvoria::testing
