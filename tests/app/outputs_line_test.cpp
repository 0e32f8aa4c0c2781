// The diagnostic's outputs line, from stand-in families: counts per kind in their fixed
// order, failures named by family, a late family left out.
#include <gtest/gtest.h>

#include <thread>

#include "elvoria/app/output_families.hpp"

using namespace elvoria;

namespace {

// An output that does nothing but report its kind, which is what the line counts. Identifier and
// name are the same string, and the address is a fixed filler.
class StandIn : public outputs::Output {
  public:
    StandIn(std::string id, std::string kind)
        : Output(id, id, "10.0.0.9"), kind_(std::move(kind)) {}
    std::string kind() const override { return kind_; }
    void play(const outputs::Media&) override {}
    void command(const std::string&, const Json&) override {}
    Json state() override { return Json::object(); }

  private:
    std::string kind_;
};

outputs::Family family(std::string key, std::vector<std::string> kinds) {
    outputs::Family f;
    f.key = std::move(key);
    // The lambda owns copies of the kinds and the key, because discovery runs after this function
    // has returned. The prefix is taken from f.key, as `key` has already been moved from. Devices
    // get ids such as dlna0 and dlna1.
    f.discover = [kinds, prefix = f.key](double) {
        outputs::Devices found;
        for (std::size_t i = 0; i < kinds.size(); ++i)
            found.push_back(std::make_shared<StandIn>(prefix + std::to_string(i), kinds[i]));
        return found;
    };
    return f;
}

outputs::Family failing(std::string key, std::string message) {
    outputs::Family f;
    f.key = std::move(key);
    // The return type must be written out: a lambda that only throws would be deduced as void and
    // would not fit the discover signature.
    f.discover = [message](double) -> outputs::Devices { throw std::runtime_error(message); };
    return f;
}

// Cuts at the last " (", so an earlier parenthesis in the line survives. Without one, rfind gives
// npos and the whole line comes back.
std::string without_library(const std::string& line) {
    return line.substr(0, line.rfind(" ("));
}

}  // namespace

TEST(OutputsLine, CountsEveryKindInItsOrderAndNamesFailedFamilies) {
    std::vector<outputs::Family> families;
    // Counting goes by each device's kind, not by its family: this family adds 2 to dlna and 1
    // each to musiccast and linkplay. The failed heos family keeps its zero and appears again
    // among the errors.
    families.push_back(family("dlna", {"dlna", "musiccast", "dlna", "linkplay"}));
    families.push_back(failing("heos", "réseau injoignable"));
    families.push_back(family("cast", {"chromecast"}));
    std::string line = app::outputs_line(std::move(families), 0.1);
    EXPECT_EQ(without_library(line),
              "Sorties : chromecast 1, dlna 2, airplay 0, heos 0, bluos 0, musiccast 1, "
              "linkplay 1 - erreurs {\"heos\": \"réseau injoignable\"}");
    EXPECT_EQ(line.substr(line.rfind(" (")).rfind(" (libsndfile-", 0), 0u) << line;
    EXPECT_EQ(line.back(), ')');
}

TEST(OutputsLine, NoFamilyAndNoDeviceStillGivesEveryKind) {
    // With no families the seven kinds are still listed at zero, and the error part is left out.
    EXPECT_EQ(without_library(app::outputs_line({}, 0.1)),
              "Sorties : chromecast 0, dlna 0, airplay 0, heos 0, bluos 0, musiccast 0, "
              "linkplay 0");
}
