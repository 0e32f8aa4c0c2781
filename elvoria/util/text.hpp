#pragma once
// Small text helpers shared by every area. Text is UTF-8 in std::string; file names
// may hold any bytes, so nothing here assumes valid UTF-8 on input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace elvoria::util {

std::string trim(std::string_view s);
std::string lower_ascii(std::string_view s);
bool starts_with_nocase(std::string_view s, std::string_view prefix);
std::vector<std::string> split(std::string_view s, char sep);

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD, so the result is always valid UTF-8.
std::string to_valid_utf8(std::string_view s);
// Bytes read as ISO 8859-1 (old tag fields, playlists), written as UTF-8.
std::string latin1_to_utf8(std::string_view s);
// Full Unicode case folding (for album keys and name sorting); invalid bytes are first
// replaced as by to_valid_utf8.
std::string casefold(std::string_view s);
// The form names are searched and sorted by: canonical decomposition, combining marks
// dropped, full case folding, and the few Latin letters that no decomposition takes
// apart spelt out ("ø" as "o", "œ" as "oe"), so that "bjork", "EDITH" and "royksopp"
// meet "Björk", "Édith" and "Røyksopp". Invalid bytes read as U+FFFD.
std::string fold(std::string_view s);
// Orders by the folded forms alone (zero when they are equal, as for "Alpha" and
// "alpha"); negative, zero or positive as memcmp. Lists of names then order equal folds
// by the exact text.
int compare_folded(std::string_view a, std::string_view b);

// At most n characters (code points) of `s`, which must be valid UTF-8.
std::string cut_chars(std::string_view s, std::size_t n);

// Outside text made fit for one log line: valid UTF-8, at most n characters, control
// characters (line breaks included) turned into blanks so that it cannot forge lines.
std::string one_line(std::string_view text, std::size_t n);
// Text made safe inside XML 1.0 elements and attribute values; control characters that
// XML cannot hold become blanks.
std::string xml_escape(std::string_view text);

// A decimal number written with a point ("0.5", "-3", "+2.25", "1e3"), read the same
// whatever locale the process runs in (GTK sets it from the environment). The whole
// text must be the number, and it must be finite.
std::optional<double> parse_double(std::string_view text);

// Replaces every "{name}" whose name is given; other braces stay as they are.
std::string fill_placeholders(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace elvoria::util
