/*
 * Carries out the service switches from both ends: the command line that asks, and the running
 * instance that answers. The asking side finds the switch, checks its folder and sends the command
 * to a running instance. If none answers, the folder switches work on config.json directly while
 * all instance slots are held, whereas pairing fails. The answering side maps the command name to
 * one of the supplied callbacks and returns its JSON. Folders are compared as plain text on both
 * sides, so the asker first brings them to one absolute spelling.
 */
#include "elvoria/app/service_switches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "elvoria/app/instance.hpp"
#include "elvoria/core/config.hpp"
#include "elvoria/core/i18n.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/util/json_parse.hpp"

namespace elvoria::app {
namespace fs = std::filesystem;

namespace {

// With cwd /srv/a, "../music/" becomes /srv/a/../music/, then /srv/music/, then /srv/music. An
// absolute `given` replaces cwd altogether, and the size test keeps "/" from becoming empty. The
// work is on the text alone: symbolic links are not resolved.
std::string absolute_folder(const fs::path& cwd, const std::string& given) {
    std::string text = (cwd / given).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Anything that is not an array gives an empty list, and entries that are not strings are skipped.
std::vector<std::string> stored_folders(const Json& stored) {
    std::vector<std::string> out;
    if (stored.is_array())
        for (const auto& f : stored)
            if (f.is_string()) out.push_back(f.get<std::string>());
    return out;
}

std::string folder_listing(const Json& folders) {
    std::string out;
    for (const auto& f : stored_folders(folders)) out += f + "\n";
    return out;
}

// With no instance running: the change goes to config.json while every slot is held,
// so no instance can start and write its own copy over it.
std::optional<int> edit_stopped(const fs::path& data, const std::string& name,
                                const std::string& folder, std::string& out, std::string& error) {
    std::error_code ec;
    // An error here is not examined: if the folder is unusable, opening the lock files in
    // EverySlot throws, and run_service_switch turns that into an error text and status 1.
    fs::create_directories(data, ec);
    EverySlot slots(data);
    // Reached after no instance answered, so a slot that is still taken belongs to a copy that
    // holds its lock but did not reply.
    if (!slots.held()) {
        error = tr("Elvoria démarre ou s'arrête en ce moment : réessayez dans un instant");
        return 1;
    }
    Config config(data / "config.json");
    std::vector<std::string> folders = stored_folders(config.get("music_folders"));
    const bool present = std::find(folders.begin(), folders.end(), folder) != folders.end();
    // Adding a folder that is already listed succeeds and leaves the list without a second entry.
    if (name == "--add-folder" && !present) folders.push_back(folder);
    if (name == "--remove-folder") {
        if (!present) {
            error = tr("{path} n'est pas un dossier de musique",
                       {{"path", util::display_path(folder)}});
            return 1;
        }
        // Removes every entry equal to `folder`, so duplicates in the stored list go together.
        folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
    }
    Json list = Json::array();
    for (const auto& f : folders) list.push_back(f);
    // --folders only reads, so it skips the write; the two other switches store the list even when
    // it is unchanged.
    if (name != "--folders") config.set("music_folders", list);
    out = folder_listing(list);
    return 0;
}

}  // namespace

std::optional<std::string> folder_refusal(const fs::path& folder) {
    std::error_code ec;
    // fs::status follows symbolic links, so a link to a folder is accepted, while a dangling link
    // counts as missing.
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status))
        return tr("{path} n'existe pas", {{"path", util::display_path(folder)}});
    if (!fs::is_directory(status))
        return tr("{path} n'est pas un dossier", {{"path", util::display_path(folder)}});
    return std::nullopt;
}

std::string address_lines(const Json& where) {
    std::string out;
    const Json port = where.value("port", Json(0));
    if (where.contains("addresses") && where["addresses"].is_array())
        for (const auto& a : where["addresses"])
            if (a.is_string()) out += fmt::format("  http://{}:{}\n", a.get<std::string>(), port.dump());
    return out;
}

std::optional<int> run_service_switch(const std::vector<std::string>& args, const fs::path& data,
                                      const fs::path& cwd, std::string& out, std::string& error) {
    std::string name;
    std::optional<std::string> given;
    // The first argument that is one of the switches decides, and later ones are ignored. For
    // "--add-folder music", name is "--add-folder" and given is "music"; an empty or absent next
    // argument leaves `given` unset.
    for (std::size_t i = 0; i < args.size() && name.empty(); ++i)
        for (const char* s : SERVICE_SWITCHES)
            if (args[i] == s) {
                name = s;
                if (i + 1 < args.size() && !args[i + 1].empty()) given = args[i + 1];
            }
    if (name.empty()) return std::nullopt;
    const bool takes_folder = name == "--add-folder" || name == "--remove-folder";
    std::string folder;
    if (takes_folder) {
        if (!given) {
            error = tr("l'option {name} demande un dossier", {{"name", name}});
            return 1;
        }
        folder = absolute_folder(cwd, *given);
        // A folder that is gone may still be taken off the list.
        if (name == "--add-folder")
            if (auto refusal = folder_refusal(folder)) {
                error = *refusal;
                return 1;
            }
    }
    try {
        // Used only to send the command. It must not acquire a slot: edit_stopped opens the same
        // lock files again, and a slot held here would make its own flock fail.
        InstanceLock asker(data);
        // Drops the two dashes: "--add-folder" is sent as "add-folder", the form
        // answer_service_command compares with.
        const std::string command = name.substr(2);
        auto answer = asker.ask_running(command, Json{{"path", folder}});
        if (answer) {
            // A refusal from the running instance is final. Going on to edit config.json would
            // bypass the instance that owns the list at that moment.
            if (answer->contains("error")) {
                const Json& e = (*answer)["error"];
                error = e.is_string() ? e.get<std::string>() : e.dump();
                return 1;
            }
            if (name == "--pair") {
                out = tr("Code de jumelage (10 minutes) : {code}",
                         {{"code", answer->value("code", std::string())}}) +
                      "\n" + address_lines(*answer);
                return 0;
            }
            out = folder_listing(answer->value("folders", Json::array()));
            return 0;
        }
        // A pairing code comes from a running instance, so there is nothing in config.json that
        // could stand in for it.
        if (name == "--pair") {
            error = tr("Aucune instance d'Elvoria ne tourne : lancez d'abord elvoria --nogui");
            return 1;
        }
        return edit_stopped(data, name, folder, out, error);
    } catch (const std::exception& e) {
        error = e.what();
        return 1;
    }
}

std::string answer_service_command(const std::string& name, const std::string& body,
                                   const ServiceLinks& links) {
    // The path is taken only from a JSON object holding a string; otherwise it stays empty, which
    // the folder commands below do not accept.
    auto parsed = util::parse_outside_json(body);
    std::string path;
    if (parsed && parsed->is_object() && parsed->contains("path") && (*parsed)["path"].is_string())
        path = (*parsed)["path"].get<std::string>();
    Json answer;
    if (name == "pair" && links.pair) {
        answer = links.pair();
    } else if (name == "where" && links.where) {
        answer = links.where();
    } else if (name == "folders" && links.folders) {
        answer = links.folders();
    } else if ((name == "add-folder" || name == "remove-folder") && !path.empty() &&
               fs::path(path).is_absolute()) {
        if (name == "add-folder") {
            // Checked again on this side, since the folder may have changed after the asker looked
            // and the request need not have gone through run_service_switch.
            if (auto refusal = folder_refusal(path))
                return Json{{"error", *refusal}}.dump(-1, ' ', false, Json::error_handler_t::replace);
            answer = links.add_folder(path);
        } else {
            // The current list is fetched first, so an unlisted folder gets a clear error instead
            // of a removal that changes nothing.
            auto now = stored_folders(links.folders().value("folders", Json::array()));
            if (std::find(now.begin(), now.end(), path) == now.end())
                return Json{{"error", tr("{path} n'est pas un dossier de musique",
                                         {{"path", util::display_path(path)}})}}
                    .dump(-1, ' ', false, Json::error_handler_t::replace);
            answer = links.remove_folder(path);
        }
    } else {
        // Also reached for a known name whose callback is not set, and for a folder command whose
        // path is missing or relative.
        answer = Json{{"error", tr("Commande inconnue : {name}", {{"name", name}})}};
    }
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace elvoria::app
