// The page file's format: names, the text formatted from a page's primes, the text read back.
#include "libprime/page_file.h"
#include "libprime/page_entries.h"

#include <algorithm>
#include <cstddef>
#include <climits>
#include <cstring>

#include "general.h"
#include "text.h"
#include "threads.h"

namespace {

// Page file layout.
constexpr char kPageStartLine[] = "startindex %D \r\n";
constexpr char kPageSizeLine[] = "size %D \r\n";
constexpr char kPageBreak[] = "\r\n";

// The sizes of page_file.h, proved against the layout. The text stream adds a CR before each
// LF ("\r\n" goes out as "\r\r\n"), and a value of %D takes at most 11 characters.
constexpr size_t kBreakBytes = sizeof kPageBreak - 1 + 1;
// A header line of a format of fmtBytes, its NUL included.
constexpr size_t headerLineBytesAtMost(size_t fmtBytes)
{
    return fmtBytes - 1 - 2 + 11 + 1; // no NUL, "%D" replaced by its value, a CR added
}
constexpr size_t kHeaderBytesAtMost =
    headerLineBytesAtMost(sizeof kPageStartLine) + headerLineBytesAtMost(sizeof kPageSizeLine);
static_assert(kPageHeadBytes >= kHeaderBytesAtMost + kPageEntryWidth + 1 + kBreakBytes, "the head holds the first entry");
// An entry takes its field and a blank, and a line break follows the first entry and then
// every fifth: n entries take at most (kPageEntryWidth + 1 + kBreakBytes / 5) n + kBreakBytes.
static_assert(kPageEntriesPerLine * kPageEntryBytesAtMost >= kPageEntriesPerLine * (kPageEntryWidth + 1) + kBreakBytes,
              "an entry with its share of the line breaks");
static_assert(kPageHeaderBytesAtMost >= kHeaderBytesAtMost + kBreakBytes, "the header and the first line break");
const char *const kPageHeaderFormat = "%s %D ";
const char *const kPageSuffix = ".klt";
constexpr int kPageDigits = 4;

// What is wrong with a damaged page file.
const char *const kBadStart = "its start index cannot be read";
const char *const kBadCount = "its count cannot be read";
const char *const kStartBeyond = "its start index lies outside the 32-bit range";
const char *const kCountBeyond = "its count lies outside the 32-bit range";
const char *const kEntryBeyond = "entry %D lies outside the 32-bit range";
const char *const kCountRange = "count %D is outside 0 to %D";
const char *const kStartMismatch = "start index %D is not %D";
const char *const kTooFewNumbers = "it holds fewer numbers than its count %D";
const char *const kBadNumber = "entry %D is not a number";
const char *const kNumberTooSmall = "entry %D is %D, below 2";
const char *const kNotIncreasing = "entry %D is %D, not above the entry before it";
const char *const kNotThePrime = "entry %D is %D, not the prime %D";
const char *const kMissingSlot = "it holds %D primes, the prime of index %D is not among them";
const char *const kSizeWrong = "its length %s is not the %s bytes of its %D entries as kaltro writes them";
const char *const kTooLong = "it is longer than the %s bytes that a page of %D primes takes at most";
const char *const kPartialSizeWrong =
    "its length %s is outside the %s to %s bytes of its %D recorded entries up to a whole page as kaltro writes them";

// Entries formatted on one thread: a large slice's text is formatted in parts of this many on
// several threads at once, each part into its own place in the one buffer. Parts this short
// keep the page fill, which formats parts itself until none is left, from waiting long for a
// thread that comes late.
constexpr size_t kEntriesPerPart = 1 << 12;

} // namespace

bool prefixRefused(const std::string &prefix)
{
    const char separators[] = {'/', '\\', '\0'};
    return prefix.find_first_of(separators) != std::string::npos;
}

std::string pageFileName(const std::string &prefix, int32_t number)
{
    int width = kPageDigits;
    for (int32_t rest = number / 10000; rest > 0; rest /= 10)
        ++width;
    return prefix + toString(number, width) + kPageSuffix;
}

bool pageNumberOf(const std::string &prefix, const std::string &name, int32_t &number)
{
    const size_t suffix = std::strlen(kPageSuffix);
    if (name.size() < prefix.size() + kPageDigits + suffix || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kPageSuffix) != 0)
        return false;
    int64_t value = 0;
    for (size_t at = prefix.size(); at < name.size() - suffix; ++at) {
        if (name[at] < '0' || name[at] > '9' || value > INT32_MAX)
            return false;
        value = value * 10 + (name[at] - '0');
    }
    if (value > INT32_MAX || pageFileName(prefix, static_cast<int32_t>(value)) != name)
        return false; // the number written otherwise than kaltro names its page
    number = static_cast<int32_t>(value);
    return true;
}

PageText::PageText(int32_t start, const int32_t *entries, int32_t primeCount)
    : entries_(entries), count_(primeCount > 0 ? static_cast<size_t>(primeCount) : 0)
{
    appendText(lineBreak_, kPageBreak);
    appendText(header_, format(kPageStartLine, {start}));
    appendText(header_, format(kPageSizeLine, {primeCount}));
    size_ = header_.size() + entryOffset(count_, lineBreak_.size());
}

std::string_view PageText::next()
{
    if (started_ && done_ == count_)
        return std::string_view();
    const size_t from = done_, to = std::min(count_, from + kEntriesPerSlice);
    const size_t header = started_ ? 0 : header_.size();
    const size_t bytes = header + entryOffset(to, lineBreak_.size()) - entryOffset(from, lineBreak_.size());
    if (bytes > capacity_) {
        // Left unfilled: every byte is written once, by the part that holds it.
        buffer_.reset(new char[bytes]);
        capacity_ = bytes;
    }
    char *const first = std::copy(header_.begin(), header_.begin() + static_cast<std::ptrdiff_t>(header), buffer_.get());
    const size_t parts = (to - from + kEntriesPerPart - 1) / kEntriesPerPart;
    const auto part = [&](size_t n) {
        const size_t begin = from + n * kEntriesPerPart;
        formatEntries(first + entryOffset(begin, lineBreak_.size()) - entryOffset(from, lineBreak_.size()), entries_,
                      begin, std::min(to, begin + kEntriesPerPart), lineBreak_);
    };
    if (parts > 1)
        runParts(parts, part);
    else if (parts == 1)
        part(0);
    started_ = true;
    done_ = to;
    return std::string_view(buffer_.get(), bytes);
}

std::string_view formatPage(int32_t start, const int32_t *entries, int32_t primeCount,
                            std::unique_ptr<char[]> &text)
{
    PageText page(start, entries, primeCount);
    const std::string_view first = page.next();
    if (first.size() == page.size()) {
        // The text came whole in one slice: its memory is the text's.
        text = page.takeBuffer();
        return std::string_view(text.get(), page.size());
    }
    text.reset(new char[page.size()]);
    char *out = std::copy(first.begin(), first.end(), text.get());
    for (std::string_view slice = page.next(); !slice.empty(); slice = page.next())
        out = std::copy(slice.begin(), slice.end(), out);
    return std::string_view(text.get(), page.size());
}

std::string readPageText(int32_t number, const std::string &text, int32_t pagesOf, int32_t wanted,
                         std::vector<int32_t> &entries, int32_t &start, int32_t &primeCount)
{
    // A number beyond the 32-bit range is damage: read as its nearest bound, 2147483649 would
    // pass for the last prime of the range.
    Reader in(text, Numbers::Exact);
    std::string label;
    if (in.scan(kPageHeaderFormat, {label, start}) != 2)
        return in.beyondRange() ? kStartBeyond : kBadStart;
    if (in.scan(kPageHeaderFormat, {label, primeCount}) != 2)
        return in.beyondRange() ? kCountBeyond : kBadCount;
    if (primeCount < 0 || primeCount > pagesOf)
        return format(kCountRange, {primeCount, pagesOf});
    const int64_t expected = static_cast<int64_t>(number) * pagesOf;
    if (start != expected)
        return format(kStartMismatch, {start, static_cast<int32_t>(expected)});
    const int32_t read = std::min(primeCount, wanted);
    int32_t before = 1;
    for (int32_t i = 0; i < read; ++i) {
        int32_t value = 0;
        if (!in.number(value)) {
            if (in.beyondRange())
                return format(kEntryBeyond, {i});
            in.skipSpace();
            if (in.position() >= text.size())
                return format(kTooFewNumbers, {primeCount});
            return format(kBadNumber, {i});
        }
        if (value < 2)
            return format(kNumberTooSmall, {i, value});
        if (value <= before)
            return format(kNotIncreasing, {i, value});
        // Grows only with what the file really holds, never with what its header claims.
        if (static_cast<size_t>(i) >= entries.size())
            entries.resize(static_cast<size_t>(i) + 1);
        entries[static_cast<size_t>(i)] = value;
        before = value;
    }
    return std::string();
}

std::string entryNotIncreasing(int32_t slot, int32_t value)
{
    return format(kNotIncreasing, {slot, value});
}

std::string entryNotThePrime(int32_t slot, int32_t value, int32_t prime)
{
    return format(kNotThePrime, {slot, value, prime});
}

std::string slotMissing(int32_t count, int32_t primeIndex)
{
    return format(kMissingSlot, {count, primeIndex});
}

namespace kaltro::detail {

namespace {

static_assert(kEntryBytes == kPageEntryWidth + 1 && kLineBreakBytes == kBreakBytes && kPageEntriesPerLine == 5,
              "the layout of pageEntryOffset");

// The line break as it lies on disk.
const std::string &diskBreak()
{
    static const std::string text = [] {
        std::string bytes;
        appendText(bytes, kPageBreak);
        return bytes;
    }();
    return text;
}

// What a field of an entry holds: a field, or the bytes after it, laid out otherwise than
// kaltro writes them hold no number.
enum class Field { Number, NotANumber, Beyond };

// The field at f.
inline Field readField(const char *f, int32_t &value)
{
    const int64_t v = pageEntryValue(f);
    if (v < 0)
        return Field::NotANumber;
    if (v > INT32_MAX)
        return Field::Beyond;
    value = static_cast<int32_t>(v);
    return Field::Number;
}

} // namespace

std::string pageHeader(int32_t start, int32_t primeCount)
{
    std::string header;
    appendText(header, format(kPageStartLine, {start}));
    appendText(header, format(kPageSizeLine, {primeCount}));
    return header;
}

int64_t pageFileBytes(int32_t start, int32_t primeCount)
{
    return static_cast<int64_t>(pageHeader(start, primeCount).size() +
                                pageEntryOffset(static_cast<size_t>(std::max(primeCount, 0))));
}

std::string readPageEntries(const char *text, int32_t slot, int32_t primeCount, int32_t before, int32_t *out)
{
    const std::string &lineBreak = diskBreak();
    for (int32_t i = 0; i < primeCount; ++i) {
        const int32_t at = slot + i;
        int32_t value = 0;
        switch (readField(text, value)) {
        case Field::Number:
            break;
        case Field::NotANumber:
            return format(kBadNumber, {at});
        case Field::Beyond:
            return format(kEntryBeyond, {at});
        }
        if (value < 2)
            return format(kNumberTooSmall, {at, value});
        if (value <= before)
            return format(kNotIncreasing, {at, value});
        out[i] = before = value;
        text += kEntryBytes;
        if (at % kPageEntriesPerLine == 0) {
            if (std::memcmp(text, lineBreak.data(), kLineBreakBytes) != 0)
                return format(kBadNumber, {at});
            text += kLineBreakBytes;
        }
    }
    return std::string();
}

} // namespace kaltro::detail

std::string pageSizeWrong(int64_t bytes, int64_t expected, int32_t primeCount)
{
    return format(kSizeWrong, {decimal(bytes), decimal(expected), primeCount});
}

std::string partialSizeWrong(int64_t bytes, int64_t fewest, int64_t most, int32_t recorded)
{
    return format(kPartialSizeWrong, {decimal(bytes), decimal(fewest), decimal(most), recorded});
}

std::string pageTooLong(size_t most, int32_t pagesOf)
{
    return format(kTooLong, {decimal(static_cast<int64_t>(most)), pagesOf});
}
