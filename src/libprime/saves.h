// The save protocol: the page files and the control file put on the disk in an order that a
// power failure at any instant cannot turn into a control file that records lost primes.
#ifndef KALTRO_SAVES_H
#define KALTRO_SAVES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libprime/control_file.h"
#include "platform_files.h"

// The file system as the save protocol uses it, so that a test can record what it does.
class SaveFiles {
public:
    virtual ~SaveFiles() = default;
    // As writeFileAtomic: the slices to name + ".tmp", synced when durable, renamed over name.
    virtual int write(const std::string &name, const Slices &bytes, bool &atTemp, bool durable) = 0;
    // As readWholeFile.
    virtual int read(const std::string &name, std::string &text, bool &opened) = 0;
    virtual int syncFile(const std::string &name) = 0;
    // As syncFile for every name, several at once: 0, or the errno of the first name in the
    // list whose sync failed, whose place failed then holds.
    virtual int syncFiles(const std::vector<std::string> &names, size_t &failed) = 0;
    virtual int syncDirectory() = 0;
    virtual int syncFileSystem() = 0;
    // Whether one syncFileSystem puts the data of every file of the directory on the disk.
    virtual bool fileSystemSyncHolds() = 0;
    // As releaseCache.
    virtual void release(const std::string &name) = 0;
    // Seconds on a monotonic clock.
    virtual double seconds() = 0;
};

// The platform's file system and clock.
SaveFiles &diskFiles();

// States: every save of a run goes through one Saves. A page file is renamed into place at
// once and joins the group, the page files saved since the last sync; a control save that
// follows it waits, pending, until the page files of the group are on the disk. A flush syncs
// the group (each page file, then the directory; or one sync of the whole file system, where
// that is known to reach every file's data and the group is large), then puts the newest pending control save in place, synced before its rename
// (the ones before it would only be replaced at once), prints the debug lines of all of them
// in order, and last releases the cache of the group's pages saved without keepCached; the
// group and the pending saves are then empty. A control save with an empty group goes in
// place at once.
//
// Invariant: the page files run ahead of the control file in place by at most kMaxGroup
// pages, never behind it, so the control file on the disk never records a page whose data a
// power failure could take. A group grows from one page, doubling after every flush up to
// kMaxGroup, and is flushed once it is full or kGroupSeconds after the last flush, so slow
// page fills are saved one by one; the last saves of a run wait for its end (syncRun).
//
// What the control file in place records is known from what was read from it and from what
// was put in place, once its save has succeeded; a save that fails ends the run and leaves it
// as it was.
//
// The writes of large page files may be left to the thread of the saves (savePageInBackground):
// it writes them one after another, in the order of their saves, while the page fill goes on.
// Every other call that writes, syncs, renames or releases a file first waits for them, so the
// calls reach the system in the order of the saves, whichever thread makes them; and a write
// of that thread that failed fails there, as the save that made it would have failed in its
// turn: the saves after it are undone from the group and the pending ones, and the ones after
// it on the thread are never made.
class Saves {
public:
    static constexpr size_t kMaxGroup = 1024;
    static constexpr double kGroupSeconds = 0.2;

    // The saves of a run that writes the control file controlName through files; both must
    // outlive it.
    Saves(SaveFiles &files, const std::string &controlName) : files_(&files), control_(&controlName) {}

    // Ends the run with the failure that a save of name would meet, before anything is
    // written, when its temporary name is longer than the directory takes.
    void checkName(const std::string &name);

    // Puts page file name, page number, in place with bytes, in the group. Unless keepCached,
    // the system is told to drop its cached copy once the group is on the disk.
    void savePage(int32_t number, const std::string &name, const Slices &bytes, bool keepCached = true);

    // As savePage, with the size bytes of the page file's text given whole, written by the
    // thread of the saves while the caller goes on; at most kMostWrites wait for it.
    void savePageInBackground(int32_t number, const std::string &name, std::unique_ptr<char[]> bytes, size_t size,
                              bool keepCached);
    static constexpr size_t kMostWrites = 2;

    // Waits for the thread of the saves when it has page file number still to write, so that
    // the file read is the one saved.
    void awaitPage(int32_t number);

    // A control save of bytes that record values; buffers tells whether the page buffers
    // existed (the debug line says so). The fresh control file of a run (fresh) goes in place
    // synced.
    void saveControl(std::string bytes, const Progress &values, bool buffers, bool fresh);

    // The saves from here on are the last of the run: they wait for syncRun.
    void startLastSaves() { lastSaves_ = true; }

    // Syncs the group and does the control saves that wait for it; called before any other
    // console line and at every end of a run.
    void flush();

    // Puts what this run saved on the disk: the group, the control file and the directory.
    void syncRun();

    // The control file as the page fill reads it again: while control saves wait and the file
    // in place is the one this run last put there, the newest that waits, in newest; else
    // false, and the saves that wait are dropped, never written over a control file changed
    // or removed from outside.
    bool pendingControl(std::string &newest);

    // The control file as the page fill has read and checked it, values, from the file or, while
    // control saves wait, from the newest of them. When an earlier run left it recording a
    // partly filled page, that page's file is replaced by a longer one synced before the
    // rename, so a power failure never leaves the recorded primes in an empty file.
    void controlRead(const Progress &values);

    // What the control file in place records, as read from it or as this run put it in place;
    // nothing before it has been read or saved.
    const std::optional<Progress> &recorded() const { return recorded_; }

    // Whether a save of this run has failed (its message is printed, and the run ends).
    bool failed() const { return failed_; }

private:
    struct PendingControl {
        std::string bytes;
        Progress values;
        bool buffers;
    };
    struct GroupPage {
        std::string name;
        bool keepCached;
    };

    struct Background;

    [[noreturn]] void fail(const std::string &name, int err);
    void awaitWrites();
    void save(const std::string &name, const Slices &bytes, bool durable);
    void putControl(const PendingControl &c, bool durable);
    void saveLine(const PendingControl &c) const;
    void syncPages(const std::vector<GroupPage> &pages);

    SaveFiles *files_;
    const std::string *control_;
    std::vector<GroupPage> group_; // page files saved since the last sync
    std::vector<PendingControl> pending_; // control saves that wait for them
    size_t groupLimit_ = 1;
    double lastSync_ = 0;
    bool flushing_ = false;
    std::string written_; // the bytes this run last put in place as the control file
    bool controlWritten_ = false;
    bool controlSynced_ = false; // the control file in place is on the disk
    bool lastSaves_ = false;
    bool pageWritten_ = false;
    // The page that the control file in place records as partly filled, else -1.
    int32_t recordedPartial_ = -1;
    std::optional<Progress> recorded_;
    bool failed_ = false;
    // The thread of the saves with the page files it writes, once a save has used it.
    std::shared_ptr<Background> background_;
};

#endif
