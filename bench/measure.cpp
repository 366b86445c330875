// Clocks, fresh directories and measured child processes for the benchmark.
#include "measure.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Starts argv in dir; the child's standard output goes into outPath.
pid_t spawn(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath)
{
    std::vector<std::string> words = argv;
    std::vector<char *> args;
    for (std::string &word : words)
        args.push_back(&word[0]);
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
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

void collect(pid_t pid, double started, Child &child, bool keepWall)
{
    int wstatus = 0;
    rusage usage{};
    while (::wait4(pid, &wstatus, 0, &usage) < 0) {
        if (errno != EINTR)
            throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    }
    if (!keepWall)
        child.wall = wallSeconds() - started;
    child.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    child.peakKiB = usage.ru_maxrss;
    if (WIFEXITED(wstatus))
        child.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        child.signal = WTERMSIG(wstatus);
}

Child measureChild(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath)
{
    Child child;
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
        const std::string control = readFile(controlPath);
        const int64_t page = controlValue(control, "lastpage:");
        const int64_t lastSize = controlValue(control, "lastSize:");
        if (page > lastPage || (page == lastPage && lastSize == 0)) {
            child.wall = wallSeconds() - started;
            child.reached = true;
            child.control = control;
            ::kill(pid, SIGKILL);
            break;
        }
        int wstatus = 0;
        rusage usage{};
        const pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid) {
            // It ended by itself before the page: report how.
            child.wall = wallSeconds() - started;
            child.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
            child.peakKiB = usage.ru_maxrss;
            child.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            child.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
            child.control = readFile(controlPath);
            return child;
        }
        ::nanosleep(&pause, nullptr);
    }
    collect(pid, started, child, true);
    return child;
}

// The launcher's settings, from setLauncher.
std::string selfPath;
std::string reportPath;

// Runs argv through a fresh launcher and reads back what it measured. lastPage -1: the child
// runs to its own end.
Child launch(const std::string &dir, const std::vector<std::string> &argv, const std::string &outPath,
             const std::string &controlName, int32_t lastPage)
{
    if (selfPath.empty())
        throw std::runtime_error("setLauncher was not called");
    std::vector<std::string> words = {selfPath, "--launch", dir, outPath, controlName, std::to_string(lastPage)};
    words.insert(words.end(), argv.begin(), argv.end());
    Child launcher;
    collect(spawn("/", words, reportPath), wallSeconds(), launcher, false);
    const std::string report = readFile(reportPath);
    Child child;
    int reached = 0;
    int used = 0;
    if (launcher.status != 0 ||
        std::sscanf(report.c_str(), "%lf %lf %ld %d %d %d\n%n", &child.wall, &child.cpu, &child.peakKiB,
                    &child.status, &child.signal, &reached, &used) != 6)
        throw std::runtime_error("the launcher failed for " + argv[0] + ": " + report);
    child.reached = reached != 0;
    child.control = report.substr(static_cast<size_t>(used));
    return child;
}

} // namespace

double wallSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string readFile(const std::string &path)
{
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

void writeFile(const std::string &path, const std::string &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write " + path);
    ::close(fd);
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kaltro-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = buf.data();
}

TempDir::~TempDir()
{
    for (const std::string &name : names())
        ::unlink(file(name).c_str());
    ::rmdir(path_.c_str());
}

std::vector<std::string> TempDir::names() const
{
    std::vector<std::string> all;
    DIR *dir = ::opendir(path_.c_str());
    if (!dir)
        return all;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            all.push_back(name);
    }
    ::closedir(dir);
    std::sort(all.begin(), all.end());
    return all;
}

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
    const Child c = lastPage < 0 ? measureChild(dir, words, out) : measureUntilPage(dir, words, control, lastPage);
    std::printf("%.9f %.9f %ld %d %d %d\n", c.wall, c.cpu, c.peakKiB, c.status, c.signal, c.reached ? 1 : 0);
    std::fwrite(c.control.data(), 1, c.control.size(), stdout);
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

int64_t controlValue(const std::string &control, const std::string &label)
{
    const size_t at = control.find(label);
    if (at == std::string::npos)
        return -1;
    const char *p = control.c_str() + at + label.size();
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(p, &end, 10);
    if (end == p || errno != 0)
        return -1;
    return value;
}

} // namespace bench
