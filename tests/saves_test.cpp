// Tests of the save protocol in process, against a file system that only records what is done
// to it: the order of the writes, syncs and renames of every kind of save, and what a failed
// one leaves. The strace test of durability_test.cpp proves the same order on real runs.
#include "kaltro.h"
#include "libprime/saves.h"
#include "platform_files.h"
#include "platform_run.h"

#include "console.h"
#include "expected.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The file system as the save protocol sees it: every call becomes a line of calls, files
// hold their bytes, and the clock stands still until a test moves it. A write or a sync that
// is named in failAt fails with EIO. wholeSync tells whether a sync of the file system holds
// there, as on ext4.
class Recording : public SaveFiles {
public:
    std::vector<std::string> calls;
    std::map<std::string, std::string> files;
    double now = 1000;
    std::string failAt;
    bool wholeSync = true;

    int write(const std::string &name, const Slices &bytes, bool &atTemp, bool durable) override
    {
        const std::string temp = name + ".tmp";
        atTemp = true;
        if (name == failAt) {
            calls.push_back("write " + temp + " failed");
            return EIO;
        }
        calls.push_back("write " + temp);
        if (durable)
            calls.push_back("sync " + temp);
        atTemp = false;
        calls.push_back("rename " + temp + " " + name);
        std::string &file = files[name];
        file.clear();
        for (std::string_view slice = bytes(); !slice.empty(); slice = bytes())
            file.append(slice);
        return 0;
    }
    int read(const std::string &name, std::string &text, bool &opened) override
    {
        const auto file = files.find(name);
        opened = file != files.end();
        if (!opened)
            return ENOENT;
        text = file->second;
        return 0;
    }
    int syncFile(const std::string &name) override
    {
        if (name == failAt) {
            calls.push_back("sync " + name + " failed");
            return EIO;
        }
        calls.push_back("sync " + name);
        return 0;
    }
    int syncFiles(const std::vector<std::string> &names, size_t &failed) override
    {
        int first = 0;
        for (size_t i = 0; i < names.size(); ++i)
            if (int err = syncFile(names[i]); err != 0 && first == 0) {
                first = err;
                failed = i;
            }
        return first;
    }
    int syncDirectory() override
    {
        calls.push_back("sync .");
        return 0;
    }
    int syncFileSystem() override
    {
        calls.push_back("syncfs");
        return 0;
    }
    bool fileSystemSyncHolds() override { return wholeSync; }
    void release(const std::string &name) override { calls.push_back("release " + name); }
    double seconds() override { return now; }

    // The calls since the last look.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

using Calls = std::vector<std::string>;

// The values of a control save of pages of 100 that records page with last on its maxprimi
// line and size on its lastSize line.
Progress progress(int32_t page, int32_t last, int32_t size)
{
    return Progress{last, page, 100, size};
}

// The saves of one run, with debug 0: no line follows a save.
class SaveOrder : public ::testing::Test {
protected:
    void SetUp() override { readConfig(console::quietSettings(100, 60)); }
    void TearDown() override { setDefaults(); }

    std::string pageName(int32_t number) { return expected::pageFileName(number); }

    // Page number saved, then the control save that records it complete.
    void completePage(int32_t number)
    {
        saves_.savePage(number, pageName(number), oneSlice("page " + std::to_string(number)));
        saves_.saveControl("control " + std::to_string(number), progress(number, 1000 + number, 0), true, false);
    }

    const std::string control_ = "prime.ctl";
    Recording disk_;
    Saves saves_{disk_, control_};
};

// The fresh control file goes in place at once, synced before its rename; the first page
// is a group of one: synced with the directory before the control file that records it.
TEST_F(SaveOrder, FreshControlFileThenTheFirstGroupOfOnePage)
{
    saves_.saveControl("fresh", progress(0, 1, 0), false, true);
    EXPECT_EQ(disk_.take(), (Calls{"write prime.ctl.tmp", "sync prime.ctl.tmp", "rename prime.ctl.tmp prime.ctl"}));

    completePage(0);
    EXPECT_EQ(disk_.take(), (Calls{"write prime0000.klt.tmp", "rename prime0000.klt.tmp prime0000.klt",
                                   "sync prime0000.klt", "sync .", "write prime.ctl.tmp", "sync prime.ctl.tmp",
                                   "rename prime.ctl.tmp prime.ctl"}));
    EXPECT_EQ(disk_.files[control_], "control 0");
}

// Groups double after every flush: 1, 2, 4, ... pages, each synced before the newest control
// save of the group goes in place; the control saves between are never written. Beyond two
// pages one sync of the file system stands for a sync per file.
TEST_F(SaveOrder, GroupsDoubleAndOnlyTheNewestControlSaveOfAGroupIsWritten)
{
    completePage(0);
    disk_.take();
    completePage(1);
    EXPECT_EQ(disk_.take(), (Calls{"write prime0001.klt.tmp", "rename prime0001.klt.tmp prime0001.klt"}));
    EXPECT_EQ(disk_.files.count(control_), 1u);
    EXPECT_EQ(disk_.files[control_], "control 0"); // page 1 is not on the disk yet
    completePage(2);
    EXPECT_EQ(disk_.take(), (Calls{"write prime0002.klt.tmp", "rename prime0002.klt.tmp prime0002.klt",
                                   "sync prime0001.klt", "sync prime0002.klt", "sync .", "write prime.ctl.tmp",
                                   "sync prime.ctl.tmp", "rename prime.ctl.tmp prime.ctl"}));
    EXPECT_EQ(disk_.files[control_], "control 2");

    for (int32_t page = 3; page <= 5; ++page)
        completePage(page);
    EXPECT_EQ(disk_.files[control_], "control 2");
    completePage(6);
    const Calls last = disk_.take();
    ASSERT_GE(last.size(), 4u);
    EXPECT_EQ(Calls(last.end() - 4, last.end()),
              (Calls{"syncfs", "write prime.ctl.tmp", "sync prime.ctl.tmp", "rename prime.ctl.tmp prime.ctl"}));
    EXPECT_EQ(disk_.files[control_], "control 6");
}

// Where a sync of the file system is not known to reach every file's data (a FUSE mount),
// every page file of a group, however large, is synced on its own, then the directory, before
// the control save that records them; a page whose sync fails ends the run after the saves
// before it, and the control file keeps recording only what is on the disk.
TEST_F(SaveOrder, WithoutAWholeFileSystemSyncEveryPageOfAGroupIsSyncedOnItsOwn)
{
    disk_.wholeSync = false;
    for (int32_t page = 0; page <= 2; ++page)
        completePage(page);
    disk_.take();
    for (int32_t page = 3; page <= 6; ++page)
        completePage(page);
    const Calls group = disk_.take();
    ASSERT_GE(group.size(), 8u);
    EXPECT_EQ(Calls(group.end() - 8, group.end()),
              (Calls{"sync prime0003.klt", "sync prime0004.klt", "sync prime0005.klt", "sync prime0006.klt",
                     "sync .", "write prime.ctl.tmp", "sync prime.ctl.tmp", "rename prime.ctl.tmp prime.ctl"}));
    EXPECT_EQ(disk_.files[control_], "control 6");

    for (int32_t page = 7; page <= 13; ++page)
        completePage(page);
    disk_.take();
    disk_.failAt = pageName(10);
    testing::internal::CaptureStdout();
    int status = -1;
    try {
        completePage(14); // the group of 8 is full
    } catch (const ProgramEnd &end) {
        status = end.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              harness::crlf("ERROR: cannot write \"prime0010.klt\": " + std::string(errorText(EIO)) + "\r\n"));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(disk_.files[control_], "control 6");
    EXPECT_EQ(saves_.recorded(), progress(6, 1006, 0));
}

// A page saved without keepCached leaves the cache only after its group and the control save
// that records it are on the disk; pages kept cached are never released.
TEST_F(SaveOrder, PagesNotKeptCachedAreReleasedOnlyOnceTheirGroupIsOnTheDisk)
{
    completePage(0);
    disk_.take();
    saves_.savePage(1, pageName(1), oneSlice("page 1"), false);
    saves_.saveControl("control 1", progress(1, 1001, 0), true, false);
    EXPECT_EQ(disk_.take(), (Calls{"write prime0001.klt.tmp", "rename prime0001.klt.tmp prime0001.klt"}));
    completePage(2);
    EXPECT_EQ(disk_.take(), (Calls{"write prime0002.klt.tmp", "rename prime0002.klt.tmp prime0002.klt",
                                   "sync prime0001.klt", "sync prime0002.klt", "sync .", "write prime.ctl.tmp",
                                   "sync prime.ctl.tmp", "rename prime.ctl.tmp prime.ctl", "release prime0001.klt"}));

    saves_.startLastSaves();
    saves_.savePage(3, pageName(3), oneSlice("partial page 3"), false);
    saves_.saveControl("control 3 partial", progress(3, 1061, 61), true, false);
    EXPECT_EQ(disk_.take(), (Calls{"write prime0003.klt.tmp", "rename prime0003.klt.tmp prime0003.klt"}));
    saves_.syncRun();
    EXPECT_EQ(disk_.take(), (Calls{"sync prime0003.klt", "sync .", "write prime.ctl.tmp", "sync prime.ctl.tmp",
                                   "rename prime.ctl.tmp prime.ctl", "release prime0003.klt", "sync ."}));
    EXPECT_EQ(disk_.files[pageName(1)], "page 1");
}

// A slow page fill is saved page by page: a group that is not full is synced once its time
// is up.
TEST_F(SaveOrder, AGroupIsSyncedWhenItsTimeIsUp)
{
    completePage(0); // the next group is of two pages
    disk_.now += Saves::kGroupSeconds * 0.75;
    completePage(1);
    EXPECT_EQ(disk_.files[control_], "control 0");
    disk_.now += Saves::kGroupSeconds * 0.75;
    saves_.saveControl("control 1 again", progress(1, 1001, 0), true, false);
    EXPECT_EQ(disk_.files[control_], "control 1 again");
}

// The saves of the run's end wait for syncRun, which syncs the group, puts the last control
// file in place synced, and syncs the directory.
TEST_F(SaveOrder, TheLastSavesWaitForTheEndOfTheRun)
{
    completePage(0);
    disk_.take();
    saves_.startLastSaves();
    saves_.savePage(1, pageName(1), oneSlice("partial page 1"));
    saves_.saveControl("control 1 partial", progress(1, 1061, 61), true, false);
    EXPECT_EQ(disk_.take(), (Calls{"write prime0001.klt.tmp", "rename prime0001.klt.tmp prime0001.klt"}));
    saves_.syncRun();
    EXPECT_EQ(disk_.take(), (Calls{"sync prime0001.klt", "sync .", "write prime.ctl.tmp", "sync prime.ctl.tmp",
                                   "rename prime.ctl.tmp prime.ctl", "sync ."}));
}

// A run that saved nothing syncs nothing at its end; one whose control file went in place
// unsynced syncs it then.
TEST_F(SaveOrder, TheEndOfTheRunSyncsOnlyWhatItSaved)
{
    saves_.syncRun();
    EXPECT_EQ(disk_.take(), Calls{});
    saves_.saveControl("unsynced", progress(0, 1, 0), false, false);
    disk_.take();
    saves_.syncRun();
    EXPECT_EQ(disk_.take(), (Calls{"sync prime.ctl", "sync ."}));
}

// The page file that the control file records as partly filled is replaced by a longer one
// whose data is synced before the rename; other page files are synced with their group.
TEST_F(SaveOrder, ThePageRecordedAsPartlyFilledIsSyncedBeforeItsRename)
{
    saves_.controlRead(progress(3, 1003, 40));
    saves_.savePage(3, pageName(3), oneSlice("page 3 complete"));
    EXPECT_EQ(disk_.take(), (Calls{"write prime0003.klt.tmp", "sync prime0003.klt.tmp",
                                   "rename prime0003.klt.tmp prime0003.klt"}));
    saves_.saveControl("control 3", progress(3, 1003, 0), true, false);
    disk_.take();
    saves_.savePage(4, pageName(4), oneSlice("page 4 partial"));
    EXPECT_EQ(disk_.take(), (Calls{"write prime0004.klt.tmp", "rename prime0004.klt.tmp prime0004.klt"}));
    saves_.saveControl("control 4 partial", progress(4, 1004, 5), true, false);
    saves_.flush();
    disk_.take();
    // The control file in place now records page 4 as partly filled.
    saves_.savePage(4, pageName(4), oneSlice("page 4 longer"));
    EXPECT_EQ(disk_.take(), (Calls{"write prime0004.klt.tmp", "sync prime0004.klt.tmp",
                                   "rename prime0004.klt.tmp prime0004.klt"}));
}

// While control saves wait, the page fill reads the newest of them, as long as the control
// file in place is the one this run put there; one changed from outside is read as it is,
// and the saves that wait are dropped, never written over it.
TEST_F(SaveOrder, ThePageFillReadsTheNewestWaitingSaveUnlessTheFileChanged)
{
    std::string newest;
    EXPECT_FALSE(saves_.pendingControl(newest));
    completePage(0);
    completePage(1);
    EXPECT_TRUE(saves_.pendingControl(newest));
    EXPECT_EQ(newest, "control 1");

    disk_.files[control_] = "changed from outside";
    EXPECT_FALSE(saves_.pendingControl(newest));
    disk_.take();
    saves_.flush(); // page 1 is synced; no control save waits any more
    EXPECT_EQ(disk_.take(), (Calls{"sync prime0001.klt", "sync ."}));
    EXPECT_EQ(disk_.files[control_], "changed from outside");
}

// A write that fails ends the run with status 1 and the name of the temporary file, after the
// saves that wait are done in order.
TEST_F(SaveOrder, AFailedWriteEndsTheRunAfterTheSavesThatWait)
{
    completePage(0);
    completePage(1);
    disk_.take();
    disk_.failAt = pageName(2);
    testing::internal::CaptureStdout();
    int status = -1;
    try {
        saves_.savePage(2, pageName(2), oneSlice("page 2"));
    } catch (const ProgramEnd &end) {
        status = end.status;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, harness::crlf("ERROR: cannot write \"prime0002.klt.tmp\": " + std::string(errorText(EIO)) +
                                 "\r\n"));
    EXPECT_EQ(disk_.take(), (Calls{"write prime0002.klt.tmp failed", "sync prime0001.klt", "sync .",
                                   "write prime.ctl.tmp", "sync prime.ctl.tmp", "rename prime.ctl.tmp prime.ctl"}));
    EXPECT_EQ(disk_.files[control_], "control 1");
    EXPECT_TRUE(saves_.failed());
    EXPECT_EQ(saves_.recorded(), progress(1, 1001, 0));
}

// Allocation failure during a page save, on the disk: the page's text cannot be made once its
// temporary file is there. The failure goes on to the run (which says "not enough memory"),
// no temporary file is left, and the page file and the control file are as they were.
TEST(FaultInjection, AllocationFailureDuringAPageSaveLeavesNoTemporaryFile)
{
    const harness::TempDir dir;
    const expected::InDirectory inside(dir.path());
    const std::string control = "prime.ctl";
    Saves saves(diskFiles(), control);
    dir.put("prime0000.klt", "page 0 as it was");
    int slices = 0;
    const Slices failing = [&slices]() -> std::string_view {
        if (++slices > 1)
            throw std::bad_alloc(); // the second slice of a large page's text
        return "startindex 0 \r\r\n";
    };
    EXPECT_THROW(saves.savePage(0, "prime0000.klt", failing), std::bad_alloc);
    EXPECT_EQ(slices, 2);
    EXPECT_EQ(dir.files(), (harness::Files{{"prime0000.klt", "page 0 as it was"}}));
}

// What the control file in place records follows the control files read from the disk and the
// control saves that went in place, never one that waits for its group or one whose write
// failed: an interrupt reports only what the files hold.
TEST_F(SaveOrder, TheRecordFollowsOnlyTheSavesThatSucceeded)
{
    EXPECT_FALSE(saves_.recorded());
    EXPECT_FALSE(saves_.failed());
    saves_.controlRead(progress(2, 1002, 0)); // read from the disk
    EXPECT_EQ(saves_.recorded(), progress(2, 1002, 0));
    completePage(3); // a group of one: in place at once
    EXPECT_EQ(saves_.recorded(), progress(3, 1003, 0));
    completePage(4); // waits for its group of two
    EXPECT_EQ(saves_.recorded(), progress(3, 1003, 0));
    saves_.controlRead(progress(4, 1004, 0)); // the page fill reads the save that waits
    EXPECT_EQ(saves_.recorded(), progress(3, 1003, 0));
    disk_.failAt = control_;
    testing::internal::CaptureStdout();
    int status = -1;
    try {
        saves_.flush();
    } catch (const ProgramEnd &end) {
        status = end.status;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              harness::crlf("ERROR: cannot write \"prime.ctl.tmp\": " + std::string(errorText(EIO)) + "\r\n"));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(saves_.failed());
    EXPECT_EQ(saves_.recorded(), progress(3, 1003, 0));
}

// The writes of page files left to the thread of the saves reach the file system in the order
// of the saves, with every sync, control save and release where the saves made on the caller
// put them; a write that fails there ends the run as the same write made on the caller would:
// the same calls, the same line and status, the same files and the same record. Each row is
// run both ways.
TEST(SaveOrderInBackground, TheSameCallsLinesAndFilesAsOnTheCaller)
{
    struct Outcome {
        Calls calls;
        std::string out;
        int status = -1;
        std::map<std::string, std::string> files;
        std::optional<Progress> recorded;
    };
    const auto run = [](bool background, const std::string &failAt) {
        readConfig(console::quietSettings(100, 60));
        Recording disk;
        disk.failAt = failAt;
        const std::string control = "prime.ctl";
        Saves saves(disk, control);
        const auto save = [&](int32_t number, const std::string &text, bool keepCached) {
            const std::string name = expected::pageFileName(number);
            if (!background) {
                saves.savePage(number, name, oneSlice(text), keepCached);
                return;
            }
            std::unique_ptr<char[]> bytes(new char[text.size()]);
            std::copy(text.begin(), text.end(), bytes.get());
            saves.savePageInBackground(number, name, std::move(bytes), text.size(), keepCached);
        };
        Outcome o;
        testing::internal::CaptureStdout();
        try {
            saves.controlRead(progress(0, 1, 0));
            saves.saveControl("fresh", progress(0, 1, 0), false, true);
            for (int32_t page = 0; page <= 12; ++page) {
                save(page, "page " + std::to_string(page), page % 3 != 0);
                saves.saveControl("control " + std::to_string(page), progress(page, 1000 + page, 0), true, false);
            }
            saves.startLastSaves();
            save(13, "partial page 13", false);
            saves.saveControl("control 13 partial", progress(13, 1013, 61), true, false);
            saves.syncRun();
        } catch (const ProgramEnd &end) {
            o.status = end.status;
        }
        o.out = testing::internal::GetCapturedStdout();
        o.calls = disk.take();
        o.files = disk.files;
        o.recorded = saves.recorded();
        setDefaults();
        return o;
    };
    // No failure; the first page of a group of two; pages inside groups of four and eight,
    // the last before a flush among them; the partial page of the run's end.
    for (const std::string failAt : {"", "prime0001.klt", "prime0004.klt", "prime0006.klt", "prime0010.klt",
                                     "prime0013.klt"}) {
        SCOPED_TRACE(failAt);
        const Outcome caller = run(false, failAt);
        const Outcome thread = run(true, failAt);
        EXPECT_EQ(thread.calls, caller.calls);
        EXPECT_EQ(thread.out, caller.out);
        EXPECT_EQ(thread.status, caller.status);
        EXPECT_EQ(thread.files, caller.files);
        EXPECT_EQ(thread.recorded, caller.recorded);
        EXPECT_EQ(caller.status, failAt.empty() ? -1 : 1);
    }
}

// The releases of a group's cached pages, which the thread of the saves runs after the group's
// control save, hold up no save that follows: while they wait for the system (here until the
// test lets them go), the page fill leaves the thread its next two pages, as many as may wait
// for it, and goes on. The calls are those of the same saves made on the caller.
TEST(SaveOrderInBackground, ThePageFillGoesOnWhileTheCachedPagesAreReleased)
{
    // Releases that wait until the test lets them go.
    struct Held : Recording {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        void release(const std::string &name) override
        {
            std::unique_lock<std::mutex> g(lock);
            opened.wait(g, [&] { return open; });
            Recording::release(name);
        }
        void letGo()
        {
            {
                std::lock_guard<std::mutex> g(lock);
                open = true;
            }
            opened.notify_all();
        }
    };
    // Kept alive by the thread that saves as long as it runs: a version that makes it wait for
    // good leaves it there, and the test fails on the time it gave it.
    struct Run {
        Held disk;
        const std::string control = "prime.ctl";
        Saves saves{disk, control};
        std::promise<void> posted, ended;
    };
    const auto save = [](Run &r, bool background, int32_t number) {
        const std::string name = expected::pageFileName(number), text = "page " + std::to_string(number);
        if (!background) {
            r.saves.savePage(number, name, oneSlice(text), false);
            return;
        }
        std::unique_ptr<char[]> bytes(new char[text.size()]);
        std::copy(text.begin(), text.end(), bytes.get());
        r.saves.savePageInBackground(number, name, std::move(bytes), text.size(), false);
    };
    const auto given = std::chrono::seconds(10);
    Calls calls[2];
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "on the thread of the saves" : "on the caller");
        readConfig(console::quietSettings(100, 60));
        const auto r = std::make_shared<Run>();
        r->disk.open = !background;
        r->saves.controlRead(progress(0, 1, 0));
        r->saves.saveControl("fresh", progress(0, 1, 0), false, true);
        // A group of one: its control save, then the release of page 0, held.
        save(*r, background, 0);
        r->saves.saveControl("control 0", progress(0, 1000, 0), true, false);
        std::future<void> pagesPosted = r->posted.get_future(), runEnded = r->ended.get_future();
        std::thread fill([r, save, background] {
            save(*r, background, 1);
            save(*r, background, 2);
            r->posted.set_value();
            r->saves.saveControl("control 2", progress(2, 1002, 0), true, false);
            r->saves.startLastSaves();
            r->saves.syncRun(); // waits for the releases of pages 1 and 2, the last jobs
            r->ended.set_value();
        });
        EXPECT_EQ(pagesPosted.wait_for(given), std::future_status::ready) << "the saves waited for the release";
        r->disk.letGo();
        const bool done = runEnded.wait_for(given) == std::future_status::ready;
        EXPECT_TRUE(done) << "the run's end waited for good";
        if (!done) {
            fill.detach();
            setDefaults();
            return;
        }
        fill.join();
        calls[background] = r->disk.take();
        setDefaults();
    }
    EXPECT_EQ(calls[true], calls[false]);
    EXPECT_EQ(std::count(calls[true].begin(), calls[true].end(), "release prime0002.klt"), 1);
}

} // namespace
