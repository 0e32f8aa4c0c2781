/*
 * Builds the DIDL-Lite document of a single track by joining strings, leaving out the cover and
 * the duration when they are not known.
 */
#include "elvoria/outputs/dlna/didl.hpp"

#include "elvoria/util/text.hpp"

namespace elvoria::outputs::dlna {

std::string didl(const Media& media) {
    // Invalid UTF-8 is replaced before escaping, since one bad byte would make the whole document
    // ill-formed for an XML parser.
    auto xml_escape = [](std::string_view s) { return util::xml_escape(util::to_valid_utf8(s)); };
    std::string out =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"elvoria\" parentID=\"0\" restricted=\"1\">";
    out += "<dc:title>" + xml_escape(media.title) + "</dc:title>";
    out += "<upnp:artist>" + xml_escape(media.artist) + "</upnp:artist>";
    out += "<dc:creator>" + xml_escape(media.artist) + "</dc:creator>";
    out += "<upnp:album>" + xml_escape(media.album) + "</upnp:album>";
    if (media.cover) out += "<upnp:albumArtURI>" + xml_escape(*media.cover) + "</upnp:albumArtURI>";
    out += "<upnp:class>object.item.audioItem.musicTrack</upnp:class>";
    out +=
        "<res protocolInfo=\"http-get:*:" + xml_escape(media.mime.value_or("audio/mpeg")) + ":*\"";
    // A duration of 0 means unknown here, so the attribute is omitted instead of announcing a
    // track of no length.
    if (media.duration != 0) out += " duration=\"" + _hms(media.duration) + ".000\"";
    out += ">" + xml_escape(media.url.value_or("")) + "</res></item></DIDL-Lite>";
    return out;
}

}  // namespace elvoria::outputs::dlna
