// Test harness: runs the built kaltro in a fresh temporary directory and reads back every
// file it leaves, so tests can compare output, status and files byte for byte.
#ifndef KALTRO_TESTS_HARNESS_H
#define KALTRO_TESTS_HARNESS_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Defined when a sanitizer that reserves address space of its own, beyond any address limit,
// instruments the build: an address-space limit would stop every run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KALTRO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KALTRO_TEST_ASAN 1
#endif
#endif

namespace harness {

// In a child process: runs the program named by words[0] with the rest of words, then more,
// as its command line; the child ends with 127 when it cannot be run.
[[noreturn]] inline void execWords(std::vector<std::string> words, const std::vector<std::string> &more)
{
    words.insert(words.end(), more.begin(), more.end());
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    ::execv(words[0].c_str(), argv.data());
    ::_exit(127);
}

// Every file of a directory by name, with its bytes.
using Files = std::map<std::string, std::string>;

// files with name holding bytes, or without name.
inline Files with(Files files, const std::string &name, const std::string &bytes)
{
    files[name] = bytes;
    return files;
}

inline Files without(Files files, const std::string &name)
{
    files.erase(name);
    return files;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A fresh directory below TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kaltro-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~TempDir()
    {
        for (const std::string &name : names())
            ::unlink(file(name).c_str());
        ::chmod(path_.c_str(), 0700);
        ::rmdir(path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void put(const std::string &name, const std::string &bytes) const { writeFile(file(name), bytes); }
    std::string get(const std::string &name) const { return readFile(file(name)); }
    bool has(const std::string &name) const { return ::access(file(name).c_str(), F_OK) == 0; }
    void put(const Files &files) const
    {
        for (const auto &entry : files)
            put(entry.first, entry.second);
    }

    // Every name in the directory but . and ..
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        DIR *dir = ::opendir(path_.c_str());
        if (!dir)
            return all;
        while (dirent *entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                all.push_back(name);
        }
        ::closedir(dir);
        return all;
    }

    // Every file in the directory with its bytes, but a FIFO, which is never opened: reading
    // it would wait for a writer.
    Files files() const
    {
        Files all;
        for (const std::string &name : names()) {
            struct stat st {};
            if (::lstat(file(name).c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
                all[name] = readFile(file(name));
        }
        return all;
    }

private:
    std::string path_;
};

struct Result {
    std::string out;  // standard output, every byte
    std::string err;  // standard error, when the child's is captured
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, if any
};

// Where a child's standard output goes: a pipe that the test reads, a pipe that nobody reads
// (a write fails with EPIPE or SIGPIPE), /dev/full or /dev/null.
enum class Output { Capture, DevFull, ClosedPipe, DevNull };

// How a child is started: its standard output, whether its standard error is read too (else
// it is the test's), the program (kaltro or a copy of it), the words of a program it runs
// under (a tracer) before the program's path, and what runs in the child before exec
// (limits, signal dispositions).
struct Start {
    Output output = Output::Capture;
    bool captureErr = false;
    std::string program = KALTRO_BIN;
    std::vector<std::string> under;
    std::function<void()> inChild;
};

// A child started and not yet waited for, with the read ends of what is captured (-1 if none).
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

// Every byte that can be read from fd, which is then closed; nothing for -1.
inline std::string drain(int fd)
{
    std::string all;
    if (fd < 0)
        return all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return all;
}

// The one runner of the tests' children: starts kaltro (or the program of how) with the given
// words (not counting the program's name) in dir, standard input from /dev/null.
inline Child start(const std::string &dir, const std::vector<std::string> &words, const Start &how = {})
{
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (::pipe(outPipe) != 0 || (how.captureErr && ::pipe(errPipe) != 0))
        throw std::runtime_error("pipe failed");
    if (how.output == Output::ClosedPipe) {
        ::close(outPipe[0]); // nobody reads
        outPipe[0] = -1;
    }
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int target = outPipe[1];
        if (how.output == Output::DevFull)
            target = ::open("/dev/full", O_WRONLY);
        else if (how.output == Output::DevNull)
            target = ::open("/dev/null", O_WRONLY);
        ::dup2(target, 1);
        if (how.captureErr)
            ::dup2(errPipe[1], 2);
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
            if (fd > 2)
                ::close(fd);
        int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::close(devNull);
        }
        if (::chdir(dir.c_str()) != 0)
            ::_exit(127);
        if (how.inChild)
            how.inChild();
        std::vector<std::string> program = how.under;
        program.push_back(how.program);
        execWords(program, words);
    }
    ::close(outPipe[1]);
    if (how.captureErr)
        ::close(errPipe[1]);
    Child child;
    child.pid = pid;
    child.out = outPipe[0];
    child.err = errPipe[0];
    return child;
}

// Reads what the child writes to its end, then waits for it.
inline Result finish(Child &child)
{
    Result result;
    result.out = drain(child.out);
    result.err = drain(child.err);
    int wstatus = 0;
    while (::waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.signal = WTERMSIG(wstatus);
    return result;
}

// Runs kaltro (or program, a copy of it) with the given words (not counting the program's
// name) in dir, standard input from /dev/null. inChild runs in the child before exec (limits,
// signal dispositions). killAfterMicros > 0 sends SIGKILL after that many microseconds.
inline Result run(const std::string &dir, const std::vector<std::string> &words,
                  const std::function<void()> &inChild = nullptr, long killAfterMicros = 0,
                  const std::string &program = KALTRO_BIN)
{
    Start how;
    how.inChild = inChild;
    how.program = program;
    Child child = start(dir, words, how);
    if (killAfterMicros > 0) {
        // The pipe holds 64 KiB, so a run that prints less is never held up before the kill.
        ::usleep(static_cast<useconds_t>(killAfterMicros));
        ::kill(child.pid, SIGKILL);
    }
    return finish(child);
}

// Text as the program writes it: every LF becomes CR LF.
inline std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace harness

#endif
