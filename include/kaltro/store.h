// kaltro/store.h: reads a store of primes that kaltro wrote (its control file and its page
// files), answers from it and proves it whole; never writes a file.
//
//     #include <kaltro/store.h>
//
//     kaltro::Store store("/home/me/primes");         // the store of that directory
//     std::int64_t p = store.nth(1000);                // 7919
//     std::int64_t n = store.count(1000000);           // 78498, when the store goes that far
//     std::int64_t q = store.next(7919);               // 7927, the least prime above
//     for (std::int32_t prime : store.range(100, 200)) // 101, 103, ..., 199, page by page
//         use(prime);
//     std::vector<std::int32_t> primes;
//     store.append(100, 200, primes);                  // the same primes, in one pass
//     kaltro::Report report = store.verify();          // report.whole, or what is wrong
//
// The store is read the way kaltro reads it, by kaltro's own readers: the control file is the
// prefix of the directory's settings file "config.klt" (or "prime" when there is none) with
// ".ctl"; the page files are that prefix, or the one asked for, with the page number in four
// or more digits and ".klt". Only the primes that the control file records count, so a store
// can be read while kaltro generates in it; a Store keeps the control file's values as they
// were when it was opened, and refuses to answer (DamagedControl) once the control file in
// place records less than that, or pages of another size.
//
// Every page that an answer uses is checked first: a regular file of exactly the size that
// its count gives in kaltro's fixed-width layout, its header naming its own number and the
// page size, the count the control file records, and in the last page the last recorded
// entry equal to maxprimi. Every entry read is checked as it is read. No answer comes from a
// page that fails a check, and no file is read beyond what a page of the recorded size holds.
//
// Costs: a Store keeps what it has learned: the first entries of the pages, and the pages it
// has checked, each mapped read-only into memory (up to 4096 of them, the ones used longest ago
// given up first). The first question that touches a page costs an open, a stat, a read of its
// head and a mapping; later ones read the few entries they need from memory: nth one entry;
// count, contains, next and prev a binary search over the pages' first entries and then a
// search of a few entries within one page (after 16 searches of a page, one stretch of 16
// entries found through a sample of every 16th entry kept beside the page, a 46th of its
// size); range and append read only the entries they give, a block at a time, and give back
// the memory of the mapping behind them. Warm, a question costs about a microsecond; no file is
// read more than once per question, and the memory a Store takes is bounded by its pages, never
// by a file's length.
//
// A page file is mapped as it was checked: kaltro replaces a page file by renaming a new one
// over it, which leaves the mapped one whole. A page file cut short in place, by hand, while a
// Store has it mapped ends the process with SIGBUS when a question reads beyond its new end,
// as with every reader that maps its files.
//
// Errors: every function that fails throws kaltro::Error (or std::bad_alloc); none ends the
// program or prints. A Store and its ranges may be used from several threads at once (an
// iterator by one at a time); verify runs its sieve on a thread of its own while it lasts,
// with every signal blocked, and several verifies take turns.
//
// C++17. Link: c++ -std=c++17 ... $(pkg-config --cflags --libs kaltro), or find_package(kaltro)
// and kaltro::kaltro, which asks for C++17 itself: the shared library libkaltro.so.0. The
// static one: pkg-config's kaltro-static, or kaltro::kaltro_static.
#ifndef KALTRO_STORE_H
#define KALTRO_STORE_H

#if __cplusplus < 201703L
#error "kaltro/store.h needs C++17 or later (-std=c++17)"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// What this header declares is what the shared library libkaltro.so exports; nothing else of
// it is visible to a program.
#if defined(__GNUC__) || defined(__clang__)
#define KALTRO_API __attribute__((visibility("default")))
#else
#define KALTRO_API
#endif

namespace kaltro {

// Thrown by every function of this header that cannot answer. what() is a line for people:
// file names in it have their control characters written as \xHH.
class KALTRO_API Error : public std::runtime_error {
public:
    enum class Kind {
        CannotRead,     // a file of the store is missing, is no regular file or cannot be read
        DamagedControl, // the control file's values are unreadable or contradict each other
        DamagedPage,    // a page file is not what the control file records
        BadPrefix,      // a prefix that kaltro refuses; file() is the prefix
        NotStored,      // a question beyond what the store holds, or an n below 1
    };
    Error(Kind kind, std::string file, std::string reason, const std::string &message);
    Kind kind() const noexcept { return kind_; }
    // The file concerned, as named within the store's directory ("" when none), as it is.
    const std::string &file() const noexcept { return file_; }
    // Why, without the file's name: the system's error text, or what is wrong.
    const std::string &reason() const noexcept { return reason_; }

private:
    Kind kind_;
    std::string file_, reason_;
};

// Where a store lies.
struct KALTRO_API Location {
    Location(std::string directory = ".", std::optional<std::string> pagePrefix = std::nullopt)
        : directory(std::move(directory)), pagePrefix(std::move(pagePrefix))
    {
    }
    std::string directory;                 // the directory of the store's files
    std::optional<std::string> pagePrefix; // the page files' prefix, as kaltro's -p, if not the settings file's
};

// What verify found: the store whole, or the first problem.
struct KALTRO_API Report {
    bool whole = false;
    std::string file;         // when not whole: the file with the problem
    std::string problem;      // and what is wrong with it
    std::int64_t offset = -1; // the first byte of file that differs from what kaltro writes, or -1
    // What the store holds: all of it when whole, as the control file records it otherwise.
    std::int64_t primes = 0;
    std::int32_t pages = 0;
    std::int64_t largest = 1;
    // The line that says it: "verified: P primes in N pages, 2 to L", or "FILE: PROBLEM".
    std::string text() const;
};

// Called by verify with the percentage of the pages checked, each time it grows.
using ProgressCallback = std::function<void(std::int32_t percent)>;

class Range;
class Cursor;

// An open store. Copies share what was read; copying is cheap.
class KALTRO_API Store {
public:
    // Reads the settings file and the control file. Throws Error: CannotRead (the settings
    // file is there but cannot be read; the control file cannot be read), BadPrefix,
    // DamagedControl.
    explicit Store(const Location &where = Location());
    // The store of a directory, with the settings file's prefix.
    explicit Store(const std::string &directory) : Store(Location(directory)) {}
    explicit Store(const char *directory) : Store(Location(directory)) {}

    // What the control file records; no file is read.
    std::int64_t primes() const;   // how many primes are stored
    std::int32_t pages() const;    // pages 0 to pages() - 1 hold them
    std::int32_t pageSize() const; // primes in a complete page
    std::int64_t largest() const;  // the largest stored prime; 1 when none is stored

    // The names of the files, within the directory.
    const std::string &controlFile() const;
    std::string pageFile(std::int32_t number) const;
    // The bytes of the control file and the page files that hold the stored primes, each
    // page checked to be a regular file of its size (one stat a page, the last page's head
    // read). Throws CannotRead, DamagedPage.
    std::int64_t bytes() const;

    // Every question below throws CannotRead or DamagedPage for a page it uses, or for the
    // last page, which the first question of a Store checks against the control file.

    // The n-th prime, n from 1 (nth(1) is 2). Throws NotStored for n below 1 or above
    // primes(). Reads one entry.
    std::int64_t nth(std::int64_t n) const;
    // The nth of each of count numbers n[0] to n[count - 1] into primes[0] to primes[count - 1],
    // as count calls of nth give them, with the reads of their entries overlapping. Throws as
    // nth does; after a throw, primes holds nothing certain.
    void nth(const std::int64_t *n, std::size_t count, std::int64_t *primes) const;
    // How many primes are at most x (0 below 2), and whether x is prime. Throws NotStored
    // for an x above largest(), which the store cannot answer. A binary search.
    std::int64_t count(std::int64_t x) const;
    bool contains(std::int64_t x) const;
    // The contains of each of count numbers x[0] to x[count - 1] into answers, as count calls
    // of contains give them. They are answered up to 262,144 at a time in increasing order
    // (about 7 MB of memory taken while they are), so that the pages, and the parts of each,
    // are read in the order they lie in, and the reads of several overlap; a page asked 32
    // questions or more at once gets marks of every 256th entry (a 2800th of its size), from
    // which each search walks a few entries. Every entry read is checked as it is read, but
    // the entries read are not those of the calls one at a time, so on a damaged page these
    // may meet the damage at other questions. Throws as contains does for the first that it
    // throws for, once a check fails among those answered together; the answers before it
    // are in answers.
    void contains(const std::int64_t *x, std::size_t count, bool *answers) const;
    // How many primes lie from a to b, both included (0 when a > b). Throws NotStored for a
    // b above largest(). Two binary searches.
    std::int64_t count(std::int64_t a, std::int64_t b) const;
    // The least prime above x. Throws NotStored when x is not below largest(). A binary search.
    std::int64_t next(std::int64_t x) const;
    // The greatest prime below x. Throws NotStored when x is 2 or less (no prime lies below
    // it) or above largest() + 1 (an unstored prime may lie below it). A binary search.
    std::int64_t prev(std::int64_t x) const;
    // The stored primes from `from` to `to`, both included, in increasing order, read a block
    // of a page at a time as the iteration reaches them. Throws NotStored for a `to` above
    // largest(); the iteration throws CannotRead or DamagedPage (also for a page whose first
    // prime is not above the last one of the page before it).
    Range range(std::int64_t from, std::int64_t to) const;
    // The primes of range(from, to) appended to primes, in one pass: room for all of them is
    // made once, and each is read once. Throws as range does; what was appended before a
    // throw stays.
    void append(std::int64_t from, std::int64_t to, std::vector<std::int32_t> &primes) const;
    void append(std::int64_t from, std::int64_t to, std::vector<std::int64_t> &primes) const;
    // A cursor that stands just before x: its next() is the least prime from x on, its prev()
    // the greatest prime below x. Any x may be given; a binary search.
    Cursor cursor(std::int64_t x) const;

    // Proves the store whole: every page file against the control file, its neighbours and a
    // sieve of its own; every byte of every page file and of the control file against what
    // kaltro writes for the values read. The partly filled page may hold more primes than
    // recorded (kaltro may be saving it). Every fault found, a page file that cannot be read
    // among them, is the report's problem; nothing is thrown but std::bad_alloc.
    Report verify(const ProgressCallback &progress = ProgressCallback()) const;

    struct State;
    struct Block;

private:
    explicit Store(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
    friend Report verify(const Location &, const ProgressCallback &);
};

// As Store(where).verify(progress), but a control file that is damaged is the report's
// problem, not an Error. Throws as Store(where) does for the rest: CannotRead (the settings
// file or the control file), BadPrefix.
KALTRO_API Report verify(const Location &where = Location(), const ProgressCallback &progress = ProgressCallback());

// The primes of Store::range. Its iterators are forward iterators over std::int32_t (every
// stored prime fits): each shares one block of a page's entries, read when it reaches the
// block, so a copy costs a reference count and never a read or an allocation. The range is
// multipass: copies go on on their own, and begin() may be called again.
class KALTRO_API Range {
public:
    class KALTRO_API iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::int32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::int32_t *;
        using reference = const std::int32_t &;

        iterator() = default; // the end
        reference operator*() const { return *at_; }
        pointer operator->() const { return at_; }
        iterator &operator++()
        {
            ++index_;
            if (++at_ != end_)
                return *this;
            advance();
            return *this;
        }
        iterator operator++(int)
        {
            iterator before = *this;
            ++*this;
            return before;
        }
        // Equal when both stand at the same prime, or both at the end.
        bool operator==(const iterator &other) const { return index_ == other.index_; }
        bool operator!=(const iterator &other) const { return !(*this == other); }

    private:
        friend class Range;
        void advance(); // past the end of the block, or past `to`
        std::shared_ptr<const Store::State> state_;
        std::shared_ptr<const Store::Block> block_;
        const std::int32_t *at_ = nullptr, *end_ = nullptr; // within the block, end_ cut at `to`
        std::int64_t index_ = -1; // the index of the prime (2 has 0); -1 at the end
        std::int64_t to_ = 0;
    };

    iterator begin() const; // reads the first block that holds a prime of the range
    iterator end() const { return iterator(); }

private:
    friend class Store;
    Range(std::shared_ptr<const Store::State> state, std::int64_t from, std::int64_t to)
        : state_(std::move(state)), from_(from), to_(to)
    {
    }
    std::shared_ptr<const Store::State> state_;
    std::int64_t from_, to_;
};

// A place between two stored primes (or before the first, or after the last) that walks both
// ways, a block of a page read at a time. Copies go on on their own and share their block.
class KALTRO_API Cursor {
public:
    // The prime after the place, and the place moves past it; 0 when no stored prime is
    // after it (the place stays).
    std::int64_t next();
    // The prime before the place, and the place moves before it; 0 when no prime is before it.
    std::int64_t prev();
    // How many primes lie before the place.
    std::int64_t index() const { return index_; }

private:
    friend class Store;
    Cursor(std::shared_ptr<const Store::State> state, std::int64_t index) : state_(std::move(state)), index_(index) {}
    std::int32_t at(std::int64_t index); // the prime of that index, its block read when needed
    std::shared_ptr<const Store::State> state_;
    std::shared_ptr<const Store::Block> block_;
    std::int64_t first_ = 0; // the index of the block's first prime
    std::int64_t index_;
};

} // namespace kaltro

#endif
