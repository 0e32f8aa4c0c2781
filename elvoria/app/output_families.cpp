/*
 * Builds the list of speaker families and sums up one discovery through such a list as a single
 * diagnostic line. The families are created in a fixed order, with LinkPlay attached to DLNA
 * discovery instead of having its own entry. The summary hands the list to a registry, counts the
 * devices found by kind, and appends whatever errors the registry collected.
 */
#include "elvoria/app/output_families.hpp"

#include <sndfile.h>

#include <array>
#include <map>

#include <fmt/format.h>

#include "elvoria/core/config.hpp"
#include "elvoria/outputs/airplay/airplay.hpp"
#include "elvoria/outputs/bluos/bluos.hpp"
#include "elvoria/outputs/cast/cast.hpp"
#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/heos/heos.hpp"
#include "elvoria/outputs/linkplay/linkplay.hpp"
#include "elvoria/util/json.hpp"

namespace elvoria::app {

namespace {

// Gives the text as a JSON string, with its quotes and escapes, so that commas or quotes inside a
// message cannot be mistaken for the list's own punctuation.
std::string quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::vector<outputs::Family> output_families(const Config* config) {
    std::vector<outputs::Family> families;
    // LinkPlay devices are renderers that answer LinkPlay's probe: a claim of DLNA discovery.
    outputs::dlna::DlnaOptions dlna;
    dlna.claims.push_back(outputs::linkplay::linkplay_claim());
    families.push_back(outputs::dlna::dlna_family(dlna));
    families.push_back(outputs::heos::heos_family());
    families.push_back(outputs::bluos::bluos_family());
    families.push_back(outputs::cast::cast_family());
    outputs::airplay::KeySource key;
    // The setting is read when the key is asked for, not now, so a changed path takes effect
    // without rebuilding the families. Without a config, `key` stays an empty function.
    if (config)
        key = [config] {
            auto read = outputs::airplay::key_file(config->get_string("airplay_rsa_key", ""));
            return read ? read() : std::string();
        };
    families.push_back(outputs::airplay::airplay_family({}, std::move(key)));
    return families;
}

std::string outputs_line(std::vector<outputs::Family> families, double timeout) {
    static constexpr std::array KINDS{"chromecast", "dlna",      "airplay", "heos",
                                      "bluos",      "musiccast", "linkplay"};
    try {
        outputs::Outputs registry(std::move(families));
        Json devices = registry.discover(timeout);
        auto errors = registry.causes();
        registry.shutdown();

        std::map<std::string, int> counts;
        for (const auto& device : devices)
            if (device.contains("kind") && device["kind"].is_string())
                ++counts[device["kind"].get<std::string>()];
        std::string line = "Sorties : ";
        // A kind with no device prints 0, because the map's operator[] creates missing entries.
        // Two DLNA devices and nothing else give "chromecast 0, dlna 2, airplay 0" and so on. A
        // kind outside KINDS is counted but not printed.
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
        // A failure becomes the line itself, so the caller still gets text to print.
        return fmt::format("Sorties : ERREUR {}", e.what());
    }
}

}  // namespace elvoria::app
