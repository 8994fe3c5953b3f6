// The load harness: clocks, medians, load runs on threads or in child processes, and the few
// process facts the figures need (resident memory, thread count, the open-files limit).
//
// A load run is a set of workers that each repeat one round trip. Workers start together at a
// time fixed in advance and stop at a common deadline (timed runs) or after a fixed number of
// round trips each (smoke runs, which must not depend on how fast the machine is). The clock is
// CLOCK_MONOTONIC, which is one clock for every process on the host, so a run can span threads
// and child processes alike and be summed the same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

std::int64_t NowNs();
void SleepUntilNs(std::int64_t iNs);
double Median(std::vector<double> v);

struct RunPlan {
    std::int64_t iStartNs = 0;
    std::int64_t iDeadlineNs = 0;  // timed runs: no round trip starts after it
    std::int64_t iCap = 0;         // smoke runs: this many round trips per worker; 0 = timed
};

// What one worker did: completed round trips and when it finished. Plain data, so it can cross a
// pipe from a child process as it is.
struct WorkerReport {
    std::int64_t iCount = 0;
    std::int64_t iEndNs = 0;
    std::int32_t bFailed = 0;
    std::int32_t iPad = 0;
};

// Waits for the plan's start, then repeats op by the plan. A failed round trip ends the worker.
WorkerReport RunWorker(const RunPlan& plan, const std::function<bool()>& op);

struct Throughput {
    double dPerSec = 0;
    std::int64_t iCount = 0;
    bool bFailed = false;
};

// Sum of all round trips over the span from the common start to the last worker's end.
Throughput Aggregate(const RunPlan& plan, const std::vector<WorkerReport>& reports);

// A plan that starts iLeadMs from now and runs iRunMs, or iCap round trips per worker.
RunPlan MakePlan(int iLeadMs, int iRunMs, std::int64_t iCap);

// Runs n threads at once, thread i repeating op(i). The start is fixed once every thread exists,
// so thread creation is never inside the measured span.
Throughput RunThreads(int n, int iRunMs, std::int64_t iCap, const std::function<bool(int)>& op);

// This program run again with other arguments; it reads commands from its stdin and writes
// replies to its stdout, which are the two pipes kept here. It inherits no other descriptor.
struct Child {
    pid_t pid = -1;
    int fdTo = -1;
    int fdFrom = -1;
};
bool SpawnSelf(const std::vector<std::string>& args, Child& out);
// Closes both pipes (the child's cue to leave) and waits for it.
void EndChild(Child& child);
bool WriteAll(int fd, const void* p, std::size_t n);
bool ReadAll(int fd, void* p, std::size_t n);

// From /proc/<pid>/status: VmRSS in KiB and the thread count; -1 when unreadable.
std::int64_t ResidentKb(pid_t pid);
std::int64_t ThreadCount(pid_t pid);

// Raises the soft open-files limit to the hard one. Returns the soft limit now in force.
std::int64_t RaiseFileLimit();

}  // namespace bench
