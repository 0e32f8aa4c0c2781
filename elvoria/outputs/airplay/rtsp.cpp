/*
 * Turns the text an RTSP receiver sends back into structured values, working on memory alone with
 * no socket and no state kept between calls. The reply parser finds the blank line ending the
 * head, reads status and headers, then takes the body by its declared length. Incomplete input
 * yields nothing, so the caller has to pass the same bytes again with more appended; malformed or
 * oversized input throws. The transport splitter works separately, on the text of one header
 * value.
 */
#include "elvoria/outputs/airplay/rtsp.hpp"

#include <algorithm>
#include <cctype>

namespace elvoria::outputs::airplay {

namespace {

bool same_text(std::string_view a, std::string_view b) {
    // The size test must come first, since std::equal reads as many characters from b as a holds.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 127 can
               // be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> RtspReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (same_text(k, name)) return v;
    return std::nullopt;
}

std::optional<std::pair<RtspReply, std::size_t>> parse_rtsp_reply(std::string_view data) {
    std::size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (data.size() > MAX_HEAD) throw RtspError("en-tête RTSP trop long");
        return std::nullopt;
    }
    // A whole oversized head can arrive in one piece, which the test for an unfinished head does
    // not see.
    if (end > MAX_HEAD) throw RtspError("en-tête RTSP trop long");
    std::string_view head = data.substr(0, end);
    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (status_line.substr(0, 9) != "RTSP/1.0 " || status_line.size() < 12)
        throw RtspError("réponse RTSP illisible");
    RtspReply reply;
    for (std::size_t i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(status_line[i])))
            throw RtspError("réponse RTSP illisible");
        reply.status = reply.status * 10 + (status_line[i] - '0');
    }
    if (status_line.size() > 12) {
        if (status_line[12] != ' ') throw RtspError("réponse RTSP illisible");
        reply.reason = std::string(trim(status_line.substr(13)));
    }
    // With no header lines, head is the status line alone and the loop is skipped.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    std::size_t length = 0;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string_view::npos) next = head.size();
        std::string_view line = head.substr(pos, next - pos);
        pos = next + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            throw RtspError("en-tête RTSP illisible");
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (same_text(name, "Content-Length")) {
            // Six digits at most keep the sum below from overflowing, before the MAX_BODY test.
            if (value.empty() || value.size() > 6) throw RtspError("longueur RTSP illisible");
            // A repeated Content-Length starts over, so the last one sizes the body, while
            // header() returns the first.
            length = 0;
            for (char c : value) {
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    throw RtspError("longueur RTSP illisible");
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            if (length > MAX_BODY) throw RtspError("corps RTSP trop long");
        }
        reply.headers.emplace_back(std::string(name), std::string(value));
    }
    std::size_t body_at = end + 4;
    if (data.size() - body_at < length) return std::nullopt;
    reply.body = std::string(data.substr(body_at, length));
    // The count covers head, separator and body: a 40-byte head with a 10-byte body gives 54, and
    // later bytes belong to the next reply.
    return std::make_pair(std::move(reply), body_at + length);
}

std::map<std::string, std::string> parse_transport(std::string_view transport) {
    std::map<std::string, std::string> out;
    while (!transport.empty()) {
        std::size_t semi = transport.find(';');
        std::string_view part = trim(transport.substr(0, semi));
        std::size_t eq = part.find('=');
        if (eq != std::string_view::npos)
            out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
        else if (!part.empty())
            out[std::string(part)] = "";
        // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing.
        if (semi == std::string_view::npos) break;
        transport.remove_prefix(semi + 1);
    }
    return out;
}

}  // namespace elvoria::outputs::airplay
