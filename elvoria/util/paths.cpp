/*
 * Finds the program's own file through /proc and derives its data directories from that place. A
 * directory beside the executable wins over the installed layout; when neither exists, the path
 * beside it is returned all the same.
 */
#include "elvoria/util/paths.hpp"

#include <system_error>

namespace elvoria::util {
namespace fs = std::filesystem;

fs::path executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

fs::path executable_dir() { return executable_path().parent_path(); }

fs::path default_web_dir() {
    fs::path beside = executable_dir() / "web";
    std::error_code ec;
    if (fs::is_directory(beside, ec)) return beside;
    // For /opt/x/bin/prog this gives /opt/x/share/elvoria/web.
    fs::path installed = executable_dir().parent_path() / "share" / "elvoria" / "web";
    if (fs::is_directory(installed, ec)) return installed;
    return beside;
}

fs::path default_tools_dir() {
    fs::path beside = executable_dir() / "tools";
    std::error_code ec;
    if (fs::is_directory(beside, ec)) return beside;
    fs::path installed = executable_dir().parent_path() / "lib" / "elvoria" / "tools";
    if (fs::is_directory(installed, ec)) return installed;
    return beside;
}

}  // namespace elvoria::util
