// kaltro/store.h: reads a store of primes that kaltro wrote (its control file and its page
// files), answers from it and proves it whole; never writes a file.
//
//     #include <kaltro/store.h>
//
//     kaltro::Store store("/home/me/primes");         // the store of that directory
//     std::int32_t p = store.nth(1000);                // 7919
//     std::int64_t n = store.count(1000000);           // 78498, when the store goes that far
//     for (std::int32_t prime : store.range(100, 200)) // 101, 103, ..., 199, page by page
//         use(prime);
//     kaltro::Report report = store.verify();          // report.whole, or what is wrong
//
// The store is read the way kaltro reads it, by kaltro's own readers: the control file is the
// prefix of the directory's settings file "config.klt" (or "prime" when there is none) with
// ".ctl"; the page files are that prefix, or the one asked for, with the page number in four
// or more digits and ".klt". Only the primes that the control file records count, so a store
// can be read while kaltro generates in it; a Store keeps the control file's values as they
// were when it was opened.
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
    std::int32_t largest = 1;
    // The line that says it: "verified: P primes in N pages, 2 to L", or "FILE: PROBLEM".
    std::string text() const;
};

// Called by verify with the percentage of the pages checked, each time it grows.
using ProgressCallback = std::function<void(std::int32_t percent)>;

class Range;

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

    std::int64_t primes() const;   // how many primes are stored
    std::int32_t pages() const;    // pages 0 to pages() - 1 hold them
    std::int32_t pageSize() const; // primes in a complete page
    std::int32_t largest() const;  // the largest stored prime; 1 when none is stored

    // The names of the files, within the directory.
    const std::string &controlFile() const;
    std::string pageFile(std::int32_t number) const;
    // The bytes of the control file and the page files that hold the stored primes.
    // Throws CannotRead.
    std::int64_t bytes() const;

    // The n-th prime, n from 1 (nth(1) is 2). Throws NotStored for n below 1 or above
    // primes(); CannotRead or DamagedPage for the page that holds it.
    std::int32_t nth(std::int64_t n) const;
    // How many primes are at most x (0 below 2), and whether x is prime. Throws NotStored
    // for an x above largest(), which the store cannot answer; CannotRead or DamagedPage.
    std::int64_t count(std::int64_t x) const;
    bool contains(std::int64_t x) const;
    // The stored primes from `from` to `to`, both included, in increasing order, read page by
    // page as the iteration reaches them. Throws NotStored for a `to` above largest(); the
    // iteration throws CannotRead or DamagedPage (also for a page whose first prime is not
    // above the last one of the page before it).
    Range range(std::int64_t from, std::int64_t to) const;

    // Proves the store whole: every page file against the control file, its neighbours and a
    // sieve of its own; every byte of every page file and of the control file against what
    // kaltro writes for the values read. The partly filled page may hold more primes than
    // recorded (kaltro may be saving it). Every fault found, a page file that cannot be read
    // among them, is the report's problem; nothing is thrown but std::bad_alloc.
    Report verify(const ProgressCallback &progress = ProgressCallback()) const;

    struct State;

private:
    explicit Store(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    std::shared_ptr<const State> state_;
    friend Report verify(const Location &, const ProgressCallback &);
};

// As Store(where).verify(progress), but a control file that is damaged is the report's
// problem, not an Error. Throws as Store(where) does for the rest: CannotRead (the settings
// file or the control file), BadPrefix.
KALTRO_API Report verify(const Location &where = Location(), const ProgressCallback &progress = ProgressCallback());

// The primes of Store::range. Its iterators are forward iterators over std::int32_t; each
// holds the entries of one page, read when it reaches the page, and no copy of each prime.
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
        reference operator*() const { return entries_[slot_]; }
        pointer operator->() const { return &entries_[slot_]; }
        iterator &operator++()
        {
            if (++slot_ < count_ && entries_[slot_] <= to_)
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
        bool operator==(const iterator &other) const
        {
            return page_ == other.page_ && (page_ < 0 || slot_ == other.slot_);
        }
        bool operator!=(const iterator &other) const { return !(*this == other); }

    private:
        friend class Range;
        void advance(); // past the end of the page, or past `to`
        std::shared_ptr<const Store::State> state_;
        std::vector<std::int32_t> entries_;
        std::size_t slot_ = 0, count_ = 0;
        std::int32_t page_ = -1; // -1 at the end
        std::int64_t to_ = 0;
    };

    iterator begin() const; // reads the first page that holds a prime of the range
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

} // namespace kaltro

#endif
