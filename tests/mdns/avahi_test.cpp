// The browser against a real responder: Debian's avahi-daemon in the responder's
// namespace, with a private configuration, services folder and runtime folder, announcing
// a speaker of each family from static service files.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "elvoria/outputs/mdns/browser.hpp"
#include "elvoria/util/process.hpp"
#include "tests/mdns/link.hpp"
#include "tests/support/temp_dir.hpp"

namespace elvoria::outputs::mdns {
namespace {

using namespace std::chrono_literals;
using testing::Link;
using testing::RESPONDER_IP;

// Runs avahi-daemon on one side of a Link and the Browser on the other, and compares what is
// resolved with the entries it was announced from. The table of services is written out as XML
// files, the daemon is started on them, and browsing is repeated until everything shows or 20
// seconds have passed. The test runs once with the mDNS port free and once with it held by another
// socket, which must put the browser in multicast and unicast mode respectively. Without the
// rights to make namespaces, or without the daemon, it is skipped.
const std::string MUSC = "_musc._tcp.local.";
const std::string CAST = "_googlecast._tcp.local.";
const std::string RAOP = "_raop._tcp.local.";
const std::string AIRPLAY = "_airplay._tcp.local.";

// One service as its file describes it. The type has no '.local.' ending here, as the daemon adds
// the domain; the comparisons append it.
struct Announced {
    std::string file, instance, type;
    int port;
    std::vector<std::pair<std::string, std::string>> txt;
};

// The names hold spaces, an @ and a dot to exercise escaping. Two entries share port 7000, so they
// can be told apart only by name and type.
const std::vector<Announced> SERVICES = {
    {"bluos", "Kitchen", "_musc._tcp", 11000, {{"model", "NODE"}, {"version", "4.2"}}},
    {"cast",
     "Living Room TV",
     "_googlecast._tcp",
     8009,
     {{"id", "9a8b7c6d5e4f"}, {"fn", "Living Room TV"}, {"md", "Chromecast Ultra"}}},
    {"raop", "AABBCCDDEEFF@Den 2.0", "_raop._tcp", 7000, {{"am", "AudioAccessory5,1"}}},
    {"airplay",
     "Den 2.0",
     "_airplay._tcp",
     7000,
     {{"deviceid", "AA:BB:CC:DD:EE:FF"}, {"manufacturer", "Apple Inc."}}},
};

// Escapes the two characters that cannot stand in element text. Quotes are left alone, so the
// result is not fit for an attribute.
std::string escape_xml(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else
            out += c;
    }
    return out;
}

std::string service_name(const Announced& a) {
    std::string out;
    for (char c : a.instance) {
        // A dot inside the instance must not look like the end of a label: 'Den 2.0' becomes 'Den
        // 2\.0._airplay._tcp.local.'.
        if (c == '.' || c == '\\') out += '\\';
        out += c;
    }
    return out + "." + a.type + ".local.";
}

struct Holder {
    const char* what;
    bool hold_port;  // another program keeps 5353 to itself on the browser's side
    Mode expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Holder.
void PrintTo(const Holder& c, std::ostream* os) {
    *os << c.what;
}

class MdnsAvahi : public ::testing::TestWithParam<Holder> {};

TEST_P(MdnsAvahi, FindsTheThreeFamiliesFromStaticServiceFiles) {
    if (!testing::can_make_namespaces()) GTEST_SKIP() << "needs root for network namespaces";
    auto daemon = util::find_on_path("avahi-daemon");
    // An ordinary user's PATH often lacks /usr/sbin, so the usual place is tried as well.
    if (!daemon && std::filesystem::exists("/usr/sbin/avahi-daemon"))
        daemon = "/usr/sbin/avahi-daemon";
    if (!daemon) GTEST_SKIP() << "avahi-daemon is not installed (scripts/install-deps --tests)";

    testing::TempDir dir;
    const auto services = dir / "services";
    std::filesystem::create_directories(services);
    for (const auto& a : SERVICES) {
        std::ofstream f(services / (a.file + ".service"));
        f << "<?xml version=\"1.0\" standalone='no'?>\n<service-group>\n  <name>"
          << escape_xml(a.instance) << "</name>\n  <service>\n    <type>" << a.type
          << "</type>\n    <port>" << a.port << "</port>\n";
        for (const auto& [k, v] : a.txt)
            f << "    <txt-record>" << escape_xml(k + "=" + v) << "</txt-record>\n";
        f << "  </service>\n</service-group>\n";
    }
    // Declared after the temporary folder and so destroyed before it, as the daemon works on files
    // in that folder.
    Link link;
    {
        // The block closes the file, so its text is on disk before the daemon starts and reads it.
        std::ofstream conf(dir / "avahi-daemon.conf");
        conf << "[server]\nhost-name=elvoria-avahi\ndomain-name=local\nuse-ipv4=yes\n"
                "use-ipv6=no\nallow-interfaces="
             << link.responder_interface()
             << "\nenable-dbus=no\n\n[wide-area]\nenable-wide-area=no\n\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n\n"
                "[reflector]\nenable-reflector=no\n";
    }
    // Its own mount namespace: the runtime folder (pid file, socket) and the services
    // folder are private to this run.
    link.spawn({"unshare", "-m", "--propagation", "private", "sh", "-c",
                "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && "
                "mount --bind \"$1\" /etc/avahi/services && "
                "exec \"$3\" -f \"$2\" --no-drop-root --no-chroot --no-rlimits --no-proc-title",
                "sh", services.string(), (dir / "avahi-daemon.conf").string(), daemon->string()});

    int fd = -1;
    if (GetParam().hold_port) {
        // Bound without any address-sharing option, so the port cannot be shared. The zeroed
        // address means every local address.
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(MDNS_PORT);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // The daemon probes its names before it announces them: browse until all show.
    std::vector<Service> found;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        // Each round starts a new browser, so its mode is checked afresh and names missed by an
        // earlier round are asked for again.
        Browser b({MUSC, CAST, RAOP, AIRPLAY}, BrowseOptions{{link.browser_interface()}});
        EXPECT_EQ(b.mode(), GetParam().expected);
        std::this_thread::sleep_for(1500ms);
        found = b.resolve_all(b.names(), 3s);
        if (found.size() >= SERVICES.size()) break;
    }
    // The port is held until the last browser is done, since the expected mode depends on it.
    if (fd >= 0) ::close(fd);
    ASSERT_EQ(found.size(), SERVICES.size());
    for (const auto& a : SERVICES) {
        const Service* s = nullptr;
        // The order of the results is not relied on: each entry is looked up by its full escaped
        // name.
        for (const auto& f : found)
            if (f.name == service_name(a)) s = &f;
        ASSERT_TRUE(s) << service_name(a);
        EXPECT_EQ(s->instance, a.instance);
        EXPECT_EQ(s->type, a.type + ".local.");
        EXPECT_EQ(s->host, "elvoria-avahi.local.");
        EXPECT_EQ(s->port, a.port);
        // IPv4 first; the daemon adds its link-local IPv6 address, carried over IPv4.
        ASSERT_FALSE(s->addresses.empty());
        EXPECT_EQ(s->addresses.front(), RESPONDER_IP);
        for (std::size_t i = 1; i < s->addresses.size(); ++i)
            EXPECT_EQ(s->addresses[i].rfind("fe80:", 0), 0u) << s->addresses[i];
        // With equal sizes and every expected pair present, no additional TXT entry can go
        // unnoticed.
        EXPECT_EQ(s->txt.size(), a.txt.size());
        for (const auto& [k, v] : a.txt) EXPECT_EQ(s->property(k), v) << k;
    }
}

const Holder HOLDERS[] = {
    {"port_free", false, Mode::multicast},
    {"port_held", true, Mode::unicast},
};

// The texts also become test names, which may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Holders, MdnsAvahi, ::testing::ValuesIn(HOLDERS),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace elvoria::outputs::mdns
