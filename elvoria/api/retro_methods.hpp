#pragma once
// What the renderer's API methods reach: the renderer, the converters and the way a
// track is looked up and warmed for the page's own player.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "elvoria/util/json.hpp"

namespace elvoria::retro {
class Renderer;
struct Tools;
class UadeBridge;
}  // namespace elvoria::retro

namespace elvoria::api {

inline constexpr int CACHE_SIZES[] = {256, 512, 1024, 2048, 5120};

struct RetroLinks {
    std::shared_ptr<retro::Renderer> renderer;  // may be absent
    const retro::Tools* tools = nullptr;
    retro::UadeBridge* uade = nullptr;
    std::function<std::optional<Json>(std::int64_t id)> track;
    // The media server's warm for the PC (a module is converted, a SID started).
    std::function<void(const Json& track)> warm;
};

// Bytes to whole MB, halves to the even neighbour.
long long cache_mb(std::uint64_t bytes);

}  // namespace elvoria::api
