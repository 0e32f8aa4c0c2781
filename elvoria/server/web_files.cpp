/*
 * Finds, describes and stamps the files of a web folder. resolve_web_file maps path segments to a
 * regular file inside the folder and marks the top-level index page. web_stamp yields a number
 * that rises when a newer file appears directly in the folder, and stamp_index puts such a number
 * into the page's script and style links, so that their URLs change with it. File system errors
 * are reported through error codes and end in nullopt or in the stamp reached so far.
 */
#include "elvoria/server/web_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "elvoria/util/text.hpp"

namespace elvoria::server {
namespace fs = std::filesystem;

std::optional<WebFile> resolve_web_file(const fs::path& web_dir,
                                        const std::vector<std::string>& segments) {
    std::string name;
    for (const auto& s : segments) {
        // System calls end a path at the first NUL, so the file opened could differ from the name
        // checked here.
        if (s.find('\0') != std::string::npos) return std::nullopt;
        if (!name.empty()) name += "/";
        name += s;
    }
    if (name.empty()) name = "index.html";
    // Joining an absolute path to root would replace root altogether.
    if (name.front() == '/') return std::nullopt;
    std::error_code ec;
    fs::path root = fs::canonical(web_dir, ec);
    if (ec) return std::nullopt;
    fs::path target = fs::weakly_canonical(root / name, ec);
    if (ec) return std::nullopt;
    // Both paths have their links and dots resolved, so this compares real places. With root
    // /srv/web, the name "../x" becomes /srv/x, whose relative path starts with ".." and is
    // refused; a link leading out of the folder ends the same way.
    auto rel = target.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    if (!fs::is_regular_file(target, ec)) return std::nullopt;
    return WebFile{target, target == root / "index.html"};
}

std::int64_t web_stamp(const fs::path& web_dir) {
    std::int64_t newest = 0;
    std::error_code ec;
    // Subfolders are not entered, so a change inside one leaves the stamp alone. A folder that
    // cannot be opened gives 0.
    for (fs::directory_iterator it(web_dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            newest = std::max<std::int64_t>(newest, static_cast<std::int64_t>(st.st_mtim.tv_sec));
    }
    return newest;
}

std::string stamp_index(const std::string& html, std::int64_t stamp) {
    const std::string suffix = "?v=" + std::to_string(stamp);
    auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    std::string out;
    out.reserve(html.size() + 64);
    std::size_t i = 0;
    while (i < html.size()) {
        std::size_t attr = 0;
        if (html.compare(i, 5, "src=\"") == 0)
            attr = 5;
        else if (html.compare(i, 6, "href=\"") == 0)
            attr = 6;
        // The attribute name must stand alone ("data-src" is another attribute).
        if (attr && i > 0 && (name_char(html[i - 1]) || html[i - 1] == ':')) attr = 0;
        if (!attr) {
            out.push_back(html[i++]);
            continue;
        }
        std::size_t start = i + attr;
        std::size_t close = html.find('"', start);
        out.append(html, i, attr);
        i = start;
        // Without a closing quote there is no value to judge; the rest is copied by the normal
        // loop.
        if (close == std::string::npos) continue;
        std::string_view value(html.data() + start, close - start);
        // Splitting at the first dot keeps the test strict. With stamp 17, "app.js" becomes
        // "app.js?v=17", but "app.min.js" has the extension ".min.js" and "lib/app.js" has a slash
        // in its stem, so both stay as they are.
        auto dot = value.find('.');
        std::string_view stem = value.substr(0, dot),
                         ext = dot == std::string_view::npos ? "" : value.substr(dot);
        bool bare = !stem.empty() && std::all_of(stem.begin(), stem.end(), name_char) &&
                    (ext == ".js" || ext == ".css");
        out.append(value);
        if (bare) out += suffix;
        // Resumes on the closing quote, which the next turn copies.
        i = close;
    }
    return out;
}

std::string web_content_type(const fs::path& file) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html"},
        {".htm", "text/html"},
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".txt", "text/plain"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
        {".xml", "text/xml"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".flac", "audio/flac"},
        {".ogg", "audio/ogg"},
    };
    // The table holds lower-case keys, so "A.CSS" must be lowered to be found.
    auto it = types.find(util::lower_ascii(file.extension().string()));
    std::string type = it == types.end() ? "application/octet-stream" : it->second;
    if (type.rfind("text/", 0) == 0 || type.ends_with("javascript")) type += "; charset=utf-8";
    return type;
}

}  // namespace elvoria::server
