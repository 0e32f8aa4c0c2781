/*
 * Turns French message texts into the interface language and formats numbers and sizes to match.
 * One process-wide atomic, LANG, holds the current choice: set_language writes it, from an
 * explicit setting or from the environment, and tr and number_text read it on each call, so a
 * change takes effect with the next text produced. Translation goes from the French text through a
 * hash index, built once over the table, to the English one, and falls back to the French when no
 * entry matches. Texts with placeholders are translated first and filled afterwards, because the
 * table holds them unfilled.
 */
#include "elvoria/core/i18n.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <unordered_map>

#include "elvoria/util/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace elvoria::i18n {

// Starts as French, so a text asked for before set_language runs comes out untranslated. What is
// stored must outlive every reader, since readers take the bare pointer with no lock: string
// literals meet that, a pointer into a temporary string would not.
std::atomic<const char*> LANG{"fr"};

// The table is a local static, so it is built on the first call, with concurrent first callers
// waiting for it. Its string_views point at literals, which live as long as the process, so views
// and references taken from it stay valid.
const std::vector<std::pair<std::string_view, std::string_view>>& EN() {
    // Each pair is the French key, then the English text. The key has to equal the text given to
    // tr byte for byte, accents, punctuation and the space before a colon included; changing a
    // French message at its call site without changing it here makes it appear in French to
    // English users. Placeholder names such as {name} or {path} stay identical on both sides,
    // because the same values fill whichever text is chosen. Neighbouring literals with no comma
    // between them join into one string, so a lost comma silently merges a key with its
    // translation.
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"Port {port} indisponible : {msg}",
         "Port {port} unavailable: {msg}"},
        {"Appareil",
         "Device"},
        {"Fonction disponible seulement sur le PC",
         "Only available on the PC"},
        {"Code incorrect ou expiré : demandez un nouveau code sur le PC",
         "Wrong or expired code: ask for a new code on the PC"},
        {"Appareil non jumelé",
         "Device not paired"},
        {"Activez d'abord le téléchargement des pochettes",
         "Turn on cover downloads first"},
        {"Album introuvable",
         "Album not found"},
        {"Titre introuvable",
         "Track not found"},
        {"Ce dossier n'est pas dans vos dossiers de musique",
         "This folder is not one of your music folders"},
        {"Format non reconnu par Elvoria",
         "Format not supported by Elvoria"},
        {"Playlist introuvable",
         "Playlist not found"},
        {"Aucun titre à lire",
         "Nothing to play"},
        {"Réglage inconnu",
         "Unknown setting"},
        {"conversion MP3 impossible : {msg}",
         "MP3 conversion failed: {msg}"},
        {"conversion impossible",
         "conversion failed"},
        {"Sauvegarde Elvoria (*.zip)",
         "Elvoria backup (*.zip)"},
        {"Écoutes Elvoria (*.json)",
         "Elvoria plays (*.json)"},
        {"Ce fichier n'est pas une sauvegarde Elvoria.",
         "This file is not an Elvoria backup."},
        {"Sauvegarde incomplète ou modifiée : import annulé.",
         "Incomplete or modified backup: import cancelled."},
        {"Sauvegarde trop volumineuse.",
         "Backup too large."},
        {"Ce fichier n'est pas un export d'écoutes Elvoria.",
         "This file is not an Elvoria plays export."},
        {"Le mode elite n'est pas activé.",
         "Elite mode is not on."},
        {"YouTube n'est pas disponible.",
         "YouTube is not available."},
        {"◀ YouTube",
         "◀ YouTube"},
        {"Son sur Sonos",
         "Sound on Sonos"},
        {"Son sur ce PC",
         "Sound on this PC"},
        {"Cliquez pour activer le son",
         "Click to turn the sound on"},
        {"⛶ Plein écran (F)",
         "⛶ Full screen (F)"},
        {"Journal (*.log)",
         "Log (*.log)"},
        {"Aucun dossier de musique configuré",
         "No music folder configured"},
        {"Dossier introuvable ou inaccessible : {folders}",
         "Folder not found or not reachable: {folders}"},
        {"Dossier inaccessible, ignoré pour ce scan : {folders}",
         "Folder not reachable, skipped for this scan: {folders}"},
        {"conversion indisponible",
         "conversion not available"},
        {"conversion du SID trop lente",
         "SID conversion too slow"},
        {"conversion Amiga trop lente",
         "Amiga conversion too slow"},
        {"conversion HD impossible : {msg}",
         "HD conversion failed: {msg}"},
        {"conversion du SID impossible",
         "SID conversion failed"},
        {"UADE n'a pas pu lire ce fichier",
         "UADE could not read this file"},
        {"L'enceinte est occupée (chargement du titre), réessayez.",
         "The speaker is busy (loading the track), try again."},
        {"Enceinte introuvable, relancez la recherche.",
         "Speaker not found, search again."},
        {"UADE n'est pas installé dans WSL",
         "UADE is not installed in WSL"},
        {"Playlist M3U (*.m3u8;*.m3u)",
         "M3U playlist (*.m3u8;*.m3u)"},
        {"Tous les fichiers (*.*)",
         "All files (*.*)"},
        // The command line's own help.
        {"Utilisation : elvoria [--check | --nogui] [FICHIER…]",
         "Usage: elvoria [--check | --nogui] [FILE…]"},
        {"écrit diagnostic.txt dans le dossier de données et se termine",
         "writes diagnostic.txt in the data folder and exits"},
        {"fonctionne sans fenêtre, comme service de télécommande pour les téléphones",
         "runs without a window, as a remote-control service for phones"},
        {"affiche cette aide et se termine",
         "shows this help and exits"},
        {"affiche la version et se termine",
         "shows the version and exits"},
        {"Les fichiers donnés sont ouverts comme morceaux temporaires et le premier est joué.",
         "Files given are opened as temporary tracks and the first one plays."},
        {"Compilé avec",
         "Built with"},
        {"option inconnue {name}, ignorée (voir --help)",
         "unknown option {name}, ignored (see --help)"},
        {"La bibliothèque était endommagée : elle a été mise de côté ({name}) et une nouvelle a été créée.",
         "The library was damaged: it was set aside ({name}) and a new one was created."},
        // The interface's own dispatcher and argument checks.
        {"Méthode inconnue : {method}",
         "Unknown method: {method}"},
        {"Aucune fenêtre",
         "No window"},
        {"erreur inconnue",
         "unknown error"},
        {"arguments illisibles",
         "unreadable arguments"},
        {"argument {n} manquant",
         "argument {n} missing"},
        {"argument {n} : entier attendu",
         "argument {n}: integer expected"},
        {"argument {n} : nombre attendu",
         "argument {n}: number expected"},
        {"liste d'identifiants attendue",
         "list of ids expected"},
        {"identifiant invalide : {value}",
         "invalid id: {value}"},
        {"limit : nombre attendu",
         "limit: number expected"},
        {"chemin attendu",
         "path expected"},
        {"bande {n} : nombre attendu",
         "band {n}: number expected"},
        {"n : entier attendu",
         "n: integer expected"},
        // Library and interface API bounds.
        {"Trop de demandes en cours : réessayez dans un instant",
         "Too many requests in progress: try again in a moment"},
        {"Une playlist ne peut pas dépasser {max} morceaux",
         "A playlist cannot hold more than {max} tracks"},
        {"Liste trop longue : {max} éléments au plus",
         "List too long: {max} items at most"},
        {"Enceinte {name} injoignable : {msg}",
         "Speaker {name} not reachable: {msg}"},
        {"connexion refusée",
         "connection refused"},
        {"pas de réponse à temps",
         "no answer in time"},
        {"connexion coupée",
         "connection cut"},
        {"adresse introuvable",
         "address not found"},
        {"réponse non HTTP",
         "not an HTTP reply"},
        {"erreur réseau",
         "network error"},
        {"Réponse trop volumineuse de l'enceinte {name}",
         "Reply too large from speaker {name}"},
        {"Réponse illisible de l'enceinte {name}",
         "Unreadable reply from speaker {name}"},
        {"L'enceinte {name} a répondu {status} à {action}",
         "Speaker {name} answered {status} to {action}"},
        {"L'enceinte {name} a refusé {action} sans code d'erreur",
         "Speaker {name} refused {action} without an error code"},
        {"L'enceinte {name} a refusé {action} (erreur UPnP {code})",
         "Speaker {name} refused {action} (UPnP error {code})"},
        {"Groupe illisible pour l'enceinte {name}",
         "Unreadable group for speaker {name}"},
        {"Description illisible de l'enceinte {name}",
         "Unreadable description from speaker {name}"},
        // Other speakers.
        {"Enceinte {name} injoignable",
         "Speaker {name} not reachable"},
        {"{name} ne peut pas ouvrir le lecteur Chromecast",
         "{name} cannot open the Chromecast player"},
        {"{name} n'a pas pu lire ce titre",
         "{name} could not play this track"},
        {"{name} a interrompu le chargement du titre",
         "{name} cancelled loading the track"},
        {"{name} a refusé la commande",
         "{name} refused the command"},
        {"{name} ne peut pas avancer dans ce titre",
         "{name} cannot skip ahead in this track"},
        {"Valeur invalide : {value}",
         "Invalid value: {value}"},
        {"Position de départ hors de la liste",
         "Starting position outside the list"},
        {"Adresse inconnue pour l'enceinte {name}",
         "No known address for speaker {name}"},
        // AirPlay failures, under the speaker's name.
        {"AirPlay {name} : {msg}",
         "AirPlay {name}: {msg}"},
        {"l'enceinte a refusé la lecture",
         "the speaker refused to play"},
        {"l'enceinte ne répond pas",
         "the speaker does not answer"},
        {"ce titre ne peut pas être lu",
         "this track cannot be played"},
        {"la conversion du titre n'a pas abouti à temps",
         "the track's conversion did not finish in time"},
        {"la clé de chiffrement de l'enceinte est illisible",
         "the speaker's encryption key cannot be read"},
        // Backup and restore from the command line and the settings page.
        {"FICHIER",
         "FILE"},
        {"écrit la sauvegarde complète du dossier de données dans FICHIER et se termine, même quand Elvoria tourne",
         "writes the full backup of the data folder to FILE and exits, even while Elvoria runs"},
        {"vérifie la sauvegarde FICHIER et la prépare pour le prochain démarrage",
         "checks the backup FILE and stages it for the next start"},
        {"écrit les écoutes dans FICHIER et se termine",
         "writes the play counts to FILE and exits"},
        {"ajoute les écoutes de FICHIER (le plus grand compte l'emporte) et se termine",
         "merges the play counts of FILE (the larger count wins) and exits"},
        {"l'option {name} demande un nom de fichier",
         "option {name} needs a file name"},
        {"Sauvegarde vérifiée et prête ({covers} pochettes) : elle sera appliquée au prochain démarrage",
         "Backup checked and staged ({covers} covers): it will be applied at the next start"},
        {"{read} écoutes lues dans {path}, {updated} mises à jour",
         "{read} play counts read from {path}, {updated} updated"},
        {"{count} écoutes exportées dans {path}",
         "{count} play counts exported to {path}"},
        {"Sauvegarde écrite dans {path} ({covers} pochettes, {size} octets)",
         "Backup written to {path} ({covers} covers, {size} bytes)"},
        // The window's own module.
        {"Impossible d'ouvrir une fenêtre : module graphique absent ({path})",
         "Cannot open a window: the graphical module is missing ({path})"},
        {"Impossible d'ouvrir une fenêtre : module graphique illisible ({path}) : {reason}",
         "Cannot open a window: the graphical module cannot be loaded ({path}): {reason}"},
        {"Impossible d'ouvrir une fenêtre : le module graphique {path} vient d'une autre version",
         "Cannot open a window: the graphical module {path} comes from another version"},
        {"Impossible d'ouvrir une fenêtre : aucun affichage disponible",
         "Cannot open a window: no display available"},
        {"Fichier introuvable : {path}",
         "File not found: {path}"},
        {"Aucun code de jumelage valide : pour en obtenir un, lancez elvoria --pair",
         "No valid pairing code: to get one, run elvoria --pair"},
        {"Code de jumelage (10 minutes) : {code}",
         "Pairing code (10 minutes): {code}"},
        {"Aucune instance d'Elvoria ne tourne : lancez d'abord elvoria --nogui",
         "No Elvoria instance is running: start elvoria --nogui first"},
        {"L'accès à distance n'est pas activé dans l'instance en cours",
         "Remote access is not turned on in the running instance"},
        {"Elvoria démarre ou s'arrête en ce moment : réessayez dans un instant",
         "Elvoria is starting or stopping right now: try again in a moment"},
        {"{path} n'existe pas",
         "{path} does not exist"},
        {"{path} n'est pas un dossier",
         "{path} is not a folder"},
        {"{path} n'est pas un dossier de musique",
         "{path} is not a music folder"},
        {"l'option {name} demande un dossier",
         "option {name} needs a folder"},
        {"Commande inconnue : {name}",
         "Unknown command: {name}"},
        {"Réglages illisibles mis de côté dans {file} : les réglages par défaut s'appliquent",
         "Unreadable settings set aside in {file}: the default settings apply"},
        {"La sauvegarde a été restaurée : ce qu'elle a remplacé est gardé dans le dossier de "
         "données, sous « avant-import ».",
         "The backup was restored: what it replaced is kept in the data folder, under "
         "\"avant-import\"."},
        {"une autre instance tourne déjà (max_instances atteint)",
         "another instance is already running (max_instances reached)"},
        {"une autre instance sert déjà les téléphones (max_instances atteint) :",
         "another instance already serves the phones (max_instances reached):"},
        {"DOSSIER",
         "FOLDER"},
        {"demande à l'instance en cours un code de jumelage pour un téléphone",
         "asks the running instance for a pairing code for a phone"},
        {"ajoute le dossier DOSSIER à la musique, à l'instance en cours ou aux réglages, et se termine",
         "adds the folder FOLDER to the music, in the running instance or in the settings, and exits"},
        {"retire le dossier DOSSIER de la musique et se termine",
         "removes the folder FOLDER from the music and exits"},
        {"affiche les dossiers de musique, un par ligne, et se termine",
         "lists the music folders, one a line, and exits"},
        // Texts that stayed French in English: pairing, the window, the headless
        // service, the installation, the speakers' own failures.
        {"Jumelage impossible à enregistrer : {msg}",
         "Pairing could not be saved: {msg}"},
        {"{app} {version} sans interface (--nogui)",
         "{app} {version} without a window (--nogui)"},
        {"liste des formats UADE vide",
         "UADE's list of formats is empty"},
        {"désactivé (ELVORIA_NO_UADE)",
         "turned off (ELVORIA_NO_UADE)"},
        {"UADE intégré incomplet : {path} : {reason}",
         "built-in UADE incomplete: {path}: {reason}"},
        {"WSL n'est pas installé",
         "WSL is not installed"},
        {"bash introuvable",
         "bash not found"},
        {"WSL ne répond pas (plus de {seconds} s)",
         "WSL does not answer (over {seconds} s)"},
        {"UADE ne répond pas (plus de {seconds} s)",
         "UADE does not answer (over {seconds} s)"},
        {"WSL inaccessible : {reason}",
         "WSL not reachable: {reason}"},
        {"UADE ne peut pas être lancé : {reason}",
         "UADE cannot be started: {reason}"},
        {"UADE introuvable dans WSL",
         "UADE not found in WSL"},
        {"UADE introuvable dans WSL ({detail})",
         "UADE not found in WSL ({detail})"},
        {"UADE introuvable : {path} n'est pas installé",
         "UADE not found: {path} is not installed"},
        {"UADE incomplet : {path} illisible ({detail})",
         "UADE incomplete: {path} cannot be read ({detail})"},
        {"UADE n'est pas installé",
         "UADE is not installed"},
        {"Ko",
         "KB"},
        {"Mo",
         "MB"},
        {"{n} octets ({size})",
         "{n} bytes ({size})"},
        {"paquet de la distribution",
         "distribution package"},
        {"installé par cmake --install dans {prefix}",
         "installed by cmake --install in {prefix}"},
        {"lancé depuis son dossier de compilation {folder}",
         "run from its build folder {folder}"},
        {"compilé depuis les sources",
         "built from source"},
        {"pas de groupes sur cet appareil",
         "no groups on this device"},
        {"Appareil introuvable, relancez la recherche.",
         "Device not found, search again."},
        {"position illisible",
         "unreadable position"},
        {"commande inconnue : {name}",
         "unknown command: {name}"},
        {"la recherche n'a pas abouti",
         "the search did not succeed"},
        {"le convertisseur n'écrit pas le son attendu",
         "the converter does not write the expected sound"},
    };
    return table;
}

namespace {

// Hash lookup over the same literals as EN(), so that tr does not walk the whole table for each
// message. The keys are views, not copies, which lets tr search with its own string_view without
// allocating.
const std::unordered_map<std::string_view, std::string_view>& en_index() {
    // The lambda runs once, on the first English lookup; the map is const from then on, so threads
    // can search it together without a lock. A process that stays in French does not build it
    // through tr.
    static const auto index = [] {
        std::unordered_map<std::string_view, std::string_view> m;
        // emplace leaves an existing key alone: if a French text were listed twice, the first
        // entry would win and the later one would have no effect here.
        for (const auto& [fr, en] : EN()) m.emplace(fr, en);
        return m;
    }();
    return index;
}

// Gives the same answer for an unset and an empty variable, so that an empty LC_ALL, for example,
// does not stop the search before LANG. The value is copied at once, because the pointer from
// getenv may stop being valid when the environment is changed later.
std::optional<std::string> env_nonempty(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The numeric language identifier of the user's Windows interface. Other systems have none and
// return nothing, which does no harm there because automatic_language settles the matter from the
// locale variables before it looks at this argument.
std::optional<unsigned> system_langid() {
#ifdef _WIN32
    return static_cast<unsigned>(GetUserDefaultUILanguage());
#else
    return std::nullopt;
#endif
}

}  // namespace

// Everything it depends on comes in as arguments, so each platform's rules can be exercised on any
// system with a made-up environment. The order is ELVORIA_LANG, then either the locale variables
// or the Windows identifier, and the result is "fr" or "en" on every path. The reader must hold a
// callable: an empty std::function throws when called.
std::string automatic_language(bool windows, const EnvReader& env,
                               std::optional<unsigned> windows_langid) {
    // Applies on both platforms and accepts exactly "fr" or "en". Something like "FR" or "fr_FR"
    // is not an error; it is passed over and the choice goes on as if the variable were unset.
    if (auto forced = env("ELVORIA_LANG"); forced && (*forced == "fr" || *forced == "en"))
        return *forced;
    if (!windows) {
        // The order matters, as the first variable with a value decides alone, even when a later
        // one says French: LANGUAGE=de with LANG=fr_FR.UTF-8 gives "en". It follows gettext's own
        // precedence, where LANGUAGE comes before LC_ALL, LC_MESSAGES and LANG.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
            auto v = env(name);
            // Emptiness is tested again because the reader is supplied by the caller and may
            // return an empty string. Looking at the start of the value accepts regional forms
            // such as fr_CA.UTF-8, and in a list such as "en:fr" the first language counts, giving
            // "en".
            if (v && !v->empty()) return util::starts_with_nocase(*v, "fr") ? "fr" : "en";
        }
        // None of the four variables has a value: English here, whereas a missing identifier on
        // Windows gives French.
        return "en";
    }
    if (!windows_langid) return "fr";
    // The low ten bits of a Windows language identifier are the primary language, 0x0C being
    // French, and the bits above are the region. Masking therefore takes in every French variant:
    // 0x040C (France) and 0x0C0C (Canada) both leave 0x0C, while 0x0409 (United States) leaves
    // 0x09 and gives "en".
    return (*windows_langid & 0x3FF) == 0x0C ? "fr" : "en";
}

// In spite of its name it serves every platform: it feeds the real environment and system
// identifier to automatic_language, and the build target picks which set of rules applies.
std::string windows_language() {
#ifdef _WIN32
    return automatic_language(true, env_nonempty, system_langid());
#else
    return automatic_language(false, env_nonempty, system_langid());
#endif
}

// The one function here that writes LANG. The environment is consulted afresh on each automatic
// call, and the code that was settled on is returned, so the caller learns what an automatic
// setting turned into.
std::string set_language(const std::optional<std::string>& setting) {
    // The match is exact, so "EN" or "en_US" counts as automatic. windows_language runs only in
    // that case: an explicit setting wins even over ELVORIA_LANG.
    std::string chosen =
        setting && (*setting == "fr" || *setting == "en") ? *setting : windows_language();
    // Stores a literal rather than chosen.c_str(): the string dies when this function returns, and
    // other threads would be left reading freed memory.
    LANG.store(chosen == "en" ? "en" : "fr");
    return LANG.load();
}

// Returns a copy, so the result does not change if the language is switched while the caller still
// holds it.
std::string language() {
    return LANG.load();
}

// Accepts any text, known or not, and does not fail on a missing entry. Only unfilled texts can
// match: once {name} has been replaced by a speaker's name, the key is no longer found and the
// French comes back, which is why messages with values go through the overload below.
std::string tr(std::string_view fr) {
    // Wrapping the pointer in a string_view compares the characters; comparing the bare pointers
    // would depend on whether equal literals share an address.
    if (std::string_view(LANG.load()) == "en") {
        auto it = en_index().find(fr);
        if (it != en_index().end()) return std::string(it->second);
    }
    return std::string(fr);
}

// Works on the text instead of a number, so the caller's rounding and count of decimals are kept.
// Traced with "12345.6": point and digits are both 5, a separator goes in before the third digit,
// and the result is "12 345,6" in French or "12,345.6" in English. An empty text gives an empty
// text.
std::string number_text(std::string_view plain) {
    // Read once for the whole call, so the thousands and decimal separators agree even if another
    // thread switches the language meanwhile.
    const bool french = std::string_view(LANG.load()) != "en";
    // With no point in the text, find returns npos, which min brings down to the length: the whole
    // text is then the integer part and the decimal step is skipped.
    const std::size_t point = std::min(plain.find('.'), plain.size());
    // Counts the leading digits, the only part that is grouped. The cast to unsigned char in the
    // loop is needed because isdigit is undefined for negative char values, which bytes of
    // accented text can be.
    std::size_t digits = 0;
    while (digits < point && std::isdigit(static_cast<unsigned char>(plain[digits]))) ++digits;
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) {
        // digits - i is how many digits are still to be written, so a separator falls where a
        // multiple of three remains. With "1234567" that is before i = 1 (six left) and i = 4
        // (three left). The i > 0 test keeps "123" from starting with a separator.
        if (i > 0 && (digits - i) % 3 == 0) out += french ? ' ' : ',';
        out += plain[i];
    }
    // Whatever stops the digit count before the point is copied unchanged. A leading minus sign
    // stops it at once, so "-1234.5" comes out ungrouped, as "-1234,5" in French; "nan" passes
    // through whole.
    if (digits < point) out += plain.substr(digits, point - digits);
    if (point < plain.size()) out += (french ? ',' : '.') + std::string(plain.substr(point + 1));
    return out;
}

// Units are powers of 1024, and the limit of 1048576 is 1024 times 1024. For example 250675 bytes
// divide to 244.8 kilobytes, and exactly 1048576 bytes is already "1,0 Mo". The unit is chosen
// before rounding, so 1048575 bytes reads "1 024,0 Ko". fmt writes a point whatever the C locale,
// unless asked otherwise, and number_text relies on finding it.
std::string size_text(std::uint64_t bytes) {
    if (bytes < 1048576)
        return number_text(fmt::format("{:.1f}", static_cast<double>(bytes) / 1024)) + " " +
               tr("Ko");
    // The largest unit, so bigger sizes just grow in digits: 5 GiB is "5 120,0 Mo" in French and
    // "5,120.0 MB" in English.
    return number_text(fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576)) + " " +
           tr("Mo");
}

// Translation has to come before filling, since the key contains the placeholders themselves. In
// English, "Une playlist ne peut pas dépasser {max} morceaux" with max set to 500 first becomes
// the English sentence, still holding {max}, and then receives the 500. The values are inserted as
// given: one that needs translating must go through tr before it is passed in.
std::string tr(std::string_view fr, const Values& values) {
    std::string text = tr(fr);
    // Without values the text is returned as it is, braces included.
    if (values.empty()) return text;
    return util::fill_placeholders(text, values);
}

}  // namespace elvoria::i18n
