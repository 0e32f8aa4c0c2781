#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "elvoria/core/i18n.hpp"
#include "elvoria/util/fs.hpp"
#include "elvoria/window/shell_module.hpp"

namespace elvoria::window {
namespace fs = std::filesystem;

fs::path shell_module_path(const fs::path& executable) {
    return executable.parent_path().parent_path() / "lib" / "elvoria" / SHELL_MODULE_FILE;
}

namespace {

// The toolkit's libraries make some 70,000 symbol lookups as they load. Each one would
// first go through every library the program itself links, where almost none of them is
// found; searching the toolkit's own dependencies first makes the load about a quarter
// quicker. Not with a sanitizer, whose allocator must stay the only one, nor when a
// preloaded library means to stand in for some of libc's functions.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ELVORIA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ELVORIA_SANITIZED 1
#endif
#endif
#ifdef ELVORIA_SANITIZED
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

int bind_flags() {
    const char* preload = std::getenv("LD_PRELOAD");
    return SANITIZED || (preload && *preload) ? 0 : RTLD_DEEPBIND;
}

const ShellModule& load(const fs::path& path, const std::string& version) {
    const std::string shown = util::display_path(path);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw ShellModuleError(
            i18n::tr("Impossible d'ouvrir une fenêtre : module graphique absent ({path})",
                     {{"path", shown}}));
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | bind_flags());
    if (!handle) {
        const char* why = ::dlerror();
        throw ShellModuleError(i18n::tr(
            "Impossible d'ouvrir une fenêtre : module graphique illisible ({path}) : {reason}",
            {{"path", shown}, {"reason", why ? why : "?"}}));
    }
    using Entry = const ShellModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, SHELL_MODULE_ENTRY));
    const ShellModule* module = entry ? entry() : nullptr;
    if (!module)
        throw ShellModuleError(i18n::tr(
            "Impossible d'ouvrir une fenêtre : module graphique illisible ({path}) : {reason}",
            {{"path", shown}, {"reason", SHELL_MODULE_ENTRY}}));
    // The module's classes are used as ours: another build's layout would crash.
    if (module->abi != SHELL_MODULE_ABI || !module->version || version != module->version)
        throw ShellModuleError(
            i18n::tr("Impossible d'ouvrir une fenêtre : le module graphique {path} vient d'une "
                     "autre version",
                     {{"path", shown}}));
    // Never closed: the toolkit's threads and callbacks outlive any caller.
    return *module;
}

}  // namespace

const ShellModule& load_shell_module(const fs::path& path, const std::string& version) {
    static std::mutex mutex;
    static const ShellModule* loaded = nullptr;
    std::lock_guard lock(mutex);
    if (!loaded) loaded = &load(path, version);
    return *loaded;
}

}  // namespace elvoria::window
