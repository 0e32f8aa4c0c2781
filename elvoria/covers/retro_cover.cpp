/*
 * Builds an SVG cover as one string. style_of turns the kind into a fixed palette and label, then
 * retro_cover appends a framed background, the stripes, and the codec, label and title as centred
 * text. SVG paints in document order, so the text has to be appended last to stay on top.
 */
#include "elvoria/covers/retro_cover.hpp"

#include <vector>

#include <fmt/format.h>

#include "elvoria/util/text.hpp"

namespace elvoria::covers {

namespace {

struct Style {
    const char* background;
    const char* foreground;
    std::vector<const char*> stripes;
    const char* label;
};

const Style& style_of(const std::string& kind) {
    static const Style SID{"#352879", "#6c5eb5", {"#6c5eb5"}, "COMMODORE 64"};
    static const Style GAME{"#1d1d24", "#e60012", {"#e60012", "#0a64c8", "#ffd400"}, "VIDEO GAME"};
    static const Style MIDI{"#0b3d2e", "#8fd14f", {"#8fd14f", "#ffffff"}, "GENERAL MIDI"};
    static const Style AMIGA{
        "#0055aa", "#ffffff", {"#ff8800", "#ffffff", "#000020"}, "AMIGA MODULE"};
    // A kind not matched here gets the AMIGA style, so there is no failure result. The references
    // point to static objects and stay valid after the call.
    if (kind == "sid") return SID;
    if (kind == "game" || kind == "stream") return GAME;
    if (kind == "midi") return MIDI;
    return AMIGA;
}


}  // namespace

std::string retro_cover(const std::string& kind, const std::string& title,
                        const std::string& codec) {
    const Style& s = style_of(kind);
    // Escaping comes last: cutting escaped text could split an entity such as &amp; and break the
    // XML, and entities would use up the 28 characters.
    std::string t = util::xml_escape(util::cut_chars(util::to_valid_utf8(title), 28));
    std::string c = util::xml_escape(util::cut_chars(util::to_valid_utf8(codec), 6));
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 600 600\" width=\"600\" "
        "height=\"600\">"
        "<rect width=\"600\" height=\"600\" fill=\"{0}\"/>"
        "<rect x=\"30\" y=\"30\" width=\"540\" height=\"540\" fill=\"none\" stroke=\"{1}\" "
        "stroke-width=\"6\"/>",
        s.background, s.foreground);
    // Stripes are 18 high and 26 apart, so three of them start at 300, 326 and 352 and end at 370,
    // clear of the label at 460.
    for (size_t i = 0; i < s.stripes.size(); ++i)
        svg += fmt::format("<rect x=\"0\" y=\"{}\" width=\"600\" height=\"18\" fill=\"{}\"/>",
                           300 + 26 * i, s.stripes[i]);
    const char* family =
        "font-family=\"Consolas,monospace\" text-anchor=\"middle\" dominant-baseline=\"central\"";
    svg += fmt::format(
        "<text x=\"300\" y=\"200\" {0} font-size=\"120\" font-weight=\"bold\" "
        "fill=\"{1}\">{2}</text>"
        "<text x=\"300\" y=\"460\" {0} font-size=\"34\" fill=\"#ffffff\">{3}</text>"
        "<text x=\"300\" y=\"520\" {0} font-size=\"26\" fill=\"#ffffff\" "
        "fill-opacity=\".75\">{4}</text></svg>",
        family, s.foreground, c, s.label, t);
    return svg;
}

}  // namespace elvoria::covers
