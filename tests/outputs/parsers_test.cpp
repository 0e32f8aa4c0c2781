// What renderers send and what we send them: SSDP answers, descriptions, SOAP envelopes
// and faults, DIDL-Lite metadata.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "elvoria/outputs/dlna/description.hpp"
#include "elvoria/outputs/dlna/didl.hpp"
#include "elvoria/outputs/dlna/discover.hpp"
#include "elvoria/outputs/dlna/soap.hpp"
#include "elvoria/outputs/dlna/ssdp.hpp"
#include "elvoria/outputs/dlna/upnp.hpp"
#include "tests/outputs/fake_renderer.hpp"

using namespace elvoria;
using namespace elvoria::outputs;
using namespace elvoria::outputs::dlna;
using elvoria::testing::description;

namespace {

// Compared in full, because the CRLF line ends and the closing empty line are part of the message.
TEST(Ssdp, RequestIsExactlyTheSearchLines) {
    EXPECT_EQ(ssdp_request(RENDERER),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
              "MX: 2\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
}

// The header name matches in any case, spaces around the value are dropped and bare line feeds are
// accepted. Only http addresses count. Each byte that is not valid UTF-8 becomes U+FFFD, so the
// two bytes ff fe give two replacement characters.
TEST(Ssdp, LocationOfAnAnswer) {
    struct Case {
        std::string datagram;
        std::optional<std::string> location;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.2:49152/desc.xml\r\n\r\n",
         "http://10.0.0.2:49152/desc.xml"},
        {"HTTP/1.1 200 OK\r\nLocation:   http://10.0.0.2/d.xml  \r\nST: x\r\n\r\n",
         "http://10.0.0.2/d.xml"},
        {"HTTP/1.1 200 OK\nlocation:http://10.0.0.3/a\n", "http://10.0.0.3/a"},
        {"HTTP/1.1 200 OK\r\nLOCATION: https://10.0.0.2/desc.xml\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nLOCATION: ftp://10.0.0.2/desc.xml\r\n\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
        {std::string("HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.2/\xff\xfe.xml\r\n"),
         "http://10.0.0.2/\xef\xbf\xbd\xef\xbf\xbd.xml"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ssdp_location(c.datagram), c.location) << c.datagram;
}

TEST(Ssdp, AnAnswerNamesOnlyItsSendersAddress) {
    struct Case {
        const char* sender;
        const char* location;
        bool kept;
    };
    const Case cases[] = {
        {"10.0.0.2", "http://10.0.0.2:49152/desc.xml", true},
        {"::ffff:10.0.0.2", "http://10.0.0.2:49152/desc.xml", true},
        {"10.0.0.2", "http://user@10.0.0.2/desc.xml", true},
        {"10.0.0.2", "http://127.0.0.1:8080/desc.xml", false},
        {"10.0.0.2", "http://10.0.0.3/desc.xml", false},
        {"10.0.0.2", "http://10.0.0.2@127.0.0.1/desc.xml", false},
        {"10.0.0.2", "http://localhost/desc.xml", false},
        {"10.0.0.2", "http://speaker.local/desc.xml", false},
        {"10.0.0.2", "http://[::1]/desc.xml", false},
        {"10.0.0.2", "http://010.0.0.2/desc.xml", false},
        {"", "http://10.0.0.2/desc.xml", false},
    };
    for (const auto& c : cases) {
        // A new collection per case, so its size is 0 or 1 for this answer alone.
        SsdpAnswers answers;
        answers.take(std::string("HTTP/1.1 200 OK\r\nLOCATION: ") + c.location + "\r\n\r\n",
                     c.sender);
        EXPECT_EQ(answers.locations().size(), c.kept ? 1u : 0u) << c.sender << " " << c.location;
    }
}

TEST(Ssdp, EachHostGetsItsShareBeforeTheOverallBound) {
    SsdpAnswers answers;
    // The host serves as both address and sender, as an answer naming another host would be
    // dropped before the bounds matter.
    auto answer = [&](const std::string& host, std::size_t i) {
        answers.take("HTTP/1.1 200 OK\r\nLOCATION: http://" + host + "/d" + std::to_string(i) +
                         ".xml\r\n\r\n",
                     host);
    };
    // Each address differs by its number, so it is the share per host that stops the count, not
    // the removal of duplicates.
    for (std::size_t i = 0; i < 300; ++i) answer("10.0.0.66", i);
    EXPECT_EQ(answers.locations().size(), SsdpAnswers::PER_HOST);
    answer("10.0.0.66", 0);  // the same again
    EXPECT_EQ(answers.locations().size(), SsdpAnswers::PER_HOST);
    // Many hosts, each with its share, up to the overall bound and no further.
    for (std::size_t h = 0; h < 250; ++h)
        for (std::size_t i = 0; i < 2; ++i)
            answer("10.1." + std::to_string(h / 200) + "." + std::to_string(h % 200 + 1), i);
    EXPECT_EQ(answers.locations().size(), SsdpAnswers::MAX_LOCATIONS);
    // The first address is still in front: later answers are refused at the bound and do not push
    // out earlier ones.
    EXPECT_EQ(answers.locations().front(), "http://10.0.0.66/d0.xml");
}

// A relative path replaces what follows the last slash of the base path. The query is cut off
// first: for /a/b?x=/y the result is /a/c, although the query holds a slash too. A reference
// starting with // keeps only the scheme of the base.
TEST(Urls, ResolvedAgainstTheBase) {
    struct Case {
        const char* base;
        const char* ref;
        const char* out;
    } cases[] = {
        {"http://10.0.0.2:8080/dev/desc.xml", "/ctl/avt", "http://10.0.0.2:8080/ctl/avt"},
        {"http://10.0.0.2:8080/dev/desc.xml", "ctl/avt", "http://10.0.0.2:8080/dev/ctl/avt"},
        {"http://10.0.0.2:8080", "ctl", "http://10.0.0.2:8080/ctl"},
        {"http://10.0.0.2:8080/", "ctl", "http://10.0.0.2:8080/ctl"},
        {"http://10.0.0.2/a/b?x=/y", "c", "http://10.0.0.2/a/c"},
        {"http://10.0.0.2/a", "http://10.0.0.9/z", "http://10.0.0.9/z"},
        {"http://10.0.0.2/a", "//10.0.0.5:81/z", "http://10.0.0.5:81/z"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.ref), c.out) << c.ref;
    EXPECT_EQ(url_host("http://10.0.0.2:8080/x"), "10.0.0.2");
    // The brackets of an IPv6 host are removed along with the port.
    EXPECT_EQ(url_host("http://[fe80::1]:80/x"), "fe80::1");
    EXPECT_EQ(url_host("http://user@10.0.0.2/x"), "10.0.0.2");
    EXPECT_EQ(url_host("nonsense"), "");
}

// The dev folder makes the two kinds of path tell apart: ctl/avt lands under /dev/, /ctl/rc at the
// root.
const std::string LOC = "http://10.0.0.2:49152/dev/desc.xml";
const std::string AVT2 = "urn:schemas-upnp-org:service:AVTransport:2";
const std::string RC3 = "urn:schemas-upnp-org:service:RenderingControl:3";

TEST(Description, ServicesOfAnyVersionResolvedAgainstTheRightBase) {
    auto info = parse_description(
        description("uuid:abc", " Living room ", {{AVT2, "ctl/avt"}, {RC3, "/ctl/rc"}}), LOC);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->udn, "uuid:abc");
    EXPECT_EQ(info->name, "Living room");
    EXPECT_EQ(info->manufacturer, "Acme");
    EXPECT_EQ(info->model, "Box 2");
    // The type is kept with its version, since the SOAP envelope repeats it as the namespace of
    // the action.
    EXPECT_EQ(info->avt.type, AVT2);
    EXPECT_EQ(info->avt.control, "http://10.0.0.2:49152/dev/ctl/avt");
    ASSERT_TRUE(info->rc);
    EXPECT_EQ(info->rc->type, RC3);
    EXPECT_EQ(info->rc->control, "http://10.0.0.2:49152/ctl/rc");
    EXPECT_EQ(info->host, "10.0.0.2");
    EXPECT_EQ(info->yxc, "");

    std::string with_base = description("uuid:abc", "X", {{elvoria::testing::AVT1, "avt"}});
    // Replacing zero characters inserts the element just before the device.
    with_base.replace(with_base.find("<device>"), 0,
                      "<URLBase> http://10.0.0.9:1234/base/ </URLBase>");
    info = parse_description(with_base, LOC);
    ASSERT_TRUE(info);
    // URLBase, trimmed of its spaces, takes the place of the document's own address as the base.
    EXPECT_EQ(info->avt.control, "http://10.0.0.9:1234/base/avt");
    // Rendering control is optional: a renderer with transport alone is still accepted.
    EXPECT_FALSE(info->rc);
}

// Elements are matched by local name, and services are found in an embedded device as well. The
// first service has an empty control address and is passed over, so version 3 at /late is taken.
TEST(Description, EmbeddedDevicesNamespacesAndFallBacks) {
    std::string xml =
        "<r:root xmlns:r=\"urn:schemas-upnp-org:device-1-0\"><r:device><r:UDN></r:UDN>"
        "<r:deviceList><r:device><r:serviceList>"
        "<r:service><r:serviceType>urn:schemas-upnp-org:service:AVTransport:1</r:serviceType>"
        "<r:controlURL></r:controlURL></r:service>"
        "<r:service><r:serviceType>urn:schemas-upnp-org:service:AVTransport:3</r:serviceType>"
        "<r:controlURL>/late</r:controlURL></r:service>"
        "<r:service><r:serviceType>AVTransport:1</r:serviceType><r:controlURL>/short</r:controlURL>"
        "</r:service></r:serviceList></r:device></r:deviceList></r:device></r:root>";
    auto info = parse_description(xml, LOC);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->avt.control, "http://10.0.0.2:49152/late");
    // With no UDN, the address of the description serves as the identifier, and the host stands in
    // for the missing name.
    EXPECT_EQ(info->udn, LOC);
    EXPECT_EQ(info->name, "10.0.0.2");
}

// Nothing comes back for text that is not XML, for a device that is not directly under the root,
// or for a device without AVTransport.
TEST(Description, UnusableDocumentsGiveNothing) {
    // With 200000 nested elements, code that called itself once per level could exhaust the stack;
    // the parser must return normally.
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    for (int i = 0; i < 200000; ++i) deep += "</a>";
    const std::string cases[] = {
        "",
        "not xml at all",
        "<root><notdevice/></root>",
        "<root><x><device><serviceList><service><serviceType>" + elvoria::testing::AVT1 +
            "</serviceType><controlURL>/a</controlURL></service></serviceList></device></x></root>",
        description("uuid:a", "No transport", {{elvoria::testing::RC1, "/rc"}}),
        "<root><device>" + deep + "</device></root>",
    };
    // The text is cut to 80 characters so that a failure does not print the whole nested document.
    for (const auto& xml : cases) EXPECT_FALSE(parse_description(xml, LOC)) << xml.substr(0, 80);
}

// The Yamaha block may carry its own base. Without one, the path is resolved against the address
// of the description, and being rooted it drops the /dev/ folder.
TEST(Description, MusicCastControlUrlAgainstItsOwnBase) {
    auto extra = [](const std::string& base) {
        return "<yamaha:X_device xmlns:yamaha=\"urn:schemas-yamaha-com:device-1-0\">" + base +
               "<yamaha:X_serviceList><yamaha:X_service><yamaha:X_yxcControlURL> "
               "/YamahaExtendedControl/v1/ </yamaha:X_yxcControlURL></yamaha:X_service>"
               "</yamaha:X_serviceList></yamaha:X_device>";
    };
    auto services =
        std::vector<std::pair<std::string, std::string>>{{elvoria::testing::AVT1, "/avt"}};
    auto own = parse_description(
        description("uuid:y", "Yamaha", services, "Yamaha Corporation",
                    extra("<yamaha:X_URLBase>http://10.0.0.2:80/</yamaha:X_URLBase>")),
        LOC);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->yxc, "http://10.0.0.2:80/YamahaExtendedControl/v1/");
    auto located =
        parse_description(description("uuid:y", "Yamaha", services, "Yamaha", extra("")), LOC);
    ASSERT_TRUE(located);
    EXPECT_EQ(located->yxc, "http://10.0.0.2:49152/YamahaExtendedControl/v1/");
}

// The maker is searched for the word in any case and at any place, so "by sOnOs" matches as well.
// Parsing still succeeds: leaving the device out is a separate step for the caller.
TEST(Description, SonosRenderersAreNotListed) {
    for (const char* maker : {"Sonos, Inc.", "SONOS", "by sOnOs"}) {
        auto info = parse_description(
            description("uuid:s", "Kitchen", {{elvoria::testing::AVT1, "/a"}}, maker), LOC);
        ASSERT_TRUE(info);
        EXPECT_FALSE(listed_renderer(*info)) << maker;
    }
    auto info = parse_description(
        description("uuid:s", "Kitchen", {{elvoria::testing::AVT1, "/a"}}, "Yamaha"), LOC);
    EXPECT_TRUE(listed_renderer(*info));
}

// The service type passed in becomes the namespace of the action, version 2 here. Arguments keep
// their order, and their text is escaped: a<b&c> becomes a&lt;b&amp;c&gt;.
TEST(Soap, EnvelopeCarriesTheServiceVersionAndEscapedArguments) {
    EXPECT_EQ(soap_envelope(AVT2, "Seek", {{"InstanceID", "0"}, {"Target", "a<b&c>"}}),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:Seek xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:2\">"
              "<InstanceID>0</InstanceID><Target>a&lt;b&amp;c&gt;</Target></u:Seek></s:Body>"
              "</s:Envelope>");
}

// Prefixes vary between devices, so e:Body and s:Body are read alike. Values are trimmed, turning
// " 35 " into "35", and a name absent from the reply gives an empty optional.
TEST(Soap, RepliesAndFaultsByLocalName) {
    auto reply = parse_soap_reply(
        "<e:Envelope xmlns:e=\"x\"><e:Body><m:GetVolumeResponse xmlns:m=\"y\">"
        "<CurrentVolume> 35 </CurrentVolume></m:GetVolumeResponse></e:Body></e:Envelope>");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("CurrentVolume"), "35");
    EXPECT_FALSE(reply->find("RelTime"));
    EXPECT_FALSE(parse_soap_reply("<<<"));
    EXPECT_EQ(
        fault_code("<s:Envelope xmlns:s=\"a\"><s:Body><s:Fault><detail><UPnPError xmlns=\"b\">"
                   "<errorCode>711</errorCode></UPnPError></detail></s:Fault></s:Body>"
                   "</s:Envelope>"),
        "711");
    // An error page that is not a SOAP fault gives no code, and neither does an empty body.
    EXPECT_FALSE(fault_code("<html>Internal error</html>"));
    EXPECT_FALSE(fault_code(""));
}

std::string didl_of(const Media& m) {
    return didl(m);
}

// The duration is cut to whole seconds: 205.9 is 3 minutes and 25.9 seconds, written 0:03:25.000.
// The artist fills both upnp:artist and dc:creator.
TEST(Didl, OneItemWithEscapedTextsAndAnOptionalDuration) {
    Media m;
    m.title = "Rock & Roll <live>";
    m.artist = "Band";
    m.album = "Album";
    m.duration = 205.9;
    m.cover = "http://10.0.0.1:8765/m/t/cover/3";
    m.url = "http://10.0.0.1:8765/m/t/track/7.mp3";
    m.mime = "audio/mpeg";
    std::string text = didl_of(m);
    EXPECT_EQ(text,
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
              "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
              "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
              "<item id=\"elvoria\" parentID=\"0\" restricted=\"1\">"
              "<dc:title>Rock &amp; Roll &lt;live&gt;</dc:title><upnp:artist>Band</upnp:artist>"
              "<dc:creator>Band</dc:creator><upnp:album>Album</upnp:album>"
              "<upnp:albumArtURI>http://10.0.0.1:8765/m/t/cover/3</upnp:albumArtURI>"
              "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
              "<res protocolInfo=\"http-get:*:audio/mpeg:*\" duration=\"0:03:25.000\">"
              "http://10.0.0.1:8765/m/t/track/7.mp3</res></item></DIDL-Lite>");
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(text.c_str())) << "well-formed";

    // Without a known duration or a cover, the attribute and the element are left out instead of
    // being written empty. The title element stays even when it has no text.
    Media bare;
    bare.url = "http://x/a.flac";
    bare.mime = "audio/flac";
    text = didl_of(bare);
    EXPECT_EQ(text.find("duration="), std::string::npos);
    EXPECT_EQ(text.find("albumArtURI"), std::string::npos);
    EXPECT_NE(text.find("<dc:title></dc:title>"), std::string::npos);
    EXPECT_NE(text.find("http-get:*:audio/flac:*"), std::string::npos);
}

}  // namespace
