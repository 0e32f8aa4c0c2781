// With the debug log on, whatever a phone sends ends up bounded and masked in it,
// and never brings the program down.
#include <gtest/gtest.h>

#include "tests/app/service.hpp"
#include "tests/support/temp_dir.hpp"

using namespace elvoria;
using elvoria::testing::read_text;
using elvoria::testing::Service;
using elvoria::testing::TempDir;
namespace fs = std::filesystem;

TEST(PhoneLog, AHugeBadIdIsLoggedCutAndMasked) {
    TempDir base;
    Service service(base.path(), "fr", Json{{"elite", true}, {"debug_log", true}});
    ASSERT_EQ(service.failure, "");
    // The bad id is echoed into the error, and the error into the log.
    const std::string secret(40000, 'a');
    Json answer =
        service.call("add_to_playlist", Json::array({1, Json::array({"token=" + secret})}));
    EXPECT_TRUE(answer.is_object() && answer.contains("error")) << answer.dump().substr(0, 200);
    ASSERT_TRUE(service.child.running()) << "the program went down";
    EXPECT_TRUE(service.call("status").contains("stats"));

    const std::string log = read_text(base / "Elvoria" / "debug.log");
    auto at = log.find("add_to_playlist");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("token=***"), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(line.find("aaaaaaaa"), std::string::npos);
    EXPECT_LT(line.size(), 5000u);
}
