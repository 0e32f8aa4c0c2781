/*
 * Turns picture bytes into a small JPEG. thumbnail hands back a JPEG that is already small enough,
 * and otherwise decodes to packed RGB, shrinks if needed and encodes again. Bytes that begin like
 * a JPEG go to libjpeg-turbo first, the rest to stb_image. When a library call refuses the
 * picture, the caller gets its input bytes back instead of an error.
 */
#include "elvoria/covers/thumbnail.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
// JPEGs are libjpeg-turbo's alone: stb's own JPEG reader writes past its tables on
// crafted Huffman counts.
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
// stb_image refuses a picture whose width or height is above this. It takes effect only if defined
// before the include.
#define STBI_MAX_DIMENSIONS 32768
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace elvoria::covers {

namespace {

// The casts matter where char is signed: a raw 0xFF byte would compare as -1.
bool is_jpeg(std::string_view b) {
    return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
           static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF;
}

// Rows are packed with no padding, so rgb holds w * h * 3 bytes. The zero pitch and stride
// arguments passed to the libraries rely on this.
struct Pixels {
    std::vector<unsigned char> rgb;
    int w = 0, h = 0;
};

using TjHandle = std::unique_ptr<void, int (*)(tjhandle)>;

// libjpeg-turbo decodes straight to the smallest DCT scale that still covers the
// thumbnail: a 3000-pixel photo is read at 750 pixels, several times faster.
bool decode_jpeg(std::string_view bytes, Pixels& out) {
    TjHandle tj(tjInitDecompress(), tjDestroy);
    if (!tj) return false;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int w = 0, h = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(tj.get(), data, bytes.size(), &w, &h, &sub, &space) != 0) return false;
    // 1LL widens the product to 64 bits, since two int sides could overflow before the comparison.
    if (w <= 0 || h <= 0 || 1LL * w * h > MAX_JPEG_PIXELS) return false;
    int count = 0;
    tjscalingfactor* factors = tjGetScalingFactors(&count);
    // Starts at full size, which stands if no factor fits. A 5000 x 4000 photo ends at 625 x 500
    // with the factor 1/8, while 3000 x 2000 stops at 750 x 500 because 1/8 would leave 375, below
    // THUMB_SIZE.
    int best_w = w, best_h = h;
    for (int i = 0; factors && i < count; ++i) {
        int sw = TJSCALED(w, factors[i]), sh = TJSCALED(h, factors[i]);
        if (factors[i].num > factors[i].denom) continue;
        if (std::max(sw, sh) >= THUMB_SIZE && 1LL * sw * sh < 1LL * best_w * best_h) {
            best_w = sw;
            best_h = sh;
        }
    }
    if (1LL * best_w * best_h > MAX_DECODED_PIXELS) return false;
    out.w = best_w;
    out.h = best_h;
    out.rgb.resize(static_cast<size_t>(best_w) * best_h * 3);
    // LIMITSCANS refuses progressive files built to make the decoder loop for minutes.
    int rc = tjDecompress2(tj.get(), data, bytes.size(), out.rgb.data(), best_w, 0, best_h,
                           TJPF_RGB, TJFLAG_LIMITSCANS);
    // A non-zero result may be a mere warning about damaged data, with pixels still written, so
    // only a fatal error rejects the picture.
    if (rc != 0 && tjGetErrorCode(tj.get()) == TJERR_FATAL) return false;
    return true;
}

bool decode_other(std::string_view bytes, Pixels& out) {
    auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    int len = static_cast<int>(std::min<size_t>(bytes.size(), 0x7fffffff));
    int w = 0, h = 0, comp = 0;
    // Reads the header alone, so the pixel limit applies before the decoder allocates anything for
    // the picture.
    if (!stbi_info_from_memory(data, len, &w, &h, &comp)) return false;
    if (w <= 0 || h <= 0 || 1LL * w * h > MAX_DECODED_PIXELS) return false;
    // The final 3 asks for RGB whatever the source holds: grey is expanded and alpha dropped. comp
    // still receives the source's own channel count, so it must not be used to size the copy.
    std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(data, len, &w, &h, &comp, 3),
                                                 stbi_image_free);
    if (!px) return false;
    out.w = w;
    out.h = h;
    out.rgb.assign(px.get(), px.get() + static_cast<size_t>(w) * h * 3);
    return true;
}

}  // namespace

std::string sniff_type(std::string_view bytes) {
    return bytes.size() >= 4 && bytes.substr(0, 4) == "\x89PNG" ? "image/png" : "image/jpeg";
}

std::string thumbnail(std::string_view bytes) {
    std::string unchanged(bytes);
    if (bytes.empty() || bytes.size() > 0x7fffffff) return unchanged;
    bool jpeg = is_jpeg(bytes);
    // Returning a small JPEG as it is avoids a second lossy encoding. A small PNG does not take
    // this exit and comes out as a JPEG of the same dimensions.
    if (jpeg) {
        TjHandle tj(tjInitDecompress(), tjDestroy);
        int w = 0, h = 0, sub = 0, space = 0;
        if (tj &&
            tjDecompressHeader3(tj.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                bytes.size(), &w, &h, &sub, &space) == 0 &&
            w > 0 && h > 0 && std::max(w, h) <= THUMB_SIZE)
            return unchanged;
    }
    Pixels px;
    // A JPEG that decode_jpeg refuses is still offered to stb, but its JPEG reader is compiled
    // out, so the input is returned.
    if (!(jpeg && decode_jpeg(bytes, px)) && !decode_other(bytes, px)) return unchanged;

    // The cap of 1.0 prevents enlarging. 750 x 500 gives a scale of 0.8 and 600 x 400; a 10000 x 5
    // strip would round to a height of 0, which the lower bound raises to 1.
    double scale = std::min(1.0, static_cast<double>(THUMB_SIZE) / std::max(px.w, px.h));
    int ow = std::max(1, static_cast<int>(std::lround(px.w * scale)));
    int oh = std::max(1, static_cast<int>(std::lround(px.h * scale)));
    std::vector<unsigned char> small;
    const unsigned char* src = px.rgb.data();
    if (ow != px.w || oh != px.h) {
        small.resize(static_cast<size_t>(ow) * oh * 3);
        if (!stbir_resize_uint8_srgb(px.rgb.data(), px.w, px.h, 0, small.data(), ow, oh, 0, 3,
                                     STBIR_ALPHA_CHANNEL_NONE, 0))
            return unchanged;
        src = small.data();
    }

    TjHandle tj(tjInitCompress(), tjDestroy);
    if (!tj) return unchanged;
    // A null buffer makes TurboJPEG allocate the output itself, so it must be released with tjFree
    // on both paths.
    unsigned char* jpeg_buf = nullptr;
    unsigned long jpeg_size = 0;
    if (tjCompress2(tj.get(), src, ow, 0, oh, TJPF_RGB, &jpeg_buf, &jpeg_size, TJSAMP_420,
                    THUMB_QUALITY, 0) != 0) {
        tjFree(jpeg_buf);
        return unchanged;
    }
    std::string out(reinterpret_cast<char*>(jpeg_buf), jpeg_size);
    tjFree(jpeg_buf);
    return out;
}

}  // namespace elvoria::covers
