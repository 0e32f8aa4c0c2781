#include "elvoria/util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace elvoria::util {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int r = -1, w = -1;
    void open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw ProcessError(std::strerror(errno), false);
        r = fds[0];
        w = fds[1];
    }
    void close_read() {
        if (r >= 0) ::close(r);
        r = -1;
    }
    void close_write() {
        if (w >= 0) ::close(w);
        w = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
};

std::vector<std::string> make_env(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::map<std::string, std::string> values;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string key = entry.substr(0, eq);
        if (!values.count(key)) order.push_back(key);
        values[key] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    for (const auto& [k, v] : extra) {
        if (!values.count(k)) order.push_back(k);
        values[k] = v;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& k : order) out.push_back(k + "=" + values[k]);
    return out;
}

enum class Detach { group, session };

// Out and err are the child's ends, -1 for the null device, -2 to keep ours.
pid_t start(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
            const std::vector<std::pair<std::string, std::string>>& env, int out, int err,
            Detach detach = Detach::group) {
    if (argv.empty()) throw ProcessError("empty command", false);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (auto [fd, target] : {std::pair{out, 1}, std::pair{err, 2}}) {
        if (fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        else if (fd == -1)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (detach == Detach::session) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = make_env(env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    bool search = argv[0].find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data())
                    : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw ProcessError(argv[0] + ": " + std::strerror(rc), false);
    return pid;
}

int decode_status(int status, int* signal_out) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status) && signal_out) *signal_out = WTERMSIG(status);
    return -1;
}

void kill_group(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

std::string read_fd_all(int fd, std::size_t max) {
    std::string data;
    if (fd < 0) return data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t room = max > data.size() ? max - data.size() : 0;
        data.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    return data;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    Pipe out, err;
    out.open();
    err.open();
    pid_t pid = start(argv, options.cwd, options.env, out.w, err.w);
    out.close_write();
    err.close_write();

    RunResult result;
    auto deadline = Clock::now() + options.timeout;
    struct pollfd fds[2] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    bool timed_out = false;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            std::string& sink = *sinks[i];
            std::size_t room =
                options.max_output > sink.size() ? options.max_output - sink.size() : 0;
            sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        }
    }

    int status = 0;
    if (!timed_out) {
        // Both pipes are closed; the child may still be running if it closed them itself.
        for (;;) {
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) break;
            if (Clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            ::usleep(2000);
        }
    }
    if (timed_out) {
        kill_group(pid);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw ProcessError(argv[0] + ": time-out after " +
                               std::to_string(options.timeout.count() / 1000.0) + " s",
                           true);
    }
    result.exit_code = decode_status(status, &result.signal);
    return result;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), status_(other.status_) {
    other.pid_ = -1;
    other.out_fd_ = other.err_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        close_fds();
        pid_ = other.pid_;
        out_fd_ = other.out_fd_;
        err_fd_ = other.err_fd_;
        status_ = other.status_;
        other.pid_ = -1;
        other.out_fd_ = other.err_fd_ = -1;
    }
    return *this;
}

Child::~Child() { close_fds(); }

void Child::close_fds() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
}

std::string Child::read_all_stdout(std::size_t max) { return read_fd_all(out_fd_, max); }
std::string Child::read_all_stderr(std::size_t max) { return read_fd_all(err_fd_, max); }

std::optional<int> Child::poll() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) status_ = decode_status(status, nullptr);
    return status_;
}

int Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    status_ = decode_status(status, nullptr);
    return *status_;
}

bool Child::running() { return pid_ > 0 && !poll().has_value(); }

void Child::kill() {
    if (pid_ <= 0 || status_) return;
    kill_group(pid_);
    wait();
}

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Pipe out, err;
    if (options.capture_stdout) out.open();
    if (options.capture_stderr) err.open();
    pid_t pid = start(argv, options.cwd, options.env, out.w, err.w);
    out.close_write();
    err.close_write();
    Child child(pid, out.r, err.r);
    out.r = err.r = -1;
    return child;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path || !*path || name.empty()) return std::nullopt;
    std::string all(path);
    std::size_t start_pos = 0;
    while (start_pos <= all.size()) {
        auto end = all.find(':', start_pos);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start_pos, end - start_pos);
        if (dir.empty()) dir = ".";
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start_pos = end + 1;
    }
    return std::nullopt;
}

void spawn_detached(const std::vector<std::string>& argv) {
    // The new copy keeps our standard output and error so that its messages stay visible.
    start(argv, std::nullopt, {}, -2, -2, Detach::session);
}

}  // namespace elvoria::util
