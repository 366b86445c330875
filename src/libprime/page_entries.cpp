// The entries of a page file's text, formatted from the values or carried forward by the gaps.
#include "libprime/page_entries.h"

#include <algorithm>
#include <cstring>

#include "general.h"

namespace {

// The four decimal digits of 0 to 9999, leading zeros included, each followed by the blank
// after a field and three more that the next entry or line break overwrites, so that they
// are stored as one word; computed by the compiler.
constexpr size_t kQuadBytes = 8;
struct DigitQuads {
    char digits[kQuadBytes * 10000] = {};
    constexpr DigitQuads()
    {
        for (int n = 0; n < 10000; ++n) {
            for (int place = 3, rest = n; place >= 0; --place, rest /= 10)
                digits[kQuadBytes * n + place] = static_cast<char>('0' + rest % 10);
            for (size_t b = 4; b < kQuadBytes; ++b)
                digits[kQuadBytes * n + b] = ' ';
        }
    }
};
constexpr DigitQuads kDigitQuads;

// A field's last four characters are digits from this value on, so a gap changes only digits.
constexpr uint32_t kCarriedFrom = 1000;
constexpr uint32_t kQuad = 10000;

static_assert(kPageEntryWidth == 10, "ten digits hold every 32-bit value");

} // namespace

void formatField(char *field, uint32_t value)
{
    // All ten digits go in two at a time, leading zeros included, and blanks then take the
    // place of the zeros.
    const uint32_t high = value / 100000000; // 0 to 21
    const uint32_t low = value % 100000000;
    const uint32_t left = low / 10000, right = low % 10000;
    std::memcpy(field, kDigitPairs + 2 * high, 2);
    std::memcpy(field + 2, kDigitPairs + 2 * (left / 100), 2);
    std::memcpy(field + 4, kDigitPairs + 2 * (left % 100), 2);
    std::memcpy(field + 6, kDigitQuads.digits + kQuadBytes * right, 4);
    size_t zeros = 0;
    while (zeros + 1 < kPageEntryWidth && field[zeros] == '0')
        ++zeros;
    std::memset(field, ' ', zeros);
}

void formatEntries(char *out, const int32_t *entries, size_t from, size_t to, std::string_view lineBreak)
{
    // The field of the entry before: its first six characters (and two more, which its last
    // four overwrite) held whole, and its value and last four digits, which come from the
    // table with the blank after them. Every entry but the last stores whole words that reach
    // past it into what the next one writes; the last stores its own bytes alone, so that a
    // part never writes into the next part's place.
    constexpr size_t kHead = kPageEntryWidth - 4;
    uint64_t head = 0;
    uint32_t value = 0, quad = 0;
    uint32_t breakWord = 0;
    const bool breakFits = lineBreak.size() <= sizeof breakWord;
    if (breakFits)
        std::memcpy(&breakWord, lineBreak.data(), lineBreak.size());
    // Entries before the next line break.
    size_t lineAt = (kPageEntriesPerLine - from % kPageEntriesPerLine) % kPageEntriesPerLine;
    for (size_t i = from; i < to; ++i) {
        const uint32_t next = static_cast<uint32_t>(entries[i]);
        const uint32_t gap = next - value;
        const bool more = i + 1 < to;
        if (i > from && value >= kCarriedFrom && next > value && gap < kQuad) {
            quad += gap;
            if (quad >= kQuad) {
                // The carry into the first six, in the entry's own place: blanks count as
                // zeros, and no 32-bit value has more than ten digits, so it ends within them.
                quad -= kQuad;
                std::memcpy(out, &head, 8);
                for (size_t d = kHead - 1;; --d) {
                    if (out[d] >= '0' && out[d] < '9') {
                        ++out[d];
                        break;
                    }
                    const bool nine = out[d] == '9';
                    out[d] = nine ? '0' : '1';
                    if (!nine)
                        break;
                }
                std::memcpy(&head, out, 8);
            }
            std::memcpy(out, &head, 8);
            const char *const last = kDigitQuads.digits + kQuadBytes * quad;
            if (more)
                std::memcpy(out + kHead, last, kQuadBytes);
            else
                std::memcpy(out + kHead, last, 5);
        } else {
            formatField(out, next);
            std::memcpy(&head, out, 8);
            quad = next % kQuad;
            out[kPageEntryWidth] = ' ';
        }
        value = next;
        out += kPageEntryWidth + 1;
        if (lineAt == 0) {
            if (breakFits && more)
                std::memcpy(out, &breakWord, sizeof breakWord);
            else
                std::copy(lineBreak.begin(), lineBreak.end(), out);
            out += lineBreak.size();
            lineAt = kPageEntriesPerLine;
        }
        --lineAt;
    }
}
