// The maintenance section and the information sheet in Chromium, against answers the
// script gives in the program's place (see page_modules.mjs).
#include <gtest/gtest.h>

#include "elvoria/util/json.hpp"
#include "elvoria/util/process.hpp"

using namespace elvoria;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a Node script on the web folder and checks the single JSON report it prints about the page.
// The report holds the texts the page showed after each action, the list of calls the page made,
// and the content of the information sheet. The texts are checked first, then the order of the
// calls, which ties each message to a request, and the sheet last.
TEST(PageModules, MaintenanceResultsAndTheInformationSheet) {
    if (!util::find_on_path("node") || !fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "node or chromium missing";
    util::RunOptions ro;
    ro.timeout = 120s;
    ro.cwd = ELVORIA_E2E_DIR;
    auto r = util::run({"node", "page_modules.mjs", ELVORIA_SOURCE_DIR "/elvoria/web"}, ro);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Anything printed before the first brace is dropped. If there is no brace at all, substr
    // throws and the test fails.
    Json report = Json::parse(r.out.substr(r.out.find('{')));
    EXPECT_EQ(report["errors"], Json::array()) << report.dump(2);

    // A button says its action in a word and is named by the row's whole sentence.
    ASSERT_GE(report["rows"].size(), 6u) << report.dump(2);
    for (const auto& row : report["rows"]) {
        const std::string text = row["text"], button = row["button"], name = row["name"];
        EXPECT_NE(button, text) << row.dump();
        EXPECT_EQ(name, text) << row.dump();
        // rfind with position 0 can match only at the start, so the accessible name must begin
        // with the word shown on the button.
        EXPECT_EQ(name.rfind(button, 0), 0u) << row.dump();
    }
    EXPECT_EQ(report["restart_dialogs"], 0);
    EXPECT_EQ(report["backup_cancelled"], "");
    EXPECT_EQ(report["backup_done"],
              "Sauvegarde écrite : /home/u/Elvoria-sauvegarde.zip (3 pochettes, 2,0 Mo)");
    // The same quantity is written with a decimal comma and Ko in French, and with a point and KB
    // in English.
    EXPECT_EQ(report["sizes"]["fr"], "Utilisé : 244,8 Ko / 1,0 Mo");
    EXPECT_EQ(report["sizes"]["en"], "Used: 244.8 KB / 1.0 MB");
    EXPECT_EQ(report["restore_refused"], "Ce fichier n'est pas une sauvegarde Elvoria.");
    EXPECT_EQ(report["restore_refused_marked"], 1);
    const std::string staged = report["restore_staged"];
    EXPECT_NE(staged.find("/home/u/b.zip"), std::string::npos) << staged;
    EXPECT_NE(staged.find("2 pochettes"), std::string::npos) << staged;
    EXPECT_NE(staged.find("Dossiers : /m"), std::string::npos) << staged;
    EXPECT_NE(staged.find("Redémarrer maintenant"), std::string::npos) << staged;
    EXPECT_EQ(report["restore_cancelled"], "Restauration annulée : rien ne sera remplacé.");
    EXPECT_EQ(report["plays"], "5 écoutes lues, 0 mises à jour");
    EXPECT_EQ(report["playlist_cancelled"], "");

    std::vector<std::string> methods;
    for (const auto& c : report["calls"]) methods.push_back(c[0]);
    // The whole list is compared, so an extra, missing or misplaced call fails. In particular,
    // restart occurs once, after the import_backup that follows cancel_import.
    EXPECT_EQ(methods, (std::vector<std::string>{"export_backup", "export_backup", "import_backup",
                                                 "import_backup", "cancel_import", "import_backup",
                                                 "restart", "import_plays", "import_playlist",
                                                 "file_info", "file_info"}));
    // Counting from 0 in the list above, entry 9 is the first file_info. Each entry holds the
    // method's name and then an array of its arguments.
    EXPECT_EQ(report["calls"][9][1], Json::array({7}));

    const Json& sheet = report["sheet"];
    EXPECT_EQ(sheet["title"], "Tune");
    ASSERT_EQ(sheet["sections"].size(), 3u) << sheet.dump(2);
    EXPECT_EQ(sheet["sections"][0]["title"], "File");
    EXPECT_EQ(sheet["sections"][0]["rows"][2], Json::array({"Library", "not in library"}));
    // Sizes are divided by 1024: 12345 / 1024 is 12.06, shown as 12.1, where a division by 1000
    // would show 12.3.
    EXPECT_EQ(sheet["sections"][1]["rows"][0], Json::array({"Size", "12 345 bytes (12.1 KB)"}));
    EXPECT_EQ(sheet["sections"][1]["rows"][1],
              Json::array({"Original clock", "PAL (50 Hz) — played as PAL by Elvoria"}));
    EXPECT_EQ(sheet["sections"][2]["rows"][0], Json::array({"01", "hello"}));
    EXPECT_EQ(report["sheet_closed"], "closed");
    EXPECT_EQ(report["sheet_error"], "Titre introuvable");
}
