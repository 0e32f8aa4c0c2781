// The readers of speaker replies and the texts the program sends, on hostile input too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "elvoria/core/i18n.hpp"
#include "elvoria/sonos/errors.hpp"
#include "elvoria/sonos/soap.hpp"
#include "elvoria/sonos/sonos.hpp"
#include "elvoria/sonos/ssdp.hpp"
#include "elvoria/sonos/xml_parse.hpp"

using namespace elvoria;
using namespace elvoria::sonos;

namespace {

// Feeds texts to the Sonos readers and checks what they return, reject or throw, then checks the
// texts the program writes and the retry loop. Most tests walk a table of inputs with their
// expected results. The writers are tested by reading their output back with the matching reader,
// so both sides must agree on escaping. The last test runs each recorded reply through a table
// keyed by file name. The helper here wraps a fragment in a SOAP body, so that the cases show only
// the part that differs.
std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

TEST(SoapReply, ValuesFaultsAndGarbage) {
    // With readable false, parsing must throw and the other fields are ignored. An absent fault
    // means a normal reply, while an empty one means a fault that carries no error code; the two
    // must not be confused.
    struct Case {
        std::string body;
        bool readable;
        std::optional<std::string> fault;
        std::string volume;
    };
    // Left open on purpose: each case using it closes UPnPError and detail itself, with or without
    // an errorCode in between.
    const std::string upnp = "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">";
    // The code " 701 " has to come back trimmed. OtherResponse is well-formed but answers another
    // action, so it counts as unreadable, just like broken XML, an empty body or an HTML error
    // page.
    for (const auto& c : std::vector<Case>{
             {envelope("<u:GetVolumeResponse "
                       "xmlns:u=\"x\"><CurrentVolume>42</CurrentVolume></u:GetVolumeResponse>"),
              true,
              {},
              "42"},
             // Other prefixes, same meaning.
             {"<E:Envelope "
              "xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><m:GetVolumeResponse "
              "xmlns:m=\"x\"><CurrentVolume>7</CurrentVolume></m:GetVolumeResponse></E:Body></"
              "E:Envelope>",
              true,
              {},
              "7"},
             {envelope("<s:Fault><faultcode>s:Client</faultcode>" + upnp +
                       "<errorCode> 701 </errorCode></UPnPError></detail></s:Fault>"),
              true, "701", ""},
             {envelope("<s:Fault><faultcode>s:Client</faultcode>" + upnp +
                       "</UPnPError></detail></s:Fault>"),
              true, "", ""},
             {envelope("<s:Fault><faultstring>oops</faultstring></s:Fault>"), true, "", ""},
             {envelope("<u:OtherResponse/>"), false, {}, ""},
             {"<s:Envelope><s:Body><u:GetVolumeResponse><broken", false, {}, ""},
             {"", false, {}, ""},
             {"<html>503</html>", false, {}, ""},
         }) {
        if (!c.readable) {
            EXPECT_THROW(parse_soap_reply(c.body, "GetVolume", "10.0.0.9"), NetworkError) << c.body;
            continue;
        }
        SoapReply r = parse_soap_reply(c.body, "GetVolume", "10.0.0.9");
        // Asserted rather than expected, because the next step dereferences the fault.
        ASSERT_EQ(r.fault.has_value(), c.fault.has_value()) << c.body;
        if (c.fault)
            EXPECT_EQ(r.fault->code, *c.fault);
        else
            EXPECT_EQ(r.values["CurrentVolume"], c.volume);
    }
}

TEST(SoapReply, MessagesFollowTheInterfaceLanguage) {
    // The language is global to the process, so the destructor puts it back however the test ends;
    // otherwise later tests would get English messages.
    struct Guard {
        const char* saved = i18n::LANG.load();
        ~Guard() { i18n::LANG.store(saved); }
    } guard;
    i18n::LANG.store("en");
    try {
        parse_soap_reply("<nope", "Play", "10.0.0.9");
        // Reached only if nothing was thrown, which would otherwise let the test pass without
        // checking the message.
        ADD_FAILURE();
    } catch (const NetworkError& e) {
        EXPECT_STREQ(e.what(), "Unreadable reply from speaker 10.0.0.9");
    }
}

TEST(SoapEnvelope, OutsideTextIsEscaped) {
    // Tries to close its element early and add another. The "&amp;" must come back as those five
    // characters, so its ampersand has to be escaped again. XML 1.0 cannot carry \x01 even as an
    // entity, which is why a space is expected in its place.
    const std::string hostile = "</Target><Evil/>&amp;\"'\x01";
    // Read back as the device would: an envelope shaped like a reply, one argument.
    std::string body =
        soap_envelope("urn:x", "SeekResponse", {{"Target", hostile}, {"Unit", "REL_TIME"}});
    // The reader looks for the action's name followed by "Response", hence SeekResponse above and
    // Seek here.
    SoapReply r = parse_soap_reply(body, "Seek", "x");
    // Two values are the two arguments sent: the injected element did not become a third.
    EXPECT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values["Target"], "</Target><Evil/>&amp;\"' ");
    EXPECT_EQ(r.values.count("Evil"), 0u);
}

TEST(Topology, RoomsSatellitesAndInvisibleMembers) {
    // One group mixes the kinds of member: a plain room, a satellite nested inside it, an
    // invisible speaker, and a room whose location is a host name. The second group has no
    // Coordinator attribute.
    std::string xml =
        "<ZoneGroupState><ZoneGroups>"
        "<ZoneGroup Coordinator=\"RINCON_A\" ID=\"RINCON_A:1\">"
        "<ZoneGroupMember UUID=\"RINCON_A\" "
        "Location=\"http://10.0.0.2:1400/xml/device_description.xml\" ZoneName=\"Tom &amp; Jerry\">"
        "<Satellite UUID=\"RINCON_S\" Location=\"http://10.0.0.5:1400/x.xml\" ZoneName=\"Tom &amp; "
        "Jerry\" Invisible=\"1\"/>"
        "</ZoneGroupMember>"
        "<ZoneGroupMember UUID=\"RINCON_SUB\" Location=\"http://10.0.0.6:1400/x.xml\" "
        "ZoneName=\"Tom &amp; Jerry\" Invisible=\"1\"/>"
        "<ZoneGroupMember UUID=\"RINCON_B\" Location=\"http://speaker.local:1400/x.xml\" "
        "ZoneName=\"Bath\"/>"
        "</ZoneGroup>"
        "<ZoneGroup ID=\"lost\"><ZoneGroupMember UUID=\"RINCON_C\"/></ZoneGroup>"
        "</ZoneGroups></ZoneGroupState>";
    auto groups = parse_topology(xml);
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 1u);  // a group without coordinator is no group
    const auto& g = groups->front();
    EXPECT_EQ(g.coordinator, "RINCON_A");
    // The nested satellite is left out, while the invisible speaker stays in the list with visible
    // set to false, so callers have to test that flag before showing rooms.
    ASSERT_EQ(g.members.size(), 3u);
    EXPECT_EQ(g.members[0].name, "Tom & Jerry");
    EXPECT_EQ(g.members[0].ip, "10.0.0.2");
    EXPECT_TRUE(g.members[0].visible);
    EXPECT_FALSE(g.members[1].visible);
    EXPECT_EQ(g.members[2].ip, "");  // only IPv4 literals are dialled

    // Older players answer with the ZoneGroups element itself.
    auto old = parse_topology(
        "<ZoneGroups><ZoneGroup Coordinator=\"RINCON_Z\"><ZoneGroupMember UUID=\"RINCON_Z\" "
        "ZoneName=\"Z\"/></ZoneGroup></ZoneGroups>");
    ASSERT_TRUE(old);
    // This member has no Location, yet it is kept with its name.
    EXPECT_EQ(old->at(0).members.at(0).name, "Z");
    // Unreadable input gives no value at all rather than an empty list, so a caller can tell a bad
    // reply from a household without groups.
    for (const char* bad : {"", "<ZoneGroupState>", "<Other/>", "not xml at all"})
        EXPECT_FALSE(parse_topology(bad)) << bad;
}

TEST(Ssdp, OnlyZonePlayersWithAnIpv4Location) {
    // No ip means that the datagram must be rejected; the port is then not compared.
    struct Case {
        std::string datagram;
        std::optional<std::string> ip;
        int port;
    };
    // Header names are in mixed case and "st:" has no space after it, so the reader must ignore
    // case and optional blanks.
    auto reply = [](const std::string& st, const std::string& loc,
                    const std::string& status = "HTTP/1.1 200 OK") {
        return status + "\r\nCACHE-CONTROL: max-age = 1800\r\nlocation: " + loc + "\r\nst:" + st +
               "\r\nUSN: uuid:RINCON_A::x\r\n\r\n";
    };
    const std::string zp = ZONE_PLAYER;
    // Without a port in the location, HTTP's 80 applies. 99999 exceeds the largest port, 65535. A
    // host name, a user part, another scheme or a status other than 200 rejects the reply, and so
    // does an M-SEARCH, which is another device's question rather than an answer.
    for (const auto& c : std::vector<Case>{
             {reply(zp, "http://10.1.2.3:1400/xml/device_description.xml"), "10.1.2.3", 1400},
             {reply(zp, "http://10.1.2.3/d.xml"), "10.1.2.3", 80},
             {reply("urn:schemas-upnp-org:device:MediaRenderer:1", "http://10.1.2.3:1400/d.xml"),
              {},
              0},
             {reply(zp, "http://printer.local:1400/d.xml"), {}, 0},
             {reply(zp, "http://10.1.2.3:99999/d.xml"), {}, 0},
             {reply(zp, "http://user@10.1.2.3:1400/d.xml"), {}, 0},
             {reply(zp, "file:///etc/passwd"), {}, 0},
             {reply(zp, "http://10.1.2.3:1400/d.xml", "HTTP/1.1 404 Not Found"), {}, 0},
             {"M-SEARCH * HTTP/1.1\r\nST: " + zp + "\r\n\r\n", {}, 0},
             {"", {}, 0},
         }) {
        auto r = parse_ssdp_reply(c.datagram);
        ASSERT_EQ(r.has_value(), c.ip.has_value()) << c.datagram;
        if (r) {
            EXPECT_EQ(r->ip, *c.ip);
            EXPECT_EQ(r->port, c.port);
        }
    }
}

TEST(Didl, QueueItemsRoundTripWithEveryTextEscaped) {
    DidlItem item;
    item.id = "elvoria-7";
    // Closes the title and opens a class of its own: if it were written unescaped, the item would
    // come back with a shorter title and possibly the class x.
    item.title = "AC/DC </dc:title><upnp:class>x</upnp:class> & \"co\"";
    item.creator = "Simon & Garfunkel";
    item.album = "<b>Bold</b>";
    item.album_art = "http://10.0.0.1:8765/m/tok/cover/3?a=1&b=2";
    item.resources.push_back(
        {"http://10.0.0.1:8765/m/tok/track/7.mp3", "http-get:*:audio/mpeg:*", "0:03:25"});
    // The texts compare equal only if each is escaped exactly once by the writer and unescaped
    // exactly once by the reader.
    auto back = parse_didl(didl_lite({item}));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].title, item.title);
    EXPECT_EQ(back[0].creator, item.creator);
    EXPECT_EQ(back[0].album, item.album);
    EXPECT_EQ(back[0].album_art, item.album_art);
    EXPECT_EQ(back[0].upnp_class, "object.item.audioItem.musicTrack");
    ASSERT_EQ(back[0].resources.size(), 1u);
    EXPECT_EQ(back[0].resources[0].duration, "0:03:25");
    EXPECT_EQ(parse_didl(radio_didl("Live & <loud>")).at(0).title, "Live & <loud>");
    // Metadata that is cut short or is no XML gives an empty list and no exception. UPnP devices
    // send NOT_IMPLEMENTED for values they do not support, so it is ordinary input.
    EXPECT_TRUE(parse_didl("<DIDL-Lite><item>").empty());
    EXPECT_TRUE(parse_didl("NOT_IMPLEMENTED").empty());
}

TEST(Clock, TimestampsAndSeconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Fractions are dropped, not rounded: 205.7 is 3 x 60 + 25 and stays at 25 seconds. Negative
    // positions become zero. Hours are not padded, so 36061 seconds, or 10 x 3600 + 60 + 1, gives
    // 10:01:01.
    for (const auto& c : std::vector<Case>{{205.7, "0:03:25"},
                                           {-4, "0:00:00"},
                                           {0, "0:00:00"},
                                           {1.5, "0:00:01"},
                                           {3600, "1:00:00"},
                                           {36000 + 61, "10:01:01"}})
        EXPECT_EQ(_timestamp(c.seconds), c.text) << c.seconds;
    // The way back wants exactly three whole numbers. Anything else is 0 and not a partial value:
    // "3:25" is not taken for 205, nor is "0:03:25.5". A result of 0 can therefore mean the start
    // or an unreadable text.
    struct Back {
        const char* text;
        double seconds;
    };
    for (const auto& c : std::vector<Back>{{"0:03:25", 205},
                                           {"1:00:01", 3601},
                                           {"NOT_IMPLEMENTED", 0},
                                           {"", 0},
                                           {"3:25", 0},
                                           {"0:03:25:00", 0},
                                           {"a:b:c", 0},
                                           {"0:03:25.5", 0},
                                           {"0::25", 0}})
        EXPECT_EQ(_seconds(c.text), c.seconds) << c.text;
}

TEST(Retry, OnlyTransitionErrorsAreTriedAgain) {
    using std::chrono::milliseconds;
    int runs = 0;
    // Builds an action that fails its first calls with the given code and then succeeds. The
    // counter is shared by reference, so it must be zeroed before each new run; times and code are
    // copied because the returned action outlives this call.
    auto failing = [&](int times, std::string code) {
        return [&runs, times, code] {
            if (++runs <= times) throw UpnpError(code, "refused " + code);
        };
    };
    // Three refusals and one success make four runs, within the limit of ten.
    EXPECT_TRUE(_retry(failing(3, "701"), 10, milliseconds(1)));
    EXPECT_EQ(runs, 4);
    runs = 0;
    // The last argument decides what happens when the tries run out: true returns false, while the
    // default used below throws.
    EXPECT_FALSE(_retry(failing(99, "701"), 10, milliseconds(1), true));
    EXPECT_EQ(runs, 10);
    runs = 0;
    EXPECT_THROW(_retry(failing(99, "701"), 10, milliseconds(1)), std::runtime_error);
    runs = 0;
    try {
        // The flag does not cover other codes: 714 is thrown after a single run.
        _retry(failing(99, "714"), 10, milliseconds(1), true);
        ADD_FAILURE();
    } catch (const UpnpError& e) {
        EXPECT_EQ(e.code(), "714");
    }
    EXPECT_EQ(runs, 1);
}

}  // namespace

// Replies as players send them, one file each (tests/sonos/replies, which also seeds the
// fuzz harness): what the readers make of them. Every file of the folder has its row.
TEST(RecordedReplies, AsTheReadersTakeThem) {
    using Check = std::function<void(const std::string&)>;
    auto soap = [](const std::string& body, const std::string& action) {
        return parse_soap_reply(body, action, "192.168.1.40");
    };
    // The topology is wrapped twice: the SOAP reply carries a whole XML document as the text of
    // one argument, which is then parsed on its own.
    auto topology = [&](const std::string& body) {
        auto groups = parse_topology(soap(body, "GetZoneGroupState").values["ZoneGroupState"]);
        EXPECT_TRUE(groups);
        std::vector<std::string> out;  // "coordinator: uid name ip visible" per member
        // EXPECT_TRUE does not stop the lambda, so value_or keeps an unreadable topology from
        // being dereferenced; the caller then compares with an empty list.
        for (const auto& g : groups.value_or(std::vector<TopologyGroup>{}))
            for (const auto& m : g.members)
                out.push_back(g.coordinator + ": " + m.uid + " " + m.name + " " + m.ip + ":" +
                              std::to_string(m.port) + (m.visible ? "" : " invisible"));
        return out;
    };
    const std::map<std::string, Check> table{
        {"position-queue.xml",
         [&](const std::string& body) {
             auto r = soap(body, "GetPositionInfo");
             // ASSERT inside a check returns from that lambda only; the loop below goes on to the
             // next file.
             ASSERT_FALSE(r.fault);
             EXPECT_EQ(r.values["Track"], "3");
             EXPECT_EQ(r.values["TrackURI"], "http://192.168.1.20:8123/m/3f9a/track/12.flac");
             EXPECT_EQ(_seconds(r.values["RelTime"]), 62);
             EXPECT_EQ(_seconds(r.values["TrackDuration"]), 205);
             auto items = parse_didl(r.values["TrackMetaData"]);
             ASSERT_EQ(items.size(), 1u);
             EXPECT_EQ(items[0].title, "Ça plane pour moi");
             EXPECT_EQ(items[0].creator, "Plastic Bertrand");
             EXPECT_EQ(items[0].album, "AN1");
             // The art stays as the player sent it, a path relative to the player with a
             // percent-encoded address in its query: the reader neither resolves nor decodes it.
             EXPECT_EQ(
                 items[0].album_art,
                 "/getaa?s=1&u=http%3a%2f%2f192.168.1.20%3a8123%2fm%2f3f9a%2ftrack%2f12.flac");
             ASSERT_EQ(items[0].resources.size(), 1u);
             EXPECT_EQ(items[0].resources[0].duration, "0:03:25");
         }},
        {"position-radio.xml",
         [&](const std::string& body) {
             auto r = soap(body, "GetPositionInfo");
             EXPECT_EQ(r.values["TrackURI"], "x-rincon-mp3radio://192.168.1.20:8123/live/4.mp3");
             EXPECT_EQ(_seconds(r.values["RelTime"]), 250);
             // A live stream has no length, so 0 here goes together with a running position.
             EXPECT_EQ(_seconds(r.values["TrackDuration"]), 0);
             auto items = parse_didl(r.values["TrackMetaData"]);
             ASSERT_EQ(items.size(), 1u);
             EXPECT_EQ(items[0].upnp_class, "object.item");
         }},
        {"position-empty.xml",
         [&](const std::string& body) {
             auto r = soap(body, "GetPositionInfo");
             EXPECT_EQ(r.values["Track"], "0");
             // An argument missing from the reply would also read as an empty string here.
             EXPECT_EQ(r.values["TrackURI"], "");
             EXPECT_EQ(_seconds(r.values["RelTime"]), 0);
             EXPECT_TRUE(parse_didl(r.values["TrackMetaData"]).empty());
         }},
        {"transport-playing.xml",
         [&](const std::string& body) {
             EXPECT_EQ(soap(body, "GetTransportInfo").values["CurrentTransportState"], "PLAYING");
         }},
        {"media-queue.xml",
         [&](const std::string& body) {
             auto r = soap(body, "GetMediaInfo");
             EXPECT_EQ(r.values["NrTracks"], "12");
             EXPECT_EQ(r.values["CurrentURI"], "x-rincon-queue:RINCON_48A6B8C0FFEE01400#0");
         }},
        {"fault-transition.xml",
         [&](const std::string& body) {
             auto r = soap(body, "Seek");
             ASSERT_TRUE(r.fault);
             // The code that _retry tries again, so it must come out of the fault exactly as
             // written.
             EXPECT_EQ(r.fault->code, "701");
         }},
        {"fault-not-coordinator.xml",
         [&](const std::string& body) {
             auto r = soap(body, "Play");
             ASSERT_TRUE(r.fault);
             EXPECT_EQ(r.fault->code, "800");
         }},
        // A home theatre's satellites are no rooms; a stereo pair's second speaker is an
        // invisible member; vanished devices are not read.
        {"topology-home.xml",
         [&](const std::string& body) {
             EXPECT_EQ(topology(body),
                       (std::vector<std::string>{
                           "RINCON_48A6B8C0FFEE01400: RINCON_48A6B8C0FFEE01400 Salon "
                           "192.168.1.31:1400",
                           "RINCON_48A6B8C0FFEE01400: RINCON_5CAAFD0A1B2C01400 Cuisine "
                           "192.168.1.40:1400",
                           "RINCON_B8E9372D3E4F01400: RINCON_B8E9372D3E4F01400 Chambre "
                           "192.168.1.50:1400",
                           "RINCON_B8E9372D3E4F01400: RINCON_B8E9372D4A5B01400 Chambre "
                           "192.168.1.51:1400 invisible"}));
         }},
        // Older firmware: the groups without the ZoneGroupState element around them.
        {"topology-legacy.xml",
         [&](const std::string& body) {
             EXPECT_EQ(topology(body), (std::vector<std::string>{
                                           "RINCON_000E5812345601400: "
                                           "RINCON_000E5812345601400 Bureau 10.0.0.12:1400"}));
         }},
        // The player itself, not the media server or renderer it holds.
        {"description-one.xml",
         [&](const std::string& body) {
             auto d = parse_description(body);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->uid, "RINCON_5CAAFD0A1B2C01400");
             EXPECT_EQ(d->room_name, "Cuisine");
             EXPECT_EQ(d->device_type, ZONE_PLAYER);
         }},
        {"ssdp-one.txt",
         [&](const std::string& body) {
             auto r = parse_ssdp_reply(body);
             ASSERT_TRUE(r);
             EXPECT_EQ(r->location, "http://192.168.1.40:1400/xml/device_description.xml");
             EXPECT_EQ(r->ip, "192.168.1.40");
             EXPECT_EQ(r->port, 1400);
             // The usn is kept whole, with the player's uid before the double colon and the device
             // type after it.
             EXPECT_EQ(r->usn,
                       "uuid:RINCON_5CAAFD0A1B2C01400::urn:schemas-upnp-org:device:ZonePlayer:1");
         }},
    };
    // Built from the source directory, so the test does not depend on where it is started.
    const auto folder = std::filesystem::path(ELVORIA_SOURCE_DIR) / "tests/sonos/replies";
    std::size_t seen = 0;
    // The order of the entries is unspecified, so no check may rely on another having run.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        auto row = table.find(name);
        ASSERT_NE(row, table.end()) << "no expectation for this reply";
        // Binary mode keeps the bytes as recorded, including the line ends of the SSDP reply.
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        row->second(body);
        ++seen;
    }
    // Every file was found in the table above, so equal counts also mean that every row had its
    // file; a row whose file was removed or renamed fails here.
    EXPECT_EQ(seen, table.size());
}
