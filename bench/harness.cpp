/*
 * Measures round trips per second across workers that share one plan of absolute monotonic times.
 * RunThreads lines its threads up, each runs RunWorker, and Aggregate merges their reports into
 * one rate. For work in other processes, SpawnSelf starts this program again with pipes on its
 * stdin and stdout, WriteAll and ReadAll move whole blocks over them, and EndChild closes the
 * pipes and reaps the child. The remaining functions read or adjust process figures.
 */
#include "harness.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <latch>
#include <thread>

namespace bench {

std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntilNs(std::int64_t iNs) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(iNs / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(iNs % 1'000'000'000);
    // The wake-up time is absolute, so resuming after a signal doesn't lengthen the sleep, and a
    // time already past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    // An even count averages the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4, m is 2, and the
    // result is 2.5.
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

WorkerReport RunWorker(const RunPlan& plan, const std::function<bool()>& op) {
    WorkerReport r;
    SleepUntilNs(plan.iStartNs);
    // A positive cap takes precedence; the deadline is then ignored.
    if (plan.iCap > 0) {
        while (r.iCount < plan.iCap) {
            if (!op()) {
                r.bFailed = 1;
                break;
            }
            ++r.iCount;
        }
    } else {
        // The clock is read once per round trip (a vDSO call, tens of nanoseconds against tens
        // of microseconds for the round trip itself).
        while (NowNs() < plan.iDeadlineNs) {
            if (!op()) {
                r.bFailed = 1;
                break;
            }
            ++r.iCount;
        }
    }
    // A round trip begun just before the deadline may finish after it, so the real end is
    // recorded.
    r.iEndNs = NowNs();
    return r;
}

Throughput Aggregate(const RunPlan& plan, const std::vector<WorkerReport>& reports) {
    Throughput t;
    // With no reports the span stays 0, and the rate is then 0 instead of a division by zero.
    std::int64_t iEnd = plan.iStartNs;
    for (const WorkerReport& r : reports) {
        t.iCount += r.iCount;
        t.bFailed = t.bFailed || r.bFailed;
        iEnd = std::max(iEnd, r.iEndNs);
    }
    const std::int64_t iSpan = iEnd - plan.iStartNs;
    // For example, 3000 round trips over 1,500,000,000 ns give 2000 per second.
    t.dPerSec = iSpan > 0 ? static_cast<double>(t.iCount) * 1e9 / static_cast<double>(iSpan) : 0;
    return t;
}

RunPlan MakePlan(int iLeadMs, int iRunMs, std::int64_t iCap) {
    RunPlan p;
    p.iStartNs = NowNs() + std::int64_t{iLeadMs} * 1'000'000;
    p.iDeadlineNs = p.iStartNs + std::int64_t{iRunMs} * 1'000'000;
    p.iCap = iCap;
    return p;
}

Throughput RunThreads(int n, int iRunMs, std::int64_t iCap, const std::function<bool(int)>& op) {
    std::vector<WorkerReport> reports(static_cast<std::size_t>(n));
    // Two gates: ready tells this thread that all workers exist, and go holds them until the plan
    // is set.
    std::latch ready(n);
    std::latch go(1);
    RunPlan plan;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            ready.count_down();
            go.wait();  // the plan is written before go opens
            // Each worker writes only its own, preallocated element, so no lock is needed. op
            // itself is called from all threads at once.
            reports[static_cast<std::size_t>(i)] = RunWorker(plan, [&op, i] { return op(i); });
        });
    }
    ready.wait();
    // The 1 ms lead gives the workers time to get from the gate into their sleep before the start.
    plan = MakePlan(1, iRunMs, iCap);
    go.count_down();
    for (auto& t : threads) t.join();
    return Aggregate(plan, reports);
}

namespace {

std::string SelfPath() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink adds no terminator, so the length comes from its result.
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool SpawnSelf(const std::vector<std::string>& args, Child& out) {
    static const std::string strExe = SelfPath();
    if (strExe.empty()) return false;
    // Everything the child needs is prepared before fork: between fork and exec only plain
    // system calls are made, since other threads of this process may hold locks.
    std::vector<std::string> all{strExe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of all, which must not change from here until execv.
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);

    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return false;
    if (pipe2(from, O_CLOEXEC) != 0) {
        close(to[0]);
        close(to[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The copies on 0 and 1 don't inherit close-on-exec, so they survive execv while the
        // original pipe ends close.
        dup2(to[0], 0);
        dup2(from[1], 1);
        // The benchmark holds hundreds of sockets without close-on-exec; a child holding copies
        // would keep those connections open after the benchmark closes them.
        close_range(3, UINT_MAX, 0);
        execv(strExe.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent. SpawnSelf has still returned true there, so the caller notices by the pipe
        // ending.
        _exit(127);
    }
    close(to[0]);
    // If the parent kept this write end, its reads would never see end of stream after the child
    // exits.
    close(from[1]);
    if (pid < 0) {
        close(to[1]);
        close(from[0]);
        return false;
    }
    out.pid = pid;
    out.fdTo = to[1];
    out.fdFrom = from[0];
    return true;
}

void EndChild(Child& child) {
    // Closed before waitpid: a child still reading commands would otherwise never see end of
    // input, and the wait would not return.
    if (child.fdTo >= 0) close(child.fdTo);
    if (child.fdFrom >= 0) close(child.fdFrom);
    child.fdTo = child.fdFrom = -1;
    if (child.pid > 0) {
        int status = 0;
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // With the descriptors also at -1, a second EndChild does nothing.
    child.pid = -1;
}

bool WriteAll(int fd, const void* p, std::size_t n) {
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t r = write(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // A pipe may take only part of the data, so the rest is sent from where the last write
        // stopped.
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool ReadAll(int fd, void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        const ssize_t r = read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        // End of stream before n bytes is a failure too, even if some have already been stored.
        if (r <= 0) return false;
        b += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

namespace {

std::int64_t StatusField(pid_t pid, const char* strField) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(strField);
    while (std::getline(in, line)) {
        // strtoll skips the padding and stops at the unit, so "VmRSS:    5120 kB" gives 5120.
        if (line.compare(0, n, strField) == 0) return std::strtoll(line.c_str() + n, nullptr, 10);
    }
    return -1;
}

}  // namespace

std::int64_t ResidentKb(pid_t pid) { return StatusField(pid, "VmRSS:"); }
std::int64_t ThreadCount(pid_t pid) { return StatusField(pid, "Threads:"); }

std::int64_t RaiseFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        // Read back so that the result is the limit in force even if setrlimit was refused.
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return static_cast<std::int64_t>(lim.rlim_cur);
}

}  // namespace bench
