/*
 * Turns changes in the configured music folders into scan requests, from one background thread.
 * That thread sleeps in poll until an eventfd, inotify or the nearest deadline wakes it; the
 * public methods reach it through atomic flags and that eventfd. arm reads the settings and builds
 * the watches, drain keeps the watch tree in step with the events, and changes as well as periodic
 * deadlines end in try_scan. The tree and the deadlines belong to the thread alone, while the
 * status crosses over as a copy under a mutex. The link callbacks run on this thread too.
 */
#include "elvoria/library/watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "elvoria/core/debuglog.hpp"
#include "elvoria/util/fs.hpp"

namespace elvoria::library {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool is_network_fs_type(long type) {
    // The mask undoes sign extension: the CIFS type held in a signed 32-bit field widens to
    // 0xFFFFFFFFFF534D42, which matches no case until it is cut back to 0xFF534D42.
    switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x65735546UL:  // FUSE (sshfs, gvfs, rclone...)
        case 0x01021997UL:  // 9P (virtual machine and WSL shares)
        case 0x00C36400UL:  // Ceph
        case 0x5346414FUL:  // AFS
        case 0x73757245UL:  // Coda
        case 0x564CUL:      // NCP
            return true;
        default:
            return false;
    }
}

// stat and statfs follow links, so a linked folder takes the kind of its target. Whatever makes
// either call fail, a refused permission included, gives missing, as does a path that is not a
// directory.
FolderKind probe_folder(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderKind::missing;
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) return FolderKind::missing;
    return is_network_fs_type(static_cast<long>(info.f_type)) ? FolderKind::network
                                                              : FolderKind::local;
}

namespace {

// IN_ONLYDIR makes adding a watch fail if a file has replaced the folder since it was listed, and
// IN_EXCL_UNLINK drops events for files already unlinked but still held open.
constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Sole owner of a descriptor: copying is barred because two owners would close the same number
// twice. Setting fd to -1 directly gives ownership away without closing.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
};

std::string shown(const fs::path& p) {
    return util::display_path(p);
}

}  // namespace

// The thread holds a raw pointer to this object, so it must be joined before the object is
// destroyed.
struct FolderWatch::State {
    WatchLinks links;
    WatchTimings timings;
    KindProbe probe;

    struct Root {
        fs::path path;
        FolderKind kind = FolderKind::missing;
        // Watch descriptor of the folder itself, -1 when it has none; root_gone finds the folder
        // by it.
        int wd = -1;
        bool polled = false;       // beyond the watch limit
        bool share_below = false;  // a network mount inside a local folder
        // arm carries this over by path, and unmounted_shares needs it to tell a bare mount point
        // from a true local folder.
        bool was_network = false;  // seen as a share at least once
    };
    struct Node {
        // The parent's watch descriptor. -1 marks a configured folder's own node and drain sets -2
        // for a folder moved out, so a negative value ends the climb in path_of.
        int parent = -1;
        std::string name;  // the whole path for a folder's own node
        std::size_t root = 0;
    };

    // Owned by the watching thread.
    Fd inotify;
    Fd wake;
    std::vector<Root> roots;
    std::unordered_map<int, Node> nodes;
    // The reverse of Node: parent descriptor and name give the child's descriptor. A change to a
    // parent or name in nodes must be made here too, or forget would miss the branch.
    std::map<std::pair<int, std::string>, int> children;
    bool enabled = false;
    int minutes = 0;
    bool dirty = false;
    // first_change has a meaning only while dirty is set; changed starts it anew with the next
    // burst.
    Clock::time_point first_change{}, last_change{};
    bool want_scan = false;
    std::optional<Clock::time_point> retry_at;
    std::optional<Clock::time_point> next_periodic;
    Clock::time_point next_missing{};
    bool limit_warned = false;
    bool unmounted_warned = false;
    std::size_t scans = 0;
    std::size_t overflows = 0;

    std::atomic<bool> stopping{false};
    std::atomic<bool> rearm_asked{false};
    std::thread thread;
    mutable std::mutex status_mutex;
    Json status = Json{{"armed", false}};

    // The write makes poll return. The flag to be seen must be set before this call, or the thread
    // could wake, find nothing and sleep again. Before start there is no descriptor and nobody to
    // wake.
    void nudge() {
        std::uint64_t one = 1;
        if (wake.fd < 0) return;
        [[maybe_unused]] auto n = ::write(wake.fd, &one, sizeof one);
    }

    bool ignored(const fs::path& p) const {
        for (const auto& i : links.ignore)
            if (!i.empty() && p == i) return true;
        return false;
    }

    // Climbs from the folder to its configured folder, then joins the names in reverse: Live,
    // Rock, /music gives /music/Rock/Live. As only names are stored, renaming a folder changes one
    // node and the paths of all below it follow. An unknown descriptor gives an empty path.
    fs::path path_of(int wd) const {
        std::vector<const std::string*> parts;
        for (auto it = nodes.find(wd); it != nodes.end(); it = nodes.find(it->second.parent)) {
            parts.push_back(&it->second.name);
            if (it->second.parent < 0) break;
        }
        fs::path p;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) p /= **it;
        return p;
    }

    void forget(int wd, bool remove_watch) {
        // Every folder below goes too: their watches would report into a dead branch.
        std::vector<int> stack{wd};
        while (!stack.empty()) {
            int w = stack.back();
            stack.pop_back();
            auto it = nodes.find(w);
            if (it == nodes.end()) continue;
            // The empty string sorts before every name, so this bound is the first child of w, and
            // the children of one parent lie side by side in the map.
            auto lo = children.lower_bound({w, std::string()});
            while (lo != children.end() && lo->first.first == w) {
                stack.push_back(lo->second);
                lo = children.erase(lo);
            }
            auto up = children.find({it->second.parent, it->second.name});
            // The entry may by now belong to another folder of the same name, which must stay.
            if (up != children.end() && up->second == w) children.erase(up);
            // The kernel answers a removal with IN_IGNORED; the node is erased next, so drain
            // passes over that event.
            if (remove_watch) ::inotify_rm_watch(inotify.fd, w);
            nodes.erase(it);
        }
    }

    // Gives up watching the whole configured folder, since a half-watched tree would miss changes
    // without a sign, and leaves it to periodic rescans. Releasing its watches makes room for the
    // other folders. A rescan deadline already set is kept.
    void reached_limit(std::size_t root) {
        Root& r = roots[root];
        if (!limit_warned) {
            limit_warned = true;
            debuglog::log.warning(
                "Limite de surveillance des dossiers atteinte (fs.inotify.max_user_watches) : {} "
                "sera réanalysé toutes les {} minutes",
                shown(r.path), minutes);
        }
        r.polled = true;
        // forget erases from nodes, which would break a loop over it, so the descriptors are
        // gathered first.
        std::vector<int> mine;
        for (const auto& [wd, node] : nodes)
            if (node.root == root && node.parent < 0) mine.push_back(wd);
        for (int wd : mine) forget(wd, true);
        r.wd = -1;
        if (needs_period() && !next_periodic) next_periodic = Clock::now() + period();
    }

    // Watches `top` and every folder below it. False when the watch limit stopped it.
    bool watch_tree(const fs::path& top, int parent, const std::string& name, std::size_t root) {
        struct Item {
            fs::path path;
            int parent;
            std::string name;
            dev_t dev;
            bool has_dev;
        };
        std::vector<Item> stack;
        stack.push_back({top, parent, name, 0, false});
        while (!stack.empty()) {
            Item item = std::move(stack.back());
            stack.pop_back();
            if (ignored(item.path)) continue;
            // The ceiling counts the watches of all configured folders together. With max_watches
            // at 3, a lone folder with three subfolders gets itself and two of them watched; the
            // last one meets 3 >= 3, and the three watches are dropped again.
            if (timings.max_watches && nodes.size() >= timings.max_watches) {
                reached_limit(root);
                return false;
            }
            // A configured folder may itself be a link (~/Musique to a data disk); links
            // met below it are not followed, as the scan does not follow them.
            const bool top_level = item.parent < 0;
            // The watch is placed before the folder is listed: a subfolder created in between then
            // shows up as an event, in the listing or in both, and a second sighting ends in the
            // branch for known descriptors.
            int wd = ::inotify_add_watch(inotify.fd, item.path.c_str(),
                                         top_level ? MASK & ~IN_DONT_FOLLOW : MASK);
            if (wd < 0) {
                if (errno == ENOSPC) {
                    reached_limit(root);
                    return false;
                }
                continue;  // gone already, or unreadable: the scan skips it too
            }
            // inotify returns the same descriptor for a folder this instance already watches,
            // whatever path led to it.
            if (auto known = nodes.find(wd); known != nodes.end()) {
                // Already watched: a nested configured folder, or one moved in a
                // rename we lost track of. Only a plain subfolder takes its new place.
                if (known->second.parent < 0 || item.parent < 0) {
                    if (item.parent < 0) roots[root].wd = wd;
                    continue;
                }
                children.erase({known->second.parent, known->second.name});
                known->second.parent = item.parent;
                known->second.name = item.name;
                children[{item.parent, item.name}] = wd;
            } else {
                nodes[wd] = Node{item.parent, item.name, root};
                if (item.parent >= 0) children[{item.parent, item.name}] = wd;
            }
            if (item.parent < 0) roots[root].wd = wd;

            Fd dir(::open(item.path.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top_level ? 0 : O_NOFOLLOW)));
            if (dir.fd < 0) continue;
            struct stat st {};
            if (::fstat(dir.fd, &st) != 0) continue;
            // A device number that differs from the parent's betrays a mount, so the file system
            // type is asked for only there. The starting folder has no parent to compare with. A
            // local disk mounted below passes and is watched like the rest.
            if (item.has_dev && st.st_dev != item.dev) {
                struct statfs info {};
                if (::fstatfs(dir.fd, &info) == 0 &&
                    is_network_fs_type(static_cast<long>(info.f_type))) {
                    // A share mounted inside a local folder: inotify would stay silent.
                    roots[root].share_below = true;
                    forget(wd, true);
                    continue;
                }
            }
            DIR* listing = ::fdopendir(dir.fd);
            if (!listing) continue;
            dir.fd = -1;  // owned by the listing now
            while (dirent* entry = ::readdir(listing)) {
                const char* n = entry->d_name;
                if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
                bool is_dir = entry->d_type == DT_DIR;
                // Some file systems leave the type out of the listing. The lookup does not follow
                // links, so a link to a folder still does not count as one.
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat child {};
                    is_dir = ::fstatat(::dirfd(listing), n, &child, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(child.st_mode);
                }
                if (is_dir) stack.push_back({item.path / n, wd, n, st.st_dev, true});
            }
            ::closedir(listing);
        }
        return true;
    }

    void changed(Clock::time_point now) {
        if (!dirty) first_change = now;
        dirty = true;
        last_change = now;
    }

    // Rebuilds everything from the settings. The request flag is cleared first, so that a rearm
    // arriving during the work leads to another round. Replacing the inotify descriptor closes the
    // old one and its watches with it, which is why nodes and children must be emptied as well.
    // Links left unset mean watching on, 10 minutes and no folders.
    void arm() {
        rearm_asked = false;
        nodes.clear();
        children.clear();
        std::vector<Root> former = std::move(roots);
        roots.clear();
        inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        enabled = links.enabled ? links.enabled() : true;
        int wanted = links.rescan_minutes ? links.rescan_minutes() : 10;
        bool period_changed = wanted != minutes;
        minutes = wanted;
        auto folders = links.folders ? links.folders() : std::vector<fs::path>{};
        for (const auto& folder : folders) {
            if (folder.empty()) continue;
            Root r;
            r.path = folder;
            for (const auto& f : former)
                if (f.path == folder) r.was_network = f.was_network;
            roots.push_back(std::move(r));
        }
        if (inotify.fd < 0 && enabled)
            debuglog::log.warning("Surveillance des dossiers indisponible : {}",
                                  std::strerror(errno));
        // roots is complete before the first watch is placed, because nodes refer to a configured
        // folder by its index.
        for (std::size_t i = 0; i < roots.size(); ++i) {
            Root& r = roots[i];
            r.kind = probe(r.path);
            if (r.kind == FolderKind::network) r.was_network = true;
            if (r.kind == FolderKind::local && enabled && inotify.fd >= 0)
                watch_tree(r.path, -1, r.path.string(), i);
        }
        auto now = Clock::now();
        // An unchanged period keeps its deadline: with 3 of 10 minutes left, a re-arm leaves those
        // 3, so frequent re-arms cannot keep pushing the rescan away.
        if (!needs_period()) {
            next_periodic.reset();
        } else if (period_changed || !next_periodic) {
            next_periodic = now + period();
        }
        next_missing = now + timings.missing_recheck;
        debuglog::log.info("Dossiers suivis : {} dossiers surveillés, réanalyse {}", nodes.size(),
                           minutes > 0 ? fmt::format("toutes les {} minutes", minutes)
                                       : std::string("désactivée"));
        publish();
    }

    Clock::duration period() const { return timings.minute * minutes; }

    // Zero or negative minutes switch periodic rescans off, which also keeps period() from giving
    // a deadline that is due at once. enabled plays no part: a share is rescanned even with
    // watching turned off.
    bool needs_period() const {
        if (minutes <= 0) return false;
        for (const auto& r : roots)
            if (r.kind == FolderKind::network || r.polled || r.share_below) return true;
        return false;
    }

    bool any_missing() const {
        return std::any_of(roots.begin(), roots.end(),
                           [](const Root& r) { return r.kind == FolderKind::missing; });
    }

    // Probes only the missing folders. One that is back goes through changed, so its scan waits
    // for the quiet period like any other change.
    void look_for_missing(Clock::time_point now) {
        for (std::size_t i = 0; i < roots.size(); ++i) {
            Root& r = roots[i];
            if (r.kind != FolderKind::missing) continue;
            r.kind = probe(r.path);
            if (r.kind == FolderKind::missing) continue;
            if (r.kind == FolderKind::network) r.was_network = true;
            if (r.kind == FolderKind::local && enabled && inotify.fd >= 0)
                watch_tree(r.path, -1, r.path.string(), i);
            // A share back online is scanned; a local folder only while it is followed.
            if (enabled || r.kind == FolderKind::network) changed(now);
        }
        if (needs_period() && !next_periodic) next_periodic = now + period();
    }

    // Marking the folder missing hands it to look_for_missing, which watches it again from scratch
    // if it returns. A descriptor that belongs to no configured folder changes nothing.
    void root_gone(int wd, Clock::time_point now) {
        for (auto& r : roots)
            if (r.wd == wd) {
                r.wd = -1;
                r.kind = FolderKind::missing;
                next_missing = now + timings.missing_recheck;
            }
    }

    // Reads until the non-blocking descriptor has nothing left, and updates the tree event by
    // event. moved_out holds folders whose IN_MOVED_FROM was seen, by cookie, until the matching
    // IN_MOVED_TO.
    void drain(Clock::time_point now) {
        alignas(inotify_event) char buffer[64 * 1024];
        std::map<std::uint32_t, int> moved_out;
        bool overflow = false;
        for (;;) {
            ssize_t got = ::read(inotify.fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            // Records vary in length: each is a header followed by len bytes of name, so the step
            // must be taken from the record itself.
            for (char* p = buffer; p < buffer + got;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + e->len;
                // An overflow event carries no valid descriptor, so it must be handled before the
                // lookup in nodes.
                if (e->mask & IN_Q_OVERFLOW) {
                    overflow = true;
                    changed(now);
                    continue;
                }
                auto node = nodes.find(e->wd);
                if (node == nodes.end()) continue;  // a watch we let go of
                changed(now);
                std::string name = e->len ? std::string(e->name) : std::string();
                if (e->mask & IN_IGNORED) {
                    // Read before forget, which erases the node and leaves the iterator invalid.
                    // The kernel has already removed this watch, hence no removal there.
                    bool top = node->second.parent < 0;
                    forget(e->wd, false);
                    if (top) root_gone(e->wd, now);
                    continue;
                }
                // A watch follows the folder and not its path, so it would go on reporting from
                // the new place unless removed.
                if ((e->mask & IN_MOVE_SELF) && node->second.parent < 0) {
                    // The configured folder itself was renamed away.
                    forget(e->wd, true);
                    root_gone(e->wd, now);
                    continue;
                }
                // File events need no change to the tree; marking the change was enough. A deleted
                // subfolder leaves the tree through the IN_IGNORED of its own watch.
                if (!(e->mask & IN_ISDIR) || name.empty()) continue;
                if (e->mask & IN_CREATE) {
                    watch_tree(path_of(e->wd) / name, e->wd, name, node->second.root);
                } else if (e->mask & IN_MOVED_FROM) {
                    // The link to the parent goes, but the node and its branch stay: within the
                    // watched folders a rename then costs one new link instead of a new walk.
                    auto child = children.find({e->wd, name});
                    if (child != children.end()) {
                        moved_out[e->cookie] = child->second;
                        children.erase(child);
                    }
                } else if (e->mask & IN_MOVED_TO) {
                    auto out = moved_out.find(e->cookie);
                    // The node may have been forgotten between the two halves of the move, in
                    // which case the folder is walked like a new one.
                    if (out != moved_out.end() && nodes.count(out->second)) {
                        Node& moved = nodes[out->second];
                        moved.parent = e->wd;
                        moved.name = name;
                        children[{e->wd, name}] = out->second;
                        moved_out.erase(out);
                    } else {
                        watch_tree(path_of(e->wd) / name, e->wd, name, node->second.root);
                    }
                }
            }
        }
        // Moved out of every watched folder: nothing there concerns the library now.
        for (const auto& [cookie, wd] : moved_out) {
            if (!nodes.count(wd)) continue;
            nodes[wd].parent = -2;  // already detached from its parent's children
            forget(wd, true);
        }
        if (overflow) {
            ++overflows;
            // Events were lost, new folders among them: watch everything afresh.
            debuglog::log.info("File d'événements des dossiers débordée : surveillance réarmée");
            // arm comes after the read loop because it replaces the descriptor being read. The
            // change is marked so that a scan picks up what the lost events would have told.
            arm();
            changed(now);
        }
        publish();
    }

    // Probes afresh, as the kind stored in roots dates from the last arm or missing check.
    std::vector<fs::path> unmounted_shares() {
        std::vector<fs::path> out;
        for (auto& r : roots)
            if (r.was_network && probe(r.path) == FolderKind::local) out.push_back(r.path);
        return out;
    }

    // Ends in one of three ways: the scan starts, it is put off by busy_recheck with want_scan
    // still set, or it is dropped because a share is unmounted.
    void try_scan(Clock::time_point now) {
        retry_at.reset();
        if (links.scanning && links.scanning()) {
            retry_at = now + timings.busy_recheck;
            return;
        }
        auto gone = unmounted_shares();
        if (!gone.empty()) {
            // The bare mount point of a share that went away looks like an empty local
            // folder: a scan would drop the share's whole index.
            if (!unmounted_warned) {
                unmounted_warned = true;
                std::string list;
                for (const auto& g : gone) list += (list.empty() ? "" : ", ") + shown(g);
                debuglog::log.warning("Partage démonté, analyse reportée : {}", list);
            }
            // No retry is set: the next change or periodic deadline asks again. The warning is
            // given once until a check finds no unmounted share.
            want_scan = false;
            return;
        }
        unmounted_warned = false;
        // Another scan may have started since the check above; a false result then leads to the
        // same retry.
        if (links.start_scan && links.start_scan()) {
            want_scan = false;
            ++scans;
            debuglog::log.info("Analyse lancée par un changement dans les dossiers de musique");
            publish();
            return;
        }
        retry_at = now + timings.busy_recheck;
    }

    // Builds the lists before taking the lock, so status() waits only for the final assignment.
    // polled also names folders with a share below them.
    void publish() {
        Json polled = Json::array(), network = Json::array(), missing = Json::array();
        for (const auto& r : roots) {
            if (r.polled || r.share_below) polled.push_back(util::display_path(r.path));
            if (r.kind == FolderKind::network) network.push_back(util::display_path(r.path));
            if (r.kind == FolderKind::missing) missing.push_back(util::display_path(r.path));
        }
        std::lock_guard lock(status_mutex);
        status = Json{{"armed", true},
                      {"enabled", enabled},
                      {"watches", nodes.size()},
                      {"polled", polled},
                      {"network", network},
                      {"missing", missing},
                      {"scans", scans},
                      {"overflows", overflows},
                      {"limit_reached", limit_warned},
                      {"rescan_minutes", minutes}};
    }

    // Rounds up, as rounding down would wake poll just before the deadline and make the loop spin.
    // 250.4 ms becomes 251. The one-hour cap keeps the value within int; after it the loop simply
    // computes the wait again.
    static int wait_ms(Clock::time_point now, Clock::time_point due) {
        if (due <= now) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        return static_cast<int>(std::min<long long>(ms, 1000LL * 60 * 60));
    }

    void run(bool scan_now) {
        // Must come first, as it fills the roots tested below.
        arm();
        // Without a folder the scan would only report that none is configured.
        if (scan_now && !roots.empty()) want_scan = true;
        while (!stopping) {
            if (rearm_asked) arm();
            auto now = Clock::now();
            std::optional<Clock::time_point> due;
            auto sooner = [&](Clock::time_point t) { due = due ? std::min(*due, t) : t; };
            // With the default timings, changes at 0, 1 and 1.5 s fall due at 3.5 s. A copy
            // touching a file every second falls due at 30 s, since first_change stays put.
            if (dirty)
                sooner(std::min(last_change + timings.quiet, first_change + timings.longest));
            if (want_scan) sooner(retry_at.value_or(now));
            if (next_periodic) sooner(*next_periodic);
            if (any_missing()) sooner(next_missing);
            pollfd fds[2] = {{wake.fd, POLLIN, 0}, {inotify.fd, POLLIN, 0}};
            // Without a deadline the wait is endless, and only inotify or nudge ends it.
            int n = ::poll(fds, inotify.fd >= 0 ? 2 : 1, due ? wait_ms(now, *due) : -1);
            if (n < 0 && errno != EINTR) break;
            if (stopping) break;
            if (n > 0 && (fds[0].revents & POLLIN)) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(wake.fd, &count, sizeof count);
            }
            now = Clock::now();
            if (n > 0 && inotify.fd >= 0 && (fds[1].revents & POLLIN)) drain(now);
            // The settings have changed, so nothing more is decided on the old folders; the next
            // round arms first.
            if (rearm_asked) continue;
            if (any_missing() && now >= next_missing) {
                look_for_missing(now);
                next_missing = now + timings.missing_recheck;
                publish();
            }
            // This deadline and the quiet period below only set want_scan, so when both fall due
            // together one scan serves them.
            if (next_periodic && now >= *next_periodic) {
                want_scan = true;
                next_periodic = now + period();
            }
            if (dirty &&
                now >= std::min(last_change + timings.quiet, first_change + timings.longest)) {
                dirty = false;
                want_scan = true;
            }
            if (want_scan && (!retry_at || now >= *retry_at)) try_scan(now);
        }
    }
};

// Starts nothing by itself. An empty probe falls back to probe_folder.
FolderWatch::FolderWatch(WatchLinks links, WatchTimings timings, KindProbe probe)
    : state_(std::make_unique<State>()) {
    state_->links = std::move(links);
    state_->timings = timings;
    state_->probe = probe ? std::move(probe) : KindProbe(probe_folder);
}

// Joins the thread before its state goes; destroying a joinable std::thread would end the program.
FolderWatch::~FolderWatch() {
    stop();
}

// A second call while the thread is held does nothing. The eventfd exists before the thread does,
// so a stop or rearm right afterwards can wake it. Throws when the eventfd cannot be made.
void FolderWatch::start(bool scan_now) {
    if (state_->thread.joinable()) return;
    state_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (state_->wake.fd < 0)
        throw std::runtime_error(std::string("eventfd : ") + std::strerror(errno));
    state_->stopping = false;
    state_->thread = std::thread([s = state_.get(), scan_now] { s->run(scan_now); });
}

// Waits for the thread, including a link callback it may be in. It must not be called from such a
// callback, as the thread would then join itself.
void FolderWatch::stop() {
    if (!state_->thread.joinable()) return;
    state_->stopping = true;
    state_->nudge();
    state_->thread.join();
}

// Returns at once; the thread does the work, and several requests made before it wakes become one
// re-arm.
void FolderWatch::rearm() {
    state_->rearm_asked = true;
    state_->nudge();
}

// Gives the last published copy, which before the first arm holds only "armed" as false.
Json FolderWatch::status() const {
    std::lock_guard lock(state_->status_mutex);
    return state_->status;
}

}  // namespace elvoria::library
