// The page file's format: its name, its text formatted from the primes of a page, and its
// text read back with what is wrong with it; pure functions of their arguments.
#ifndef KALTRO_PAGE_FILE_H
#define KALTRO_PAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The sizes of a page file as kaltro writes it, for its readers and the cache release, so
// that nobody else does arithmetic on the layout (page_file.cpp proves them against it).

// The head of a page file that holds its two header lines and its first entry, with room to
// spare.
constexpr size_t kPageHeadBytes = 4096;

// The two header lines take at most this many bytes, and each entry at most this many with
// its share of the line breaks.
constexpr size_t kPageHeaderBytesAtMost = 64;
constexpr size_t kPageEntryBytesAtMost = 12;

// The most bytes that a page file in pages of pagesOf primes holds as kaltro writes it, and a
// little more: a longer file is no page.
constexpr size_t pageBytesAtMost(int32_t pagesOf)
{
    return kPageHeaderBytesAtMost + kPageEntryBytesAtMost * static_cast<size_t>(pagesOf);
}

// The name of page file number for a prefix: the prefix, the number in four digits (more when
// it needs them) and ".klt".
std::string pageFileName(const std::string &prefix, int32_t number);

// Whether name is the name of a page file for a prefix, as pageFileName forms it; its page's
// number in number.
bool pageNumberOf(const std::string &prefix, const std::string &name, int32_t &number);

// Whether kaltro refuses a prefix: one that would name files outside the current directory.
// The one rule for kaltro and for every reader of a store.
bool prefixRefused(const std::string &prefix);

// The bytes of a page file, as the text stream puts them on disk: the start index, the count
// primeCount, then the first primeCount of entries; formatted by hand a slice at a time into
// one buffer that every slice reuses, so that a large page never needs its whole text in
// memory. A large slice is formatted in parts on the threads of the run (runParts). entries
// must outlive it.
class PageText {
public:
    // Entries in a slice: about 1.5 MB of text, a page of 100000 in one, small enough to
    // stay in the processor's cache between its formatting and its write.
    static constexpr size_t kEntriesPerSlice = size_t(1) << 17;

    PageText(int32_t start, const int32_t *entries, int32_t primeCount);

    // The whole text's length in bytes.
    size_t size() const { return size_; }

    // The next slice of the text, valid until the next call; empty after the last.
    std::string_view next();

    // The memory of the last slice given, which then becomes the caller's.
    std::unique_ptr<char[]> takeBuffer()
    {
        capacity_ = 0;
        return std::move(buffer_);
    }

private:
    std::string lineBreak_;
    std::string header_;
    const int32_t *entries_;
    size_t count_;
    size_t size_;
    size_t done_ = 0; // entries formatted so far
    bool started_ = false; // the header went out, with the first slice
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
};

// The whole text of PageText, in one buffer that text comes to hold.
std::string_view formatPage(int32_t start, const int32_t *entries, int32_t primeCount,
                            std::unique_ptr<char[]> &text);

// Reads the header of the text of page file number, in pages of pagesOf primes, and its first
// wanted entries (at most its count) into entries, which grows when it is shorter. Returns
// what is wrong with the page, or "" when nothing is.
std::string readPageText(int32_t number, const std::string &text, int32_t pagesOf, int32_t wanted,
                         std::vector<int32_t> &entries, int32_t &start, int32_t &primeCount);

// What is wrong with a page that only the store finds, beside the reasons of readPageText.
std::string entryNotIncreasing(int32_t slot, int32_t value);
std::string entryNotThePrime(int32_t slot, int32_t value, int32_t prime);
std::string slotMissing(int32_t count, int32_t primeIndex);

// What is wrong with a page file of bytes bytes, found by its length alone: not the expected
// bytes of its primeCount entries; or, for the partly filled page, which may hold more entries
// than the recorded ones up to a whole page, outside fewest to most bytes.
std::string pageSizeWrong(int64_t bytes, int64_t expected, int32_t primeCount);
std::string partialSizeWrong(int64_t bytes, int64_t fewest, int64_t most, int32_t recorded);
// What is wrong with a page file longer than the most bytes that a page of pagesOf primes takes.
std::string pageTooLong(size_t most, int32_t pagesOf);

namespace kaltro::detail {

// The page file on disk, as kaltro writes it: every entry takes kEntryBytes ("%10D "), and a
// line break (CR CR LF once the text stream has put its CR before the LF) follows entry 0 and
// then every fifth.
constexpr size_t kEntryBytes = 11;
constexpr size_t kLineBreakBytes = 3;

// Where entry slot of a page begins on disk, counted from its first entry.
constexpr size_t pageEntryOffset(size_t slot)
{
    return slot * kEntryBytes + (slot + 4) / 5 * kLineBreakBytes;
}

// The value of the field of one entry at field ("%10D ": blanks, then digits, then the blank
// after them), or -1 when it holds no such number; a value beyond the 32-bit range is given
// as it is, for its caller to refuse.
inline int64_t pageEntryValue(const char *field)
{
    size_t i = 0;
    while (i + 1 < kEntryBytes - 1 && field[i] == ' ')
        ++i;
    int64_t value = 0;
    for (; i < kEntryBytes - 1; ++i) {
        const unsigned digit = static_cast<unsigned char>(field[i]) - static_cast<unsigned>('0');
        if (digit > 9)
            return -1;
        value = value * 10 + digit;
    }
    return field[kEntryBytes - 1] == ' ' ? value : -1;
}

// The ten characters of an entry's field as a number, the first the most significant: keys
// of fields that pageEntryValue reads order as their values do, since the digits stand
// right-aligned behind blanks, which come before every digit. A search compares fields by
// their keys without reading their values.
struct EntryKey {
    uint64_t high = 0; // characters 0 to 7
    uint32_t low = 0;  // characters 8 and 9
    bool operator==(const EntryKey &o) const { return high == o.high && low == o.low; }
    bool operator<(const EntryKey &o) const { return high < o.high || (high == o.high && low < o.low); }
};

// The key of the field at field, or false when pageEntryValue would refuse it or its digits
// begin with a zero: characters 0 to 7 taken together, blanks that must come first and digits
// after them.
inline bool pageEntryKey(const char *field, EntryKey &key)
{
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    uint64_t eight;
    std::memcpy(&eight, field, sizeof eight);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    eight = __builtin_bswap64(eight); // character 0 in the lowest byte
#endif
    const auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0') <= 9; };
    // 0xff in each byte of a blank, exactly; the blanks a run from character 0 on.
    const uint64_t other = eight ^ (kOnes * ' ');
    const uint64_t zero = ~(((other & ~kHighs) + ~kHighs) | other | ~kHighs);
    const uint64_t blanks = (zero >> 7) * 0xff;
    // The blanks read as zeros, every character must be a digit.
    const uint64_t digits = eight | (blanks & (kOnes * 0x10));
    const bool allDigits = (digits & kHighs) == 0 && ((digits + kOnes * 0x50) & ~(digits + kOnes * 0x46) & kHighs) == kHighs;
    if ((blanks & (blanks + 1)) != 0 || !allDigits || !digit(field[9]) || field[kEntryBytes - 1] != ' ' ||
        !(digit(field[8]) || (field[8] == ' ' && blanks == ~uint64_t(0))))
        return false;
    // kaltro writes no zero before a number's digits, and a key would order one wrongly.
    const size_t leading = blanks == ~uint64_t(0) ? (field[8] == ' ' ? 9 : 8) : __builtin_ctzll(~blanks) / 8;
    if (field[leading] == '0')
        return false;
    key.high = __builtin_bswap64(eight);
    key.low = static_cast<uint32_t>(static_cast<unsigned char>(field[8])) << 8 | static_cast<unsigned char>(field[9]);
    return true;
}

// The two header lines of a page on disk, and the length of the whole file, for its start
// index and count.
std::string pageHeader(int32_t start, int32_t primeCount);
int64_t pageFileBytes(int32_t start, int32_t primeCount);

// Reads the primeCount entries laid out on disk from text on, the first of them in slot of
// its page, into out: each field and what follows it must be as kaltro writes them, each
// value a 32-bit number of 2 or more above the one before (before, for the first). Returns
// what is wrong, or "" when nothing is.
std::string readPageEntries(const char *text, int32_t slot, int32_t primeCount, int32_t before, int32_t *out);

} // namespace kaltro::detail

#endif
