// Clocks and measured child processes for the benchmark.
#include "measure.h"

#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

double seconds(const timeval &t)
{
    // tv_usec counts microseconds, so 2 s and 500000 us give 2.5.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Starts argv in dir; the child's standard output goes into outPath.
pid_t spawn(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath)
{
    // execv wants writable char pointers, so the words are copied. The pointers in args stay valid
    // because words is not resized afterwards, and building both before the fork leaves the child
    // no allocation to do.
    std::vector<std::string> words = argv;
    std::vector<char *> args;
    for (std::string &word : words)
        args.push_back(&word[0]);
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The directory changes before the opens, so a relative outPath lands in dir. Setup
        // failures exit with 126 and a failed exec with 127; _exit keeps the child from flushing
        // stdio buffers copied from the parent.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Blocks until pid ends, then fills in its cost and ending. keepWall is for a caller that has
// already stored the wall time and must not have the kill and the wait added to it.
void collect(pid_t pid, double started, Child &child, bool keepWall)
{
    int wstatus = 0;
    rusage usage{};
    while (::wait4(pid, &wstatus, 0, &usage) < 0) {
        // A signal handler may interrupt the wait; the child is still there to be reaped, so only
        // other errors throw.
        if (errno != EINTR)
            throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    }
    if (!keepWall)
        child.wall = wallSeconds() - started;
    child.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    child.peakKiB = usage.ru_maxrss;
    // Just one of the two fields is set: after a signal, status keeps its default of -1, and after
    // an exit, signal stays 0.
    if (WIFEXITED(wstatus))
        child.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        child.signal = WTERMSIG(wstatus);
}

Child measureChild(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath)
{
    Child child;
    // Taken before the fork, so the wall time includes starting the program.
    const double started = wallSeconds();
    collect(spawn(dir, argv, outPath), started, child, false);
    return child;
}

Child measureUntilPage(const std::string &dir, const std::vector<std::string> &argv,
                   const std::string &controlName, int32_t lastPage)
{
    Child child;
    child.reached = false;
    const std::string controlPath = dir + "/" + controlName;
    const double started = wallSeconds();
    const pid_t pid = spawn(dir, argv, "/dev/null");
    const timespec pause{0, 100 * 1000}; // 0.1 ms between looks at the control file
    for (;;) {
        const std::string control = harness::readFile(controlPath);
        // A label that is not found gives -1, which satisfies neither test below for a lastPage of
        // 0 or more, so polling goes on.
        const int64_t page = controlValue(control, "lastpage:");
        const int64_t lastSize = controlValue(control, "lastSize:");
        // With lastPage 5, page 5 and lastSize 40 keeps waiting; page 5 with lastSize 0, or page 6
        // with any size, stops the run.
        if (page > lastPage || (page == lastPage && lastSize == 0)) {
            child.wall = wallSeconds() - started;
            child.reached = true;
            // Keeps the very text that passed the test, since the child may save again before the
            // kill lands.
            child.control = control;
            ::kill(pid, SIGKILL);
            break;
        }
        int wstatus = 0;
        rusage usage{};
        // WNOHANG returns 0 while the child runs. Once it returns pid the child is reaped, so that
        // branch must return without calling collect, which would wait for it again.
        const pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid) {
            // It ended by itself before the page: report how.
            child.wall = wallSeconds() - started;
            child.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
            child.peakKiB = usage.ru_maxrss;
            child.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            child.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
            child.control = harness::readFile(controlPath);
            return child;
        }
        ::nanosleep(&pause, nullptr);
    }
    // The kill only sends the signal; this wait reaps the child and obtains its CPU time and peak
    // size.
    collect(pid, started, child, true);
    return child;
}

// The launcher's settings, from setLauncher.
std::string selfPath;
// Every launch truncates and rereads this one file, so launches must not overlap.
std::string reportPath;

// Runs argv through a fresh launcher and reads back what it measured. lastPage -1: the child
// runs to its own end.
Child launch(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath,
             const std::string &controlName, int32_t lastPage)
{
    if (selfPath.empty())
        throw std::runtime_error("setLauncher was not called");
    // The words after "--launch" must keep the order in which launcherMain reads them.
    std::vector<std::string> words = {selfPath, "--launch", dir, outPath, controlName, std::to_string(lastPage)};
    words.insert(words.end(), argv.begin(), argv.end());
    Child launcher;
    // The launcher runs in "/", so relative paths would be resolved from there. Its standard
    // output is the report; of its own measurements only the status is used.
    collect(spawn("/", words, reportPath), wallSeconds(), launcher, false);
    const std::string report = harness::readFile(reportPath);
    Child child;
    int reached = 0;
    int used = 0;
    // %n is not counted among the six conversions; it stores the characters consumed. For
    // "1.500000000 1.200000000 2048 0 0 1" and a newline, used is 35, where the control text
    // starts.
    if (launcher.status != 0 ||
        std::sscanf(report.c_str(), "%lf %lf %ld %d %d %d\n%n", &child.wall, &child.cpu, &child.peakKiB,
                    &child.status, &child.signal, &reached, &used) != 6)
        throw std::runtime_error("the launcher failed for " + argv[0] + ": " + report);
    child.reached = reached != 0;
    child.control = report.substr(static_cast<size_t>(used));
    return child;
}

} // namespace

// The clock's starting point is arbitrary, so only differences between two calls mean anything;
// steady_clock is unaffected by changes to the system time.
double wallSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds()
{
    // RUSAGE_SELF covers all threads of this process but not its children.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Must be called before runChild or runUntilPage, which otherwise throw.
void setLauncher(const std::string &self, const std::string &reportDir)
{
    selfPath = self;
    reportPath = reportDir + "/report.txt";
}

int launcherMain(int argc, char **argv)
{
    // DIR OUT CONTROL LASTPAGE PROGRAM ARGS...
    if (argc < 5)
        return 2;
    const std::string dir = argv[0], out = argv[1], control = argv[2];
    const int32_t lastPage = static_cast<int32_t>(std::atol(argv[3]));
    const std::vector<std::string> words(argv + 4, argv + argc);
    // A negative lastPage selects the plain run, which leaves reached at its default of true.
    const Child c = lastPage < 0 ? measureChild(dir, words, out) : measureUntilPage(dir, words, control, lastPage);
    // launch parses this line with sscanf, so the order and number of fields must change in both
    // places together.
    std::printf("%.9f %.9f %ld %d %d %d\n", c.wall, c.cpu, c.peakKiB, c.status, c.signal, c.reached ? 1 : 0);
    std::fwrite(c.control.data(), 1, c.control.size(), stdout);
    // A failed flush gives status 1, which makes launch throw instead of using a cut-off report.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

Child runChild(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath)
{
    return launch(dir, argv, outPath, "", -1);
}

Child runUntilPage(const std::string &dir, const std::vector<std::string> &argv,
                   const std::string &controlName, int32_t lastPage)
{
    return launch(dir, argv, "/dev/null", controlName, lastPage);
}

// Uses the first occurrence of label and reads the decimal number after it, skipping leading white
// space: "lastpage: 12" gives 12. A recorded -1 looks the same as a missing value.
int64_t controlValue(const std::string &control, const std::string &label)
{
    const size_t at = control.find(label);
    if (at == std::string::npos)
        return -1;
    const char *p = control.c_str() + at + label.size();
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const long long value = std::strtoll(p, &end, 10);
    if (end == p || errno != 0)
        return -1;
    return value;
}

} // namespace bench
