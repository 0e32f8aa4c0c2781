/*
 * Starts outside programs with vfork and execve, collects their output through pipes and kills
 * them by process group. run() and spawn() both go through start(), which hooks the exit handler
 * once, lets fork_child() prepare and create the child, and enters the pid in the shared `tracked`
 * table. run() then reads both pipes against a deadline and reaps the child itself, while spawn()
 * hands the pid and the read ends to a Child, whose poll(), wait() or kill() has to reap it. A pid
 * leaves the table after waitpid is done with it. spawn_detached() stays outside the table, so
 * that its program survives us.
 */
#include "elvoria/util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace elvoria::util {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so that another child started meanwhile does not inherit a write
// end and hold back the end of file. The destructor closes whatever is still open when a start
// throws; whoever passes an end on must set its field to -1.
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

// Lays `extra` over our own environment. The map holds the latest value and the vector the first
// position, so an override replaces in place: A=1, B=2 with an extra A=3 gives A=3, B=2.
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

// Every running child's process group, so that exit can take them along. Plain atomics:
// the exit handler may run while another thread is in the middle of a start.
constexpr std::size_t MAX_TRACKED = 1024;
std::atomic<pid_t> tracked[MAX_TRACKED];

void track(pid_t pid) {
    for (auto& slot : tracked) {
        // A failed exchange writes the slot's value into `empty`, so it has to be reset for each
        // slot.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void untrack(pid_t pid) {
    for (auto& slot : tracked) {
        pid_t p = pid;
        if (slot.compare_exchange_strong(p, 0)) return;
    }
}

void kill_tracked() {
    for (auto& slot : tracked) {
        pid_t pid = slot.load();
        // A negative pid addresses the process group that the child leads. Empty slots must be
        // skipped, because kill with 0 would hit our own group.
        if (pid > 0) ::kill(-pid, SIGKILL);
    }
}

// The parent-death signal follows the thread that forked, not the process: children
// are forked from one thread that lives as long as we do, never from a request thread
// that may end while its converter runs on.
class Spawner {
  public:
    static Spawner& instance() {
        // Never destroyed: detached threads may still start children during exit.
        static Spawner* s = new Spawner;
        return *s;
    }
    template <class F>
    auto call(F&& f) {
        // A packaged_task can only be moved, while std::function needs something copyable, so the
        // queue gets a small lambda that refers to the task. An exception thrown by `f` on the
        // spawner's thread comes out of get() in the caller.
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(m_);
            queue_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

  private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs with the lock released, so that other threads can queue a start while this one
            // is under way.
            job();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// Out and err are the child's ends, -1 for the null device.
// What a new child does between its creation and the program's start, prepared in
// full beforehand.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* dir;  // nullptr: ours
    int out, err;     // -1: the null device
    int report;       // errno goes there when the start fails
    pid_t parent;
};

// Leaves through _exit because exit handlers and stdio buffers belong to the parent, whose memory
// the child still shares.
[[noreturn]] void child_fail(const ChildPlan& plan, int code) {
    ssize_t ignored = ::write(plan.report, &code, sizeof code);
    (void)ignored;
    ::_exit(127);
}

// Runs in the child, which shares our memory until it starts the program: system calls
// only, nothing that allocates, locks or returns.
[[noreturn]] void child_setup(const ChildPlan& plan) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal is sent only for a parent that dies after the prctl call. One that died
    // before it shows here as a changed parent pid.
    if (::getppid() != plan.parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Has to come before the mask is lifted: a waiting signal would otherwise run one of our
    // handlers in the shared memory. It also resets ignored signals, which execve would leave
    // ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive execve while the
    // originals close there.
    if (null_in < 0 || ::dup2(null_in, 0) < 0) child_fail(plan, errno);
    const int out = plan.out >= 0 ? plan.out : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || ::dup2(out, 1) < 0) child_fail(plan, errno);
    const int err = plan.err >= 0 ? plan.err : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (err < 0 || ::dup2(err, 2) < 0) child_fail(plan, errno);
    if (plan.dir && ::chdir(plan.dir) != 0) child_fail(plan, errno);
    ::execve(plan.program, plan.argv, plan.envp);
    // Reached only when execve has failed, as it does not return on success.
    child_fail(plan, errno);
}

// vfork: no copy of our page tables, which fork would make at every start. Signals are
// held meanwhile so that none runs our handlers in the child.
pid_t start_child(const ChildPlan& plan) {
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // The calling thread stands still here until the child has called execve or _exit, so the
    // strings that the plan points to stay valid for as long as the child reads them.
    const pid_t pid = ::vfork();
    if (pid == 0) child_setup(plan);
    // The caller reports errno after a failed vfork, so restoring the mask must not disturb it.
    const int saved = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return pid;
}

// `lasting`: the child may outlive the calling thread, so it is forked from the spawner.
pid_t fork_child(const std::vector<std::string>& argv,
                 const std::optional<std::filesystem::path>& cwd,
                 const std::vector<std::pair<std::string, std::string>>& env, int out, int err,
                 bool lasting) {
    // execve does no search, so a bare name is looked up on our PATH first; a name with a slash is
    // taken as it stands. The child still sees argv[0] as the caller wrote it.
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
        auto found = find_on_path(program);
        if (!found) throw ProcessError(argv[0] + ": " + std::strerror(ENOENT), false);
        program = found->string();
    }
    // Everything the child touches is made before the fork: after it, only calls that
    // are safe in a copy of a threaded process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto env_strings = make_env(env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = cwd ? cwd->string() : std::string();
    // Tells a good start from a failed one. A successful execve closes the child's write end, so
    // the parent reads end of file; a failed step sends its errno as one int.
    Pipe report;
    report.open();

    const ChildPlan plan{
        program.c_str(), args.data(), envp.data(), dir.empty() ? nullptr : dir.c_str(), out, err,
        report.w,        ::getpid()};
    auto fork_here = [&plan]() -> pid_t {
        const pid_t pid = start_child(plan);
        if (pid < 0) throw ProcessError(std::strerror(errno), false);
        // Set from both sides, so that a kill right after the start reaches the group.
        ::setpgid(pid, pid);
        return pid;
    };
    const pid_t pid = lasting ? Spawner::instance().call(fork_here) : fork_here();
    // Our own write end has to go first, or the read below would never see end of file after a
    // good start.
    report.close_write();
    int code = 0;
    ssize_t n;
    while ((n = ::read(report.r, &code, sizeof code)) < 0 && errno == EINTR) {
    }
    // For a missing program `code` is ENOENT. Such a child is reaped here, before the throw, and
    // so never gets into the table.
    if (n == static_cast<ssize_t>(sizeof code)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw ProcessError(argv[0] + ": " + std::strerror(code), false);
    }
    return pid;
}

// A tracked child in its own process group that dies with us.
pid_t start(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
            const std::vector<std::pair<std::string, std::string>>& env, int out, int err,
            bool lasting) {
    if (argv.empty()) throw ProcessError("empty command", false);
    static std::once_flag hooked;
    // Both lists are needed: quick_exit does not run the handlers registered with atexit.
    std::call_once(hooked, [] {
        std::atexit(kill_tracked);
        std::at_quick_exit(kill_tracked);
    });
    pid_t pid = fork_child(argv, cwd, env, out, err, lasting);
    track(pid);
    return pid;
}

// A program in a session of its own that outlives us; it keeps our standard streams.
void start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw ProcessError("empty command", false);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program begins with no signal blocked and default handling, whatever this process has
    // set for itself. The new session also takes it out of our process group, so a kill aimed at
    // that group misses it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    bool search = argv[0].find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ)
                    : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The posix_spawn calls return the error number instead of setting errno.
    if (rc != 0) throw ProcessError(argv[0] + ": " + std::strerror(rc), false);
}

// An exit with 3 gives 3. Death by SIGKILL gives -1, with 9 stored in `signal_out` when the caller
// passed one.
int decode_status(int status, int* signal_out) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status) && signal_out) *signal_out = WTERMSIG(status);
    return -1;
}

void kill_group(pid_t pid) {
    // Zero and -1 must not get through: the kill calls would then reach our own group or every
    // process we may signal. The second kill is for a child that is not in its own group.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Blocks until every process that holds the write end has closed it. A read error ends the loop
// like end of file, and what was collected so far is returned.
std::string read_fd_all(int fd, std::size_t max) {
    std::string data;
    if (fd < 0) return data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // With `max` at 10 and 8 bytes stored, a read of 5 adds 2 and drops 3. Reading goes on
        // after that, so that the writer does not block on a full pipe.
        std::size_t room = max > data.size() ? max - data.size() : 0;
        data.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    return data;
}

}  // namespace

// Works in two phases under one deadline: first both pipes are drained to end of file, then the
// child's exit is awaited. A time-out or stall in either phase ends in the same kill, reap and
// throw.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    Pipe out, err;
    out.open();
    err.open();
    // The calling thread waits for this child, so it outlives it whatever happens.
    pid_t pid = start(argv, options.cwd, options.env, out.w, err.w, false);
    // As long as we hold a write end ourselves, the matching read end never reports end of file.
    out.close_write();
    err.close_write();

    RunResult result;
    auto deadline = Clock::now() + options.timeout;
    const bool watching = options.watch && options.stall.count() > 0;
    std::uintmax_t watched_size = 0;
    auto last_growth = Clock::now();
    bool stalled = false;
    // True when the watched file has stood still for too long.
    auto stalled_now = [&] {
        if (!watching) return false;
        std::error_code ec;
        auto size = std::filesystem::file_size(*options.watch, ec);
        // Any change of size restarts the clock, a shrinking file included. A file that is
        // missing, or empty from the start, leaves it running.
        if (!ec && size != watched_size) {
            watched_size = size;
            last_growth = Clock::now();
        }
        return Clock::now() - last_growth > options.stall;
    };
    struct pollfd fds[2] = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    bool timed_out = false;
    // A stream ends only when each process holding its write end has closed it, so a helper left
    // behind by the child can keep this loop going up to the deadline.
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (stalled_now()) {
            timed_out = stalled = true;
            break;
        }
        // Wakes at least every 200 ms, so that the stall check also runs while the child is
        // silent. With 5000 ms left it waits 200, with 80 left it waits 80.
        int rc = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; the read then returns 0 and retires
            // the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll skips negative descriptors, so the finished entry can stay in the array.
                // The real descriptor still belongs to the Pipe, which closes it.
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
            // Does not block, so that the deadline and the stall check still bind a child that has
            // closed its streams but runs on.
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) break;
            if (Clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            if (stalled_now()) {
                timed_out = stalled = true;
                break;
            }
            ::usleep(2000);
        }
    }
    if (timed_out) {
        // Takes the child's helpers along if they stayed in its group. The wait that follows
        // leaves no zombie, and the output captured so far is lost, since the exception carries
        // only a message.
        kill_group(pid);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        untrack(pid);
        if (stalled)
            throw ProcessError(argv[0] + ": no progress for " +
                                   std::to_string(options.stall.count() / 1000.0) + " s",
                               true);
        throw ProcessError(
            argv[0] + ": time-out after " + std::to_string(options.timeout.count() / 1000.0) + " s",
            true);
    }
    untrack(pid);
    result.exit_code = decode_status(status, &result.signal);
    return result;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), status_(other.status_) {
    // Without this both destructors would close the same descriptor numbers, and the second close
    // could hit an unrelated file.
    other.pid_ = -1;
    other.out_fd_ = other.err_fd_ = -1;
}

// Closes the descriptors held so far but neither kills nor reaps the child they came from, so call
// wait() or kill() on it before assigning over it.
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

Child::~Child() {
    close_fds();
}

void Child::close_fds() {
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
}

std::string Child::read_all_stdout(std::size_t max) {
    return read_fd_all(out_fd_, max);
}
std::string Child::read_all_stderr(std::size_t max) {
    return read_fd_all(err_fd_, max);
}

// Keeps the first result, because a reaped pid cannot be waited for again and the system may give
// it to another process. A child that died by a signal yields -1, not an empty optional.
std::optional<int> Child::poll() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t w = ::waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
        status_ = decode_status(status, nullptr);
        untrack(pid_);
    }
    return status_;
}

// Returns -1 for death by a signal, for no child and for a failed waitpid alike. Read captured
// output to its end first: a child blocked on a full pipe does not exit, and this call would not
// return.
int Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    status_ = decode_status(status, nullptr);
    untrack(pid_);
    return *status_;
}

// More than a query: through poll() it reaps a child that has ended and stores its exit code.
bool Child::running() {
    return pid_ > 0 && !poll().has_value();
}

void Child::kill() {
    // After reaping, the pid may belong to another process, so nothing is sent. Until then even an
    // ended child keeps its pid reserved.
    if (pid_ <= 0 || status_) return;
    kill_group(pid_);
    wait();
}

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    Pipe out, err;
    // A pipe that is not opened keeps -1 as its write end, which child_setup() takes as the null
    // device.
    if (options.capture_stdout) out.open();
    if (options.capture_stderr) err.open();
    pid_t pid = start(argv, options.cwd, options.env, out.w, err.w, true);
    out.close_write();
    err.close_write();
    Child child(pid, out.r, err.r);
    // The read ends now belong to `child`; otherwise the Pipe destructors would close them on
    // return.
    out.r = err.r = -1;
    return child;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path || !*path || name.empty()) return std::nullopt;
    std::string all(path);
    std::size_t start_pos = 0;
    // With `<=` a trailing colon still yields its empty last entry: `/bin:` is searched as `/bin`
    // and then as the working directory.
    while (start_pos <= all.size()) {
        auto end = all.find(':', start_pos);
        if (end == std::string::npos) end = all.size();
        std::string dir = all.substr(start_pos, end - start_pos);
        if (dir.empty()) dir = ".";
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st;
        // The file type is checked too, because access with X_OK also succeeds on a directory that
        // may be searched.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start_pos = end + 1;
    }
    return std::nullopt;
}

void spawn_detached(const std::vector<std::string>& argv) {
    // The new copy keeps our standard output and error so that its messages stay visible.
    start_detached(argv);
}

// Only sends the signal. The entries stay in the table until run() or the owning Child has reaped
// its process.
void kill_children() {
    kill_tracked();
}

}  // namespace elvoria::util
