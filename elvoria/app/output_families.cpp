#include "elvoria/app/output_families.hpp"

#include <sndfile.h>

#include <array>
#include <map>

#include <fmt/format.h>

#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::app {

namespace {

std::string quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::vector<outputs::Family> output_families() {
    std::vector<outputs::Family> families;
    families.push_back(outputs::dlna::dlna_family());
    return families;
}

std::string outputs_line(std::vector<outputs::Family> families, double timeout) {
    static constexpr std::array KINDS{"chromecast", "dlna",      "airplay", "heos",
                                      "bluos",      "musiccast", "linkplay"};
    try {
        outputs::Outputs registry(std::move(families));
        Json devices = registry.discover(timeout);
        auto errors = registry.errors();
        registry.shutdown();

        std::map<std::string, int> counts;
        for (const auto& device : devices)
            if (device.contains("kind") && device["kind"].is_string())
                ++counts[device["kind"].get<std::string>()];
        std::string line = "Sorties : ";
        for (std::size_t i = 0; i < KINDS.size(); ++i)
            line += fmt::format("{}{} {}", i ? ", " : "", KINDS[i], counts[KINDS[i]]);
        if (!errors.empty()) {
            std::string mapping;
            for (const auto& [family, message] : errors)
                mapping += fmt::format("{}{}: {}", mapping.empty() ? "" : ", ", quoted(family),
                                       quoted(message));
            line += " - erreurs {" + mapping + "}";
        }
        return line + fmt::format(" ({})", sf_version_string());
    } catch (const std::exception& e) {
        return fmt::format("Sorties : ERREUR {}", e.what());
    }
}

}  // namespace elvoria::app
