// What the old C runtime and the system give kaltro's files: whole-file reads, crash-safe
// whole-file writes, the syncs that put them on the disk, the lock on the store's directory,
// the directory's names, the limit on a name, the clock and the processors.
#ifndef KALTRO_PLATFORM_FILES_H
#define KALTRO_PLATFORM_FILES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The longest file name, in bytes, that the current directory takes; 0 when it sets no limit.
long nameLimit();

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

// What tells the version of a file that was read from any later one without reading it
// again: its device, inode, size and the times of its last change, taken before its bytes
// were read. Sure only on the local file systems whose times this machine's clock sets in
// nanoseconds (ext2 to ext4, XFS, Btrfs, F2FS, tmpfs), and only once the last change lay
// further back than the clock's tick when it was taken: any change after that, in place or by
// a new file at the name, gives the file another stamp.
struct FileStamp {
    bool sure = false;
    uint64_t device = 0, inode = 0;
    int64_t size = 0;
    int64_t modified = 0, changed = 0; // nanoseconds since the epoch
};

// As readFileHead, but when the file at name is still the version that a sure known was taken
// of, nothing is read: unchanged is set and out keeps what it holds. Otherwise the file is read
// and known becomes its stamp.
int readFileHeadIfChanged(const std::string &name, size_t limit, std::string &out, bool &opened,
                          FileStamp &known, bool &unchanged);

// The size of a regular file in bytes, by one stat. Returns 0, the errno of the failed stat, or
// kNotRegularFile for a name that is there but is no regular file.
int fileSize(const std::string &name, int64_t &bytes);

// Takes an exclusive, non-blocking lock on the current directory for the rest of the
// process. Returns 0, or the errno of the failed open or lock (EWOULDBLOCK: another process
// holds it). A process ended in any way leaves no lock behind.
int lockCurrentDirectory();

// The names in the current directory but . and .., in the order the system gives them.
// Returns 0 or the errno of the failed open or read.
int listDirectory(std::vector<std::string> &names);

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
// temporary file (everything but the rename). An exception from slices (std::bad_alloc) goes
// on to the caller, the temporary file removed.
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
