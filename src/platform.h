// What the old C runtime gave kaltro: formatted output, text streams that write every
// line feed as CR LF, the formatted-input reader shared by every file, whole-file reads,
// crash-safe whole-file writes, and the end of the program.
#ifndef KALTRO_PLATFORM_H
#define KALTRO_PLATFORM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

// One argument of format(): a 32-bit number, a double or a text.
struct Arg {
    enum Kind { Int, Real, Text } kind;
    int32_t i = 0;
    double d = 0.0;
    const char *s = "";
    Arg(int32_t v) : kind(Int), i(v) {}
    Arg(double v) : kind(Real), d(v) {}
    Arg(const char *v) : kind(Text), s(v) {}
    Arg(const std::string &v) : kind(Text), s(v.c_str()) {}
};

// printf-style formatting with the conversions kaltro uses: %D, %d and %i (32-bit decimal,
// optional width, right-aligned with blanks), %f (six decimals), %s and %%.
std::string format(const char *fmt, std::initializer_list<Arg> args = {});

// Appends text to out as a text stream writes it: every LF becomes CR LF.
void appendText(std::string &out, const std::string &text);

// Writes formatted text to standard output through the text stream. A write that fails
// is remembered (consoleError) and asks the run to stop (stopRequested).
void con(const char *fmt, std::initializer_list<Arg> args = {});
void flushConsole();

// The errno of the first write to standard output that failed, else 0.
int consoleError();

// Set by an interrupt or a failed write to standard output: the run stops at its next point
// between two saves. Atomic, since the handler may run on any thread of the process.
extern std::atomic<int> stopRequested;

// SIGINT, SIGTERM and SIGHUP only set stopRequested from here on (a signal that was ignored
// when the program started stays ignored).
void catchInterrupts();

// A write that would pass the limit on the size of a file fails with EFBIG from here on,
// instead of ending the process by SIGXFSZ, so the failure is reported like any other.
void ignoreFileSizeSignal();

// The longest file name, in bytes, that the current directory takes; 0 when it sets no limit.
long nameLimit();

// The first interrupt caught, or 0.
int caughtInterrupt();

// Ends the process by sig with its default action, so the parent sees the signal.
[[noreturn]] void endBySignal(int sig);

// Takes an exclusive, non-blocking lock on the current directory for the rest of the
// process. Returns 0, or the errno of the failed open or lock (EWOULDBLOCK: another process
// holds it). A process ended in any way leaves no lock behind.
int lockCurrentDirectory();

// Thrown to end the program with a status; main catches it, so every file and buffer is
// closed by its owner on the way out.
struct ProgramEnd {
    int status;
};
[[noreturn]] void endProgram(int status);

// White space of the formatted-input rules: blank, tab, LF, VT, FF and CR.
bool isSpace(char c);

// Reads a signed decimal number at text[pos]: white space skipped, an optional sign, then
// the digits up to the first other character, which stays unread. A number beyond the
// 32-bit range gives the nearest bound, and sets beyond when it is given. Returns false when
// no digit follows (pos is then past the sign, if any, and value is untouched).
bool parseNumber(const std::string &text, size_t &pos, int32_t &value, bool *beyond = nullptr);

// Reads a number from a whole word the way atoi does: no digits give 0.
int32_t wordToNumber(const std::string &word);

// The formatted-input reader over a file read whole. scan() takes a format of %s, %d/%D and
// blanks: %s reads one word, a number conversion reads as parseNumber, a blank skips any
// white space. The first conversion that fails leaves its target as it was and the rest of
// that format unprocessed. Returns the number of conversions that succeeded.
//
// Numbers::Clamped reads a number beyond the 32-bit range as its nearest bound, as the
// settings file always has. Numbers::Exact, for the files that hold the primes and the
// progress, fails such a number instead, past its digits, and beyondRange() tells it from a
// number that is not there.
enum class Numbers { Clamped, Exact };

struct ScanTarget {
    std::string *word = nullptr;
    int32_t *number = nullptr;
    ScanTarget(std::string &w) : word(&w) {}
    ScanTarget(int32_t &n) : number(&n) {}
};

class Reader {
public:
    explicit Reader(const std::string &text, Numbers numbers = Numbers::Clamped) : text_(text), numbers_(numbers) {}
    // The reader keeps a reference: the text must outlive it.
    Reader(std::string &&, Numbers = Numbers::Clamped) = delete;
    int scan(const char *fmt, std::initializer_list<ScanTarget> targets);
    bool word(std::string &out);
    bool number(int32_t &out);
    void skipSpace();
    size_t position() const { return pos_; }
    // Whether the last number conversion failed on a number beyond the 32-bit range.
    bool beyondRange() const { return beyond_; }

private:
    const std::string &text_;
    Numbers numbers_;
    size_t pos_ = 0;
    bool beyond_ = false;
};

// Reads a whole regular file. Returns 0 on success, else the errno of the failed open or
// read, or kNotRegularFile for a name that is there but is no regular file (a FIFO, a
// device, a socket, a directory), which is never read and never blocks. opened is false
// only when the open failed with the errno returned.
int readWholeFile(const std::string &name, std::string &out, bool &opened);

// What readWholeFile returns for a name that is not a regular file; no errno has this value.
constexpr int kNotRegularFile = -1;

// The reason for a failed file operation: the system's error text, or "not a regular file".
const char *errorText(int err);

// Reads at most the first limit bytes of a file; returns and sets opened as readWholeFile.
int readFileHead(const std::string &name, size_t limit, std::string &out, bool &opened);

// The size of a file in bytes. Returns 0 or the errno of the failed stat.
int fileSize(const std::string &name, int64_t &bytes);

// The bytes of a file that come a slice at a time: each call gives the next slice, valid
// until the call after it, and an empty one after the last.
using Slices = std::function<std::string_view()>;

// The bytes of data, which must outlive it, as one slice.
Slices oneSlice(std::string_view data);

// Writes the slices, each whole, to name + ".tmp" in the same directory, closes it with every
// error checked and renames it over name, so the name always holds either the old file or
// the new one; with durable set, the temporary file's data is on the disk before the rename.
// Returns 0 on success; on failure the temporary file is removed, name is as it was, the
// errno of the failed step is returned and atTemp tells whether that step was one on the
// temporary file (everything but the rename).
int writeFileAtomic(const std::string &name, const Slices &slices, bool &atTemp, bool durable = false);

// Suffix of the temporary file of a save.
extern const char *const kTempSuffix;

// Flushes a file, the current directory, or the whole file system that holds the current
// directory, to the disk. Return 0 or an errno.
int syncFile(const std::string &name);
int syncCurrentDirectory();
int syncFileSystem();

// Whether syncFileSystem puts the data of every file of the current directory's file system
// on the disk: on ext2, ext3, ext4, XFS, Btrfs and F2FS it does, and tmpfs keeps its files in
// memory alone, so no sync is needed there. Elsewhere it may reach no file's data at all (on
// a FUSE mount it reaches none): each file is synced on its own.
bool fileSystemSyncReachesEveryFile();

// Lets the system drop its cached copy of a file that is on the disk and will not be read
// again soon, so that a run writing gigabytes reuses the same memory for each file instead of
// filling the memory of the machine with them. Only advice: the file and its bytes stay as they
// are, and nothing fails.
void releaseCache(const std::string &name);

// Seconds on a monotonic clock, from an arbitrary zero point.
double clockSeconds();

// The number of CPUs this process may run on (at least 1).
int32_t availableCpus();

// Has the memory of the page texts that every page fill reads and writes, up to 32 MB each,
// kept for the next one instead of handed back to the system and mapped afresh, page fault by
// page fault.
void keepLargeBuffers();

#endif
