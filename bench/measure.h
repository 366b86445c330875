// What the benchmark measures with: clocks, and child processes whose wall time, CPU time
// and peak resident size are taken from wait4.
#ifndef KALTRO_BENCH_MEASURE_H
#define KALTRO_BENCH_MEASURE_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Seconds on a monotonic clock, and the user + system seconds this process has used.
double wallSeconds();
double cpuSeconds();

// What one child process cost, and how it ended.
struct Child {
    double wall = 0;      // seconds from the start to the end (or to the stop, when watched)
    double cpu = 0;       // user + system seconds of the child
    long peakKiB = 0;     // ru_maxrss
    int status = -1;      // exit status, or -1 when ended by a signal
    int signal = 0;
    bool reached = true;  // a watched run: whether the control file reached the page asked for
    std::string control;  // a watched run: the control file as it was when the page was reached
};

// The measured programs are started by a fresh copy of the benchmark in its launcher mode
// (a small process), not by the benchmark itself: the peak resident size that wait4 reports
// counts what a child had mapped before its exec, and a child forked from the benchmark
// would inherit the benchmark's own primes and buffers. Set once by main: the benchmark's own
// path and a directory for the launcher's reports.
void setLauncher(const std::string &selfPath, const std::string &reportDir);

// The launcher mode: argv after "--launch" (see launch() in measure.cpp). Measures its child,
// writes the report to standard output and returns the exit status of the launcher.
int launcherMain(int argc, char **argv);

// Runs argv (argv[0] is the program's path) in dir with standard input from /dev/null and
// standard output into outPath (a path, or "/dev/null").
Child runChild(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath);

// Runs a kaltro that goes page after page and ends it with SIGKILL once its control file in
// dir, controlName, records page lastPage complete (lastpage at least lastPage, lastSize 0),
// or a later page. The file is replaced whole by every save, so every read sees a whole one.
Child runUntilPage(const std::string &dir, const std::vector<std::string> &argv,
                   const std::string &controlName, int32_t lastPage);

// A value of a control file: the number after the label word ("lastpage:"), or -1.
int64_t controlValue(const std::string &control, const std::string &label);

} // namespace bench

#endif
