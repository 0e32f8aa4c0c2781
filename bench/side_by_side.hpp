#pragma once
// Elvoria against another program, round by round. Each round runs both, and the one
// that goes first changes every round, so that a machine loaded by others weighs on
// both alike; the figures are medians of the per-round ratios, for wall and CPU time,
// with their smallest and largest, and the load the machine had meanwhile.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

// Peak resident memory of this process's own address space, in MiB. Unlike
// getrusage's figure, it starts afresh at exec, so the peak of whatever started us
// (a Python driver, a shell) is not carried into ours.
inline double peak_rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// A fresh folder under the temporary folder, removed with all it holds when the
// process exits: a benchmark leaves nothing behind.
inline std::filesystem::path temp_folder() {
    static std::mutex mutex;
    static std::vector<std::filesystem::path> made;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "elvoria-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    std::lock_guard lock(mutex);
    if (made.empty())
        std::atexit([] {
            std::lock_guard lock(mutex);
            for (const auto& folder : made) {
                std::error_code ec;
                std::filesystem::remove_all(folder, ec);
            }
        });
    made.emplace_back(pattern);
    return pattern;
}

// The machine's load average over the last minute.
inline double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Cost {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds, user and system
};

inline double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU time of this process (every thread) and of the children it has waited for.
inline double own_and_reaped_cpu() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(self.ru_utime) + seconds(self.ru_stime) + seconds(children.ru_utime) +
           seconds(children.ru_stime);
}

// CPU time of the children this process has waited for.
inline double reaped_children_cpu() {
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    return seconds(children.ru_utime) + seconds(children.ru_stime);
}

// CPU time of this process alone (a server running on its threads).
inline double own_cpu() {
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    return seconds(self.ru_utime) + seconds(self.ru_stime);
}

// CPU time of a running process and of its running children (a server's workers), from
// /proc: none of them is reaped while we measure.
inline double process_tree_cpu(pid_t root) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir) return 0;
    while (dirent* e = ::readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The command name may hold spaces; the fields after its closing parenthesis
        // begin with the state, then the parent.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (pid != root && parent != root) continue;
        std::string skip;
        for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
        double utime = 0, stime = 0;
        fields >> utime >> stime;
        total += (utime + stime) / tick;
    }
    ::closedir(dir);
    return total;
}

// Wall and CPU time of `work`; `cpu` reads the CPU clock that counts it.
inline Cost measure(const std::function<void()>& work,
                    const std::function<double()>& cpu = own_and_reaped_cpu) {
    const double cpu0 = cpu();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    const auto t1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), cpu() - cpu0};
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A counter's median beside its smallest and largest value.
inline void spread(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
    state.counters[name] = median(v);
    state.counters[name + "_min"] = v.empty() ? 0 : *std::min_element(v.begin(), v.end());
    state.counters[name + "_max"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

struct Rounds {
    std::vector<Cost> ours, peer;
};

// Runs `rounds` rounds; `ours` and `peer` each measure one run of their program.
inline Rounds alternate(int rounds, const std::function<Cost()>& ours,
                        const std::function<Cost()>& peer) {
    Rounds r;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            r.ours.push_back(ours());
            r.peer.push_back(peer());
        } else {
            r.peer.push_back(peer());
            r.ours.push_back(ours());
        }
    }
    return r;
}

// Counters: each side's median wall and CPU time, and the medians of the per-round
// ratios ours / peer (above 1: Elvoria took longer) with their smallest and largest.
inline void report(benchmark::State& state, const Rounds& r, const std::string& peer) {
    std::vector<double> ow, oc, pw, pc, wall, cpu;
    for (std::size_t i = 0; i < r.ours.size() && i < r.peer.size(); ++i) {
        ow.push_back(r.ours[i].wall);
        oc.push_back(r.ours[i].cpu);
        pw.push_back(r.peer[i].wall);
        pc.push_back(r.peer[i].cpu);
        if (r.peer[i].wall > 0) wall.push_back(r.ours[i].wall / r.peer[i].wall);
        if (r.peer[i].cpu > 0) cpu.push_back(r.ours[i].cpu / r.peer[i].cpu);
    }
    state.counters["elvoria_wall_ms"] = median(ow) * 1e3;
    state.counters["elvoria_cpu_ms"] = median(oc) * 1e3;
    state.counters[peer + "_wall_ms"] = median(pw) * 1e3;
    state.counters[peer + "_cpu_ms"] = median(pc) * 1e3;
    spread(state, "ratio_wall", wall);
    spread(state, "ratio_cpu", cpu);
    state.counters["load_1min"] = load_average();
}

}  // namespace bench
