// The files, syncs and clock of kaltro, rebuilt on the standard library and POSIX.
#include "platform_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

const char *const kTempSuffix = ".tmp";

// The reason given for a file that is there but is not a regular file.
const char *const kNotRegularText = "not a regular file";

long nameLimit()
{
    const long most = ::pathconf(".", _PC_NAME_MAX);
    return most > 0 ? most : 0;
}

// Opens a regular file for reading, st its status; gives -1 with err set when that fails.
// Without O_NONBLOCK the open of a FIFO would wait for a writer for ever; a regular file
// ignores the flag. What is not a regular file is never read: a FIFO, a device or a socket
// (which cannot even be opened) could block or never end.
static int openRegular(const std::string &name, struct stat &st, bool &opened, int &err)
{
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        opened = ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (opened)
            err = kNotRegularFile;
        return -1;
    }
    opened = true;
    err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? kNotRegularFile : 0;
    if (err != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int readWholeFile(const std::string &name, std::string &out, bool &opened)
{
    struct stat st;
    int err = 0;
    const int fd = openRegular(name, st, opened, err);
    if (fd < 0)
        return err;
    // The bytes go straight into out, in one block of the size the file has now (out keeps
    // its memory when it held as many before); a file that grows meanwhile is read on to its
    // end through a chunk.
    out.resize(static_cast<size_t>(st.st_size));
    size_t have = 0;
    std::string chunk;
    for (;;) {
        const bool direct = have < out.size();
        if (!direct && chunk.empty())
            chunk.resize(1 << 16);
        ssize_t n = direct ? ::read(fd, &out[have], out.size() - have) : ::read(fd, &chunk[0], chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0)
            break;
        if (direct) {
            have += static_cast<size_t>(n);
        } else {
            out.append(chunk, 0, static_cast<size_t>(n));
            have = out.size();
        }
    }
    out.resize(have);
    ::close(fd);
    return 0;
}

const char *errorText(int err)
{
    return err == kNotRegularFile ? kNotRegularText : std::strerror(err);
}

// Reads at most limit bytes of the open file fd, of status st, into out, and closes fd.
static int readHead(int fd, const struct stat &st, size_t limit, std::string &out)
{
    int err = 0;
    // Memory for what the file holds, not for the limit: a limit may be far above any file.
    out.assign(std::min(limit, static_cast<size_t>(st.st_size) + 1), '\0');
    size_t done = 0;
    while (done < limit) {
        if (done == out.size())
            out.resize(std::min(limit, out.size() * 2));
        ssize_t n = ::read(fd, &out[done], out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(done);
    return err;
}

int readFileHead(const std::string &name, size_t limit, std::string &out, bool &opened)
{
    struct stat st;
    int err = 0;
    const int fd = openRegular(name, st, opened, err);
    if (fd < 0)
        return err;
    return readHead(fd, st, limit, out);
}

// The file systems that keep their files on this machine's own disk or memory, where
// syncfs(2) reaches the data of every file and the times of a change come from this machine's
// clock, in nanoseconds.
static bool localFileSystem(const struct statfs &fs)
{
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

static int64_t nanoseconds(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Longer than the tick of the clock that the kernel stamps a change with (10 ms at 100 Hz,
// the slowest it ticks): a change this long ago would be told from one made at any time after.
constexpr int64_t kStampSettled = 50 * 1000000;

int readFileHeadIfChanged(const std::string &name, size_t limit, std::string &out, bool &opened, FileStamp &known,
                          bool &unchanged)
{
    // The clock before the status, so that every change after the status comes later than it.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct stat st;
    int err = 0;
    unchanged = false;
    const int fd = openRegular(name, st, opened, err);
    if (fd < 0)
        return err;
    struct statfs fs {};
    FileStamp stamp;
    stamp.device = static_cast<uint64_t>(st.st_dev);
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.modified = nanoseconds(st.st_mtim);
    stamp.changed = nanoseconds(st.st_ctim);
    stamp.sure = ::fstatfs(fd, &fs) == 0 && localFileSystem(fs) &&
                 std::max(stamp.modified, stamp.changed) < nanoseconds(now) - kStampSettled;
    if (known.sure && stamp.sure && stamp.device == known.device && stamp.inode == known.inode &&
        stamp.size == known.size && stamp.modified == known.modified && stamp.changed == known.changed) {
        ::close(fd);
        unchanged = true;
        return 0;
    }
    known = stamp;
    err = readHead(fd, st, limit, out);
    if (err != 0)
        known.sure = false;
    return err;
}

int fileSize(const std::string &name, int64_t &bytes)
{
    struct stat st;
    if (::stat(name.c_str(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return kNotRegularFile;
    bytes = static_cast<int64_t>(st.st_size);
    return 0;
}

namespace {
int lockFd = -1; // open for the rest of the process: the lock lives as long as it
} // namespace

int lockCurrentDirectory()
{
    if (lockFd >= 0)
        return 0;
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    lockFd = fd;
    return 0;
}

int listDirectory(std::vector<std::string> &names)
{
    DIR *dir = ::opendir(".");
    if (!dir)
        return errno;
    int err = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return err;
}

// From this size on a file written for a later sync starts its write-back at once.
constexpr size_t kEarlyWriteBack = 256 * 1024;
// A file written in slices starts each stretch of this many bytes on its way to the disk as
// soon as it is written, so that the disk works while the next slices are made.
constexpr size_t kWriteBackStretch = 8u << 20;

Slices oneSlice(std::string_view data)
{
    return [data, given = false]() mutable {
        if (given)
            return std::string_view();
        given = true;
        return data;
    };
}

int writeFileAtomic(const std::string &name, const Slices &slices, bool &atTemp, bool durable)
{
    const std::string temp = name + kTempSuffix;
    atTemp = true;
    // A file left at the temporary name goes first, and the new one must be created here:
    // a link left there is never followed to a file elsewhere.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return errno;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    int err = 0;
    size_t written = 0, started = 0;
    try {
        for (std::string_view data = slices(); err == 0 && !data.empty(); data = slices()) {
            size_t done = 0;
            while (done < data.size()) {
                ssize_t n = ::write(fd, data.data() + done, data.size() - done);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    err = errno;
                    break;
                }
                done += static_cast<size_t>(n);
            }
            written += done;
            if (err == 0 && written - started >= kWriteBackStretch) {
                ::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(written - started),
                                  SYNC_FILE_RANGE_WRITE);
                started = written;
            }
        }
    } catch (...) {
        // A slice that could not be made (its memory, as a page's text takes it) leaves no
        // temporary file behind: the caller says what failed.
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (err == 0 && durable && ::fdatasync(fd) != 0)
        err = errno;
    // A large file that is synced later, with its group, starts on its way to the disk now,
    // so that sync finds little left to wait for; small ones are cheaper written together.
    if (err == 0 && !durable && written >= kEarlyWriteBack)
        ::sync_file_range(fd, static_cast<off_t>(started), 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0) {
        atTemp = false;
        if (::rename(temp.c_str(), name.c_str()) != 0)
            err = errno;
    }
    if (err != 0)
        ::unlink(temp.c_str());
    return err;
}

// Opens path, puts it (or, with syncfs, its whole file system) on the disk, and closes it.
static int syncPath(const char *path, int flags, int (*sync)(int) = ::fsync)
{
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = sync(fd) != 0 ? errno : 0;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

int syncFile(const std::string &name)
{
    return syncPath(name.c_str(), O_RDONLY);
}

int syncCurrentDirectory()
{
    return syncPath(".", O_RDONLY | O_DIRECTORY);
}

int syncFileSystem()
{
    return syncPath(".", O_RDONLY | O_DIRECTORY, ::syncfs);
}

bool fileSystemSyncReachesEveryFile()
{
    struct statfs fs {};
    return ::statfs(".", &fs) == 0 && localFileSystem(fs);
}

void releaseCache(const std::string &name)
{
    // Whatever may have taken the name since, the open neither follows a link nor waits.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double clockSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int32_t availableCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(CPU_COUNT(&set), 1);
}

void keepLargeBuffers()
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}
