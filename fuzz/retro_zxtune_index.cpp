// fuzz-links: elvoria_retro
// zxtune123 index files and the other tool outputs parsed for tags.
#include <cstdint>
#include <string_view>

#include "elvoria/retro/formats.hpp"
#include "elvoria/retro/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view d(reinterpret_cast<const char*>(data), size);
    (void)elvoria::retro::parse_zxtune_index(d);
    (void)elvoria::retro::parse_module_info(d);
    (void)elvoria::retro::parse_module_formats(d);
    (void)elvoria::retro::parse_stream_info(d);
    (void)elvoria::retro::_parse_time(d.substr(0, 64));
    return 0;
}
