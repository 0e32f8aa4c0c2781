#pragma once
// Running outside programs: argument vectors, no shell, standard input on the null
// device, outputs captured, a time-out that kills the whole process group. Children die
// with us: the direct child through the parent-death signal, its group at exit.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace elvoria::util {

struct RunOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    std::optional<std::filesystem::path> cwd;
    // Added to (or replacing entries of) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    // Each captured stream keeps at most this much; the rest is read and dropped so
    // that a chatty child never blocks on a full pipe.
    std::size_t max_output = 16u << 20;
    // When set with a `stall` above zero: the child is killed once this file has not
    // grown (or appeared) for that long, however much of the time-out is left.
    std::optional<std::filesystem::path> watch;
    std::chrono::milliseconds stall{0};
};

struct RunResult {
    int exit_code = -1;  // -1 when the child ended on a signal
    int signal = 0;
    std::string out;
    std::string err;
    bool ok() const { return exit_code == 0; }
};

// The child could not be started, or it ran past its time-out (or stalled) and was killed.
class ProcessError : public std::runtime_error {
  public:
    ProcessError(const std::string& message, bool timed_out)
        : std::runtime_error(message), timed_out_(timed_out) {}
    bool timed_out() const { return timed_out_; }

  private:
    bool timed_out_;
};

// Runs the command to completion. Throws ProcessError on a failed start or a time-out.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

struct SpawnOptions {
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env;
    bool capture_stdout = false;  // otherwise the null device
    bool capture_stderr = false;  // otherwise the null device
};

// A background child. It is not waited for on destruction: the destructor only closes
// the pipes; call wait() or kill() to reap it.
class Child {
  public:
    Child() = default;
    Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }
    // Reads whatever the child writes to the captured stream until it closes it.
    std::string read_all_stdout(std::size_t max = 16u << 20);
    std::string read_all_stderr(std::size_t max = 16u << 20);
    // Non-blocking: the exit code once the child has ended.
    std::optional<int> poll();
    int wait();
    // Kills the child's whole process group and reaps it.
    void kill();
    bool running();

  private:
    void close_fds();
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::optional<int> status_;
};

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// The first executable regular file called `name` on PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// Starts a detached copy of a program that outlives us (the restart hook).
void spawn_detached(const std::vector<std::string>& argv);

// Kills the process group of every child still running; also run at exit.
void kill_children();

}  // namespace elvoria::util
