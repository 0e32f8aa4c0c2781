#pragma once
// The French locale switched on for the whole process while a guard lives, as GTK does
// from the environment: "," becomes the decimal point of the C library. The locale is
// built once with localedef into a private folder, so the machine needs none installed.
#include <locale.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "elvoria/util/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::testing {

class FrenchLocale {
  public:
    FrenchLocale() {
        static const Built built = build();
        missing_ = built.missing;
        error_ = built.error;
        if (missing_ || !error_.empty()) return;
        ::setenv("LOCPATH", built.folder->path().c_str(), 1);
        if (!::setlocale(LC_ALL, "fr_FR.UTF-8")) {
            error_ = "setlocale(fr_FR.UTF-8) failed with LOCPATH " + built.folder->path().string();
            return;
        }
        if (std::strcmp(::localeconv()->decimal_point, ",") != 0)
            error_ = "the French locale does not use a decimal comma";
    }
    ~FrenchLocale() {
        ::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    FrenchLocale(const FrenchLocale&) = delete;
    FrenchLocale& operator=(const FrenchLocale&) = delete;

    // localedef is absent: the caller skips.
    bool missing() const { return missing_; }
    // Empty when the locale is on.
    const std::string& error() const { return error_; }

  private:
    struct Built {
        bool missing = false;
        std::string error;
        std::shared_ptr<TempDir> folder;
    };
    static Built build() {
        Built b;
        if (!util::find_on_path("localedef")) {
            b.missing = true;
            return b;
        }
        b.folder = std::make_shared<TempDir>();
        util::RunOptions o;
        o.timeout = std::chrono::seconds(60);
        auto r = util::run({"localedef", "-i", "fr_FR", "-f", "UTF-8",
                            (b.folder->path() / "fr_FR.UTF-8").string()},
                           o);
        // localedef warns (exit 1) about harmless things; the folder tells.
        if (!std::filesystem::exists(b.folder->path() / "fr_FR.UTF-8" / "LC_NUMERIC"))
            b.error = "localedef failed (" + std::to_string(r.exit_code) + "): " + r.err;
        return b;
    }
    bool missing_ = false;
    std::string error_;
};

}  // namespace elvoria::testing

// Skips the test when localedef is absent, fails it when the locale cannot be had.
#define ELVORIA_IN_FRENCH(guard)                                                         \
    ::elvoria::testing::FrenchLocale guard;                                              \
    if (guard.missing()) GTEST_SKIP() << "localedef is not installed (Debian: locales)"; \
    ASSERT_EQ(guard.error(), "")
