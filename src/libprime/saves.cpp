// The save protocol: groups of page files synced together before the control save that
// records them goes in place.
#include "libprime/saves.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <new>

#include "general.h"
#include "platform_files.h"
#include "platform_run.h"
#include "settings.h"
#include "threads.h"

namespace {

const char *const kSaveLine = "*Save page #%D sec: %f ";
const char *const kSaveMaxPrime = "maxPrime: %D\r\n";
const char *const kSaveNoMaxPrime = "maxPrime: not avaiable\r\n";
const char *const kCannotWrite = "ERROR: cannot write \"%s\": %s\r\n";

// Up to this many page files are synced each on its own, with the directory; beyond, one
// sync of the whole file system costs less than a call per file, on the file systems where it
// reaches every file's data (elsewhere, as on a FUSE mount, it may reach none).
constexpr size_t kSyncEachUpTo = 2;

class Disk : public SaveFiles {
public:
    int write(const std::string &name, const Slices &bytes, bool &atTemp, bool durable) override
    {
        return writeFileAtomic(name, bytes, atTemp, durable);
    }
    int read(const std::string &name, std::string &text, bool &opened) override
    {
        return readWholeFile(name, text, opened);
    }
    int syncFile(const std::string &name) override { return ::syncFile(name); }
    // The threads of the run sync several files at once: each sync waits for the disk, or for
    // the daemon of a FUSE file system, and they overlap.
    int syncFiles(const std::vector<std::string> &names, size_t &failed) override
    {
        std::vector<int> errors(names.size());
        runParts(names.size(), [&](size_t i) { errors[i] = ::syncFile(names[i]); });
        const auto first = std::find_if(errors.begin(), errors.end(), [](int err) { return err != 0; });
        if (first == errors.end())
            return 0;
        failed = static_cast<size_t>(first - errors.begin());
        return *first;
    }
    int syncDirectory() override { return syncCurrentDirectory(); }
    int syncFileSystem() override { return ::syncFileSystem(); }
    bool fileSystemSyncHolds() override { return fileSystemSyncReachesEveryFile(); }
    void release(const std::string &name) override { releaseCache(name); }
    double seconds() override { return clockSeconds(); }
};

} // namespace

// A page file that the thread of the saves writes: its bytes are the thread's until written,
// its outcome the caller's once the thread has run the write.
struct Saves::Background {
    struct Flight {
        int32_t number;
        std::string name;
        std::unique_ptr<char[]> bytes;
        size_t size;
        bool durable;
        size_t groupMark, pendingMark; // the group and the pending saves before its save
        int err = 0;
        bool atTemp = false;
    };

    explicit Background(SaveFiles &files) : files(&files) {}

    // On the thread: the write, unless one before it failed.
    void write(Flight &f)
    {
        if (failed)
            return;
        try {
            f.err = files->write(f.name, oneSlice(std::string_view(f.bytes.get(), f.size)), f.atTemp, f.durable);
        } catch (const std::bad_alloc &) { // the temporary name's memory
            f.err = ENOMEM;
            f.atTemp = true;
        }
        f.bytes.reset();
        failed = f.err != 0;
    }

    SaveFiles *files;
    std::deque<Flight> flights; // in the order of their saves; the caller's alone
    bool posted = false; // jobs were posted since the last wait
    bool failed = false; // the thread's alone while jobs run
    // Last, so that it is stopped before what its jobs use goes.
    JobsInOrder jobs;
};

SaveFiles &diskFiles()
{
    static Disk disk;
    return disk;
}

// A file that cannot be written ends the run: its name and the system's reason, after the
// saves that wait (a failure within a flush prints without coming back to it).
void Saves::fail(const std::string &name, int err)
{
    failed_ = true;
    flush();
    con(kCannotWrite, {name, errorText(err)});
    endProgram(1);
}

// Writes the bytes of a file, already as the text stream puts them on disk. A failure at
// the temporary file names that file, the one the system refused.
void Saves::save(const std::string &name, const Slices &bytes, bool durable)
{
    awaitWrites();
    bool atTemp = false;
    if (int err = files_->write(name, bytes, atTemp, durable))
        fail(atTemp ? name + kTempSuffix : name, err);
}

void Saves::checkName(const std::string &name)
{
    const std::string temp = name + kTempSuffix;
    const long most = nameLimit();
    if (most > 0 && static_cast<long>(temp.size()) > most)
        fail(temp, ENAMETOOLONG);
}

void Saves::savePage(int32_t number, const std::string &name, const Slices &bytes, bool keepCached)
{
    save(name, bytes, number == recordedPartial_);
    pageWritten_ = true;
    group_.push_back(GroupPage{name, keepCached});
}

void Saves::savePageInBackground(int32_t number, const std::string &name, std::unique_ptr<char[]> bytes, size_t size,
                                 bool keepCached)
{
    if (!background_)
        background_ = std::make_shared<Background>(*files_);
    Background &b = *background_;
    b.flights.push_back(Background::Flight{number, name, std::move(bytes), size, number == recordedPartial_,
                                           group_.size(), pending_.size()});
    Background::Flight &f = b.flights.back();
    pageWritten_ = true;
    group_.push_back(GroupPage{name, keepCached});
    b.posted = true;
    b.jobs.post([&b, &f] { b.write(f); }, kMostWrites);
}

// Waits for the jobs of the thread of the saves; the first write of it that failed fails here.
void Saves::awaitWrites()
{
    if (!background_ || !background_->posted)
        return;
    Background &b = *background_;
    b.jobs.wait();
    b.posted = false;
    b.failed = false;
    std::deque<Background::Flight> flights;
    flights.swap(b.flights);
    for (const Background::Flight &f : flights) {
        if (f.err == 0)
            continue;
        group_.erase(group_.begin() + static_cast<std::ptrdiff_t>(f.groupMark), group_.end());
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(f.pendingMark), pending_.end());
        fail(f.atTemp ? f.name + kTempSuffix : f.name, f.err);
    }
}

void Saves::awaitPage(int32_t number)
{
    if (!background_)
        return;
    for (const Background::Flight &f : background_->flights)
        if (f.number == number) {
            awaitWrites();
            return;
        }
}

// Puts a control file in place. The fresh control file goes to a new name and every later
// one replaces the one before it, so either way its data is synced before the rename when
// durable: a power failure must not find an empty control file there.
void Saves::putControl(const PendingControl &c, bool durable)
{
    save(*control_, oneSlice(c.bytes), durable);
    written_ = c.bytes;
    controlWritten_ = true;
    controlSynced_ = durable;
    recordedPartial_ = c.values.size != 0 ? c.values.icurPage : -1;
    recorded_ = c.values;
}

// The debug line of a control save.
void Saves::saveLine(const PendingControl &c) const
{
    if (debug > 0) {
        con(kSaveLine, {c.values.icurPage, timer()});
        if (c.buffers) // the fresh control file is saved before the buffers exist
            con(kSaveMaxPrime, {c.values.maxPrime});
        else
            con(kSaveNoMaxPrime);
    }
}

void Saves::saveControl(std::string bytes, const Progress &values, bool buffers, bool fresh)
{
    PendingControl save{std::move(bytes), values, buffers};
    if (group_.empty()) {
        putControl(save, fresh);
        saveLine(save);
        return;
    }
    pending_.push_back(std::move(save));
    if (!lastSaves_ && (group_.size() >= groupLimit_ || files_->seconds() - lastSync_ >= kGroupSeconds))
        flush();
}

// The page files of the group on the disk, then the names in the directory.
void Saves::syncPages(const std::vector<GroupPage> &pages)
{
    awaitWrites();
    if (pages.size() > kSyncEachUpTo && files_->fileSystemSyncHolds()) {
        if (int err = files_->syncFileSystem())
            fail(".", err);
        return;
    }
    std::vector<std::string> names;
    names.reserve(pages.size());
    for (const GroupPage &page : pages)
        names.push_back(page.name);
    size_t failed = 0;
    if (int err = files_->syncFiles(names, failed))
        fail(names[failed], err);
    if (int err = files_->syncDirectory())
        fail(".", err);
}

void Saves::flush()
{
    awaitWrites();
    if (flushing_ || (group_.empty() && pending_.empty()))
        return;
    flushing_ = true; // a failure below prints its message without coming back here
    std::vector<GroupPage> pages;
    std::vector<PendingControl> controls;
    pages.swap(group_);
    controls.swap(pending_);
    if (!pages.empty())
        syncPages(pages);
    // The pending saves follow each other at once, each replacing the one before it, so only
    // the newest is put in place, synced before its rename: a control file that was never
    // synced could come back empty after a power failure. Then the debug lines of all of
    // them, in order.
    if (!controls.empty())
        putControl(controls.back(), true);
    for (const PendingControl &c : controls)
        saveLine(c);
    // The group is on the disk: the cached copies that the run has no use for can go.
    // They go on the thread of the saves where it writes the pages, as its next jobs after
    // the control save, unless the run is ending; the page fill does not wait for them.
    const bool later = background_ && !failed_ && !lastSaves_;
    for (const GroupPage &page : pages) {
        if (page.keepCached)
            continue;
        if (later) {
            Background &b = *background_;
            b.posted = true;
            b.jobs.post([&b, name = page.name] { b.files->release(name); }, JobsInOrder::kNoBound);
        } else {
            files_->release(page.name);
        }
    }
    lastSync_ = files_->seconds();
    groupLimit_ = std::min(groupLimit_ * 2, kMaxGroup);
    flushing_ = false;
}

void Saves::syncRun()
{
    // The page files of the last group and the control saves that wait for them, the last
    // of them synced before its rename, then the directory; every earlier page file was
    // synced with its group.
    flush();
    awaitWrites();
    if (!controlWritten_ && !pageWritten_)
        return; // nothing saved in this run
    if (controlWritten_ && !controlSynced_)
        if (int err = files_->syncFile(*control_))
            fail(*control_, err);
    if (int err = files_->syncDirectory())
        fail(".", err);
}

bool Saves::pendingControl(std::string &newest)
{
    if (pending_.empty())
        return false;
    std::string text;
    bool opened = false;
    if (files_->read(*control_, text, opened) == 0 && text == written_) {
        newest = pending_.back().bytes;
        return true;
    }
    pending_.clear();
    return false;
}

void Saves::controlRead(const Progress &values)
{
    if (!controlWritten_) // the control file as an earlier run left it
        recordedPartial_ = values.size != 0 ? values.icurPage : -1;
    if (pending_.empty()) // read from the file, not from a save that waits
        recorded_ = values;
}
