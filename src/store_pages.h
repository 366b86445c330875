// The page files of a store as the read library reads them (kaltro/store.h): each page checked
// once, before anything of it is used, against the control file and kaltro's fixed-width
// layout, then read by the offsets of the entries wanted, a few bytes at a time, through a few
// descriptors kept open; and the control file watched for a change under the store.
#ifndef KALTRO_STORE_PAGES_H
#define KALTRO_STORE_PAGES_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "libprime/control_file.h"
#include "store_errors.h"

namespace kaltro::detail {

// What is wrong with a page beside the reasons of the page format, for verify as well.
std::string countDisagrees(int32_t count, int32_t recorded);
std::string notAboveLast(int32_t first, int32_t last, const std::string &pageBefore);
std::string lastNotMax(int32_t slot, int32_t entry, int32_t maxPrime);

// The names of a store's files.
struct StoreFiles {
    std::string directory; // "" for the current directory, else ending in '/'
    std::string control;   // the control file's name
    std::string prefix;    // the page files' prefix

    std::string path(const std::string &name) const { return directory + name; }
    std::string pageName(int32_t number) const;
};

// Which file a name held when it was read: a replaced or rewritten file shows in these.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t bytes = -1;
    int64_t modified = 0; // nanoseconds
    bool operator==(const FileStamp &o) const
    {
        return device == o.device && inode == o.inode && bytes == o.bytes && modified == o.modified;
    }
};

// The control file of files, read: its bytes, its values and its stamp; problem is what is
// wrong with the values, or "". Throws CannotRead.
struct ControlRead {
    std::string text;
    ::Progress recorded;
    std::string problem;
    FileStamp stamp;
};
ControlRead readControl(const StoreFiles &files);

// The primes that the values of a control file record, and the pages that hold them.
int64_t recordedPrimes(const ::Progress &recorded);
int32_t recordedPages(const ::Progress &recorded);

// The pages of a store whose control file is sound. Safe for several threads at once.
class StorePages {
public:
    StorePages(StoreFiles files, const ControlRead &control);
    ~StorePages();
    StorePages(const StorePages &) = delete;
    StorePages &operator=(const StorePages &) = delete;

    const StoreFiles &files() const { return files_; }
    const ::Progress &recorded() const { return recorded_; }
    int64_t primes() const { return primes_; }
    int32_t pages() const { return pages_; }
    // How many primes the control file records in page number.
    int32_t recordedCount(int32_t number) const;

    // Entries slot to slot + count - 1 of page number into out, each above the one before and
    // the first above before (1 when the entry before slot is not known).
    void read(int32_t number, int32_t slot, int32_t count, int32_t before, int32_t *out) const;
    // The prime of index (2 has 0), below primes().
    int32_t prime(int64_t index) const;
    // The primes of count numbers n (from 1, at most primes()) into out, as prime(n - 1) of
    // each gives it; the entries of a group of them are fetched together before any is read.
    void primes(const int64_t *n, size_t count, int64_t *out) const;
    // How many primes are at most x, for 2 <= x <= maxprimi, and whether x is one of them.
    int64_t countUpTo(int64_t x, bool &isStored) const;
    // Whether each of count numbers x, in increasing order, each 2 <= x <= maxprimi, is a
    // stored prime, as countUpTo of each says, into answers; the questions of a page answered
    // together.
    void containsInOrder(const int64_t *x, size_t count, bool *answers) const;
    // The last page checked against the control file, once for the store, so that no
    // question is answered from a control file that its last page contradicts.
    void checkLastPage() const;
    // The bytes of the control file and of every page, each page a regular file of the size
    // it must have; the last page checked whole.
    int64_t bytes() const;

private:
    struct Page;
    std::shared_ptr<const Page> page(int32_t number) const;
    std::shared_ptr<const Page> openPage(int32_t number) const;
    int32_t firstOf(int32_t number) const;
    int32_t pageOf(int64_t x) const;
    int64_t firstAfter(int32_t number, const Page &page) const;
    const int32_t *lookedUp(const Page &page, uint32_t questions) const;
    // How many entries of page are at most x, for x at least the first entry of the page
    // unless it is page 0, and below the first of the next; through sample when it is made,
    // k the place of x in it when known (0 when not).
    int32_t upToInPage(const Page &page, int64_t x, bool &isStored, const int32_t *sample, int32_t k = 0) const;
    const int32_t *marksOf(const Page &page) const;
    void containsMany(const Page &page, const int64_t *x, size_t count, bool *answers) const;
    void read(const Page &page, int32_t slot, int32_t count, int32_t before, int32_t *out) const;
    int32_t entry(const Page &page, int32_t slot) const;
    const int32_t *makeSample(const Page &page, int32_t count) const;
    // Every step-th of the count entries of page, checked to increase, kept in kept (or what
    // another thread kept there first).
    const int32_t *keepEvery(const Page &page, int32_t count, int32_t step, std::atomic<const int32_t *> &kept) const;
    void readAt(const Page &page, int64_t offset, size_t length, char *out) const;
    void noticeControl() const;

    const StoreFiles files_;
    const ::Progress recorded_;
    const int64_t primes_;
    const int32_t pages_;

    mutable std::mutex mutex_; // guards what follows, up to firsts_
    mutable FileStamp controlStamp_;
    mutable std::unordered_map<int32_t, std::pair<std::shared_ptr<const Page>, uint64_t>> open_; // and its last use
    mutable uint64_t mappedBytes_ = 0; // of the pages in open_
    mutable uint64_t uses_ = 0;
    // Read without the lock: the first entry of each page, 0 while not known, and whether the
    // last page has been checked.
    const std::unique_ptr<std::atomic<int32_t>[]> firsts_;
    mutable std::atomic<bool> lastChecked_{false};
};

} // namespace kaltro::detail

#endif
