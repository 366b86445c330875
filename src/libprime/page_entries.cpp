// The entries of a page file's text, formatted from the values or carried forward by the gaps.
#include "libprime/page_entries.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "general.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KALTRO_WIDE_ENTRIES 1
#define KALTRO_FOR_WIDE_ENTRIES __attribute__((target("avx2")))
#define KALTRO_FOR_WIDEST_ENTRIES __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
#endif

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

size_t entryOffset(size_t i, size_t lineBreak)
{
    return i * (kPageEntryWidth + 1) + (i + kPageEntriesPerLine - 1) / kPageEntriesPerLine * lineBreak;
}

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

namespace {

// The entries of formatEntries on every machine.
void formatCarried(char *out, const int32_t *entries, size_t from, size_t to, std::string_view lineBreak)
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

// Where the machine has vectors of 32 bytes (x86-64 with AVX2), a whole line of five entries is
// formatted at once: the last eight digits of its five fields are carried together from those
// of the entry before the line, each by its own distance from it, and laid over a copy of the
// line that holds everything else, in two stores of 32 bytes.
#ifdef KALTRO_WIDE_ENTRIES

// Eight digits in a word of 64 bits, a digit to a byte, the lowest digit in the lowest byte,
// each held as itself plus kDigitBias: a nine is 0xff, so that one add of another number's
// digits carries into the next digit exactly where a sum passes nine.
constexpr uint8_t kDigitBias = 0xf6;
constexpr size_t kCarriedDigits = 8;
constexpr uint32_t kCarriedBlock = 100000000; // 10^8, what the carried digits hold
// A carried digit as a character: the bias less '0'; where a field has a blank for a leading
// zero, the bias less ' '.
constexpr uint8_t kDigitToChar = kDigitBias - '0';
constexpr uint8_t kZeroToBlank = kDigitBias - ' ';

// Up to four lines are carried from the entry before them, when each of their entries lies
// less than this power of two above it: twenty gaps between primes below 2^31 take at most
// 20 x 292.
constexpr size_t kLinesCarried = 4;
constexpr uint32_t kCarryReach = 8192;

// The digits of a distance below kCarryReach, a digit to a byte, as the vectors find them:
// quotients by 10, 100 and 1000 by multiplications that keep the high 16 bits, then the
// digits put in their bytes by what each quotient takes away from the one below it.
constexpr uint32_t tenth(uint32_t n)
{
    return n * 6554 >> 16; // n / 10 below 16384
}
constexpr uint32_t distanceDigits(uint32_t d)
{
    const uint32_t q1 = tenth(d), q2 = tenth(q1), q3 = tenth(q2);
    const uint32_t low = (d + 246 * q1 - 2560 * q2) & 0xffff, high = q2 + 246 * q3;
    return low | high << 16;
}
constexpr bool distanceDigitsHold()
{
    for (uint32_t d = 0; d < kCarryReach; ++d)
        if (distanceDigits(d) != (d % 10 | (d / 10 % 10) << 8 | (d / 100 % 10) << 16 | (d / 1000) << 24))
            return false;
    return true;
}
static_assert(distanceDigitsHold(), "the digits of every distance carried");

// The carried digits of n, below 10^8, leading zeros included.
uint64_t carriedDigits(uint32_t n)
{
    uint64_t word = 0;
    for (size_t place = 0; place < kCarriedDigits; ++place, n /= 10)
        word |= (uint64_t(n % 10) + kDigitBias) << (8 * place);
    return word;
}

// The values whose fields differ in their carried digits alone: 10^k to 10^(k+1) - 1 for each
// number of digits up to eight, then each 10^8 in turn. What a field of the span holds before
// its carried digits, and what turns its carried digits into characters, byte by byte (blanks
// for its zeros before the first digit).
struct Span {
    uint64_t from = 1, to = 10; // the values of the span: from to to - 1
    char head[2] = {' ', ' '};
    size_t digits = 1; // of the carried digits, those that are not blanks
    uint64_t toChars = 0;

    // The span of a value of 1 or more.
    explicit Span(uint32_t value)
    {
        digits = kCarriedDigits;
        if (value >= kCarriedBlock) {
            const uint32_t high = value / kCarriedBlock;
            from = static_cast<uint64_t>(high) * kCarriedBlock;
            to = from + kCarriedBlock;
            std::memcpy(head, kDigitPairs + 2 * high, 2);
            if (head[0] == '0')
                head[0] = ' ';
        } else {
            for (digits = 1; from * 10 <= value; ++digits)
                from *= 10;
            to = from * 10;
        }
        for (size_t place = 0; place < kCarriedDigits; ++place)
            toChars |= uint64_t(place < digits ? kDigitToChar : kZeroToBlank) << (8 * place);
    }
};

// The byte shuffles that put the characters of carried digits in their places in a line of
// five fields and a line break of kBreak bytes. The line goes out as its first 32 bytes, made
// from fields 0 and 1 in the low half of a vector and fields 1 and 2 in the high half, and its
// last 32, from fields 2 and 3, then 3 and 4; each half of a vector holds two fields' digits,
// the first in its low 8 bytes.
template <size_t kBreak>
struct LineShuffles {
    static constexpr size_t kField = kPageEntryWidth + 1;
    static constexpr size_t kLine = kPageEntriesPerLine * kField + kBreak;
    static constexpr uint8_t kNone = 0x80; // a byte of the line's copy, left as it is

    uint8_t first[32] = {}, last[32] = {};
    bool whole = true; // every digit of a half comes from the half's two fields

    constexpr uint8_t place(size_t at, size_t low, size_t high)
    {
        const size_t field = at / kField, within = at % kField;
        if (field >= static_cast<size_t>(kPageEntriesPerLine) || within < 2 || within >= kPageEntryWidth)
            return kNone;
        const size_t digit = kPageEntryWidth - 1 - within; // counted from the lowest
        if (field != low && field != high)
            whole = false;
        return static_cast<uint8_t>((field == high ? kCarriedDigits : 0) + digit);
    }
    constexpr LineShuffles()
    {
        for (size_t at = 0; at < 32; ++at) {
            first[at] = place(at, at < 16 ? 0 : 1, at < 16 ? 1 : 2);
            last[at] = place(kLine - 32 + at, at < 16 ? 2 : 3, at < 16 ? 3 : 4);
        }
    }
};

// The characters of four fields: their digits, added in 32 bits each in the low half of each
// 64 bits, added to those of the entry before them, the bias restored to the digits that
// passed nine (carried), then toChars taken away.
KALTRO_FOR_WIDE_ENTRIES inline __m256i carriedChars(__m256i digits, __m256i added, __m256i toChars, __m256i &carried)
{
    const __m256i sum = _mm256_add_epi64(digits, added);
    // A byte keeps its sum where its high bit is set.
    carried = _mm256_blendv_epi8(_mm256_add_epi8(sum, _mm256_set1_epi8(static_cast<char>(kDigitBias))), sum, sum);
    return _mm256_sub_epi8(carried, toChars);
}

// The digits of distances below kCarryReach in 32 bits each, as distanceDigits finds them: the
// quotients in the low 16 bits of each 32, then pairs of them multiplied and added.
KALTRO_FOR_WIDE_ENTRIES inline __m256i distanceDigits(__m256i distances)
{
    const __m256i tenths = _mm256_set1_epi16(6554);
    const __m256i q1 = _mm256_mulhi_epu16(distances, tenths), q2 = _mm256_mulhi_epu16(q1, tenths);
    const __m256i q3 = _mm256_mulhi_epu16(q2, tenths);
    const __m256i low = _mm256_add_epi32(
        distances, _mm256_madd_epi16(_mm256_or_si256(q1, _mm256_slli_epi32(q2, 16)), _mm256_set1_epi32(-2560 * 65536 + 246)));
    const __m256i high = _mm256_madd_epi16(_mm256_or_si256(q2, _mm256_slli_epi32(q3, 16)), _mm256_set1_epi32(246 * 65536 + 1));
    return _mm256_add_epi32(low, _mm256_slli_epi32(high, 16));
}

// Entry i of a page formatted from its value at out, with its blank and the line break that
// follows it, if one does; where the next entry begins.
template <size_t kBreak>
char *fieldFromValue(char *out, const int32_t *entries, size_t i, const char *lineBreak)
{
    formatField(out, static_cast<uint32_t>(entries[i]));
    out[kPageEntryWidth] = ' ';
    out += kPageEntryWidth + 1;
    if (i % kPageEntriesPerLine == 0) {
        std::memcpy(out, lineBreak, kBreak);
        out += kBreak;
    }
    return out;
}

bool haveWideEntries()
{
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

// The entries of formatEntries with a line break of kBreak bytes, where the machine has AVX2.
// A whole line (slots 5k + 1 to 5k + 5) whose values lie in the span of the entry before it,
// less than kCarryReach above it, is carried; every other entry is formatted from its value.
// Nothing is written outside the entries' own bytes.
template <size_t kBreak>
KALTRO_FOR_WIDE_ENTRIES void formatWide(char *out, const int32_t *entries, size_t from, size_t to,
                                        const char *lineBreak)
{
    using Shuffles = LineShuffles<kBreak>;
    static constexpr Shuffles kShuffles;
    static_assert(kShuffles.whole && Shuffles::kLine >= 32, "every digit of a line from its vectors");
    constexpr size_t kField = Shuffles::kField, kLine = Shuffles::kLine;
    const __m256i firstPlaces = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kShuffles.first));
    const __m256i lastPlaces = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kShuffles.last));
    const __m256i beyondReach = _mm256_set1_epi32(-static_cast<int32_t>(kCarryReach));

    // A copy of the line: the heads of the span, the blanks after the fields, the line break,
    // and zeros where the digits go; the 32 bytes of its start and of its end.
    std::string line(kLine, '\0');
    const auto putHeads = [&](const char *head) {
        for (size_t f = 0; f < kLine - kBreak; f += kField)
            std::memcpy(&line[f], head, 2);
    };
    for (size_t f = 0; f < kLine - kBreak; f += kField)
        line[f + kPageEntryWidth] = ' ';
    std::memcpy(&line[kLine - kBreak], lineBreak, kBreak);
    Span span(1);
    putHeads(span.head);
    __m256i firstCopy = _mm256_setzero_si256(), lastCopy = firstCopy, toChars = firstCopy, digits = firstCopy;
    uint64_t carriedBelow = 0; // a line from an entry below this value stays in the span
    bool carrying = false;     // span and digits are those of the entry before

    const auto fromValue = [&](size_t i) { out = fieldFromValue<kBreak>(out, entries, i, lineBreak); };
    size_t i = from;
    while (i < to && i % kPageEntriesPerLine != 1)
        fromValue(i++);
    while (to - i >= static_cast<size_t>(kPageEntriesPerLine)) {
        // The entry before the lines, or the first line's first when the line comes first.
        const uint32_t before = static_cast<uint32_t>(entries[i > from ? i - 1 : i]);
        if (!carrying && before > 0) {
            const Span next(before);
            if (std::memcmp(next.head, span.head, 2) != 0)
                putHeads(next.head);
            span = next;
            firstCopy = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(line.data()));
            lastCopy = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(line.data() + kLine - 32));
            toChars = _mm256_set1_epi64x(static_cast<long long>(span.toChars));
            digits = _mm256_set1_epi64x(static_cast<long long>(carriedDigits(before % kCarriedBlock)));
            carriedBelow = span.to > kCarryReach ? span.to - kCarryReach : 0;
            carrying = true;
        }
        const size_t lines = std::min(kLinesCarried, (to - i) / kPageEntriesPerLine);
        const __m256i beforeEach = _mm256_set1_epi32(static_cast<int32_t>(before));
        // Entries 0 to 3 of each line in the low half, 1 to 4 in the high half.
        __m256i distances[kLinesCarried], far = _mm256_setzero_si256();
        for (size_t k = 0; k < lines; ++k) {
            const int32_t *const first = entries + i + kPageEntriesPerLine * k;
            distances[k] = _mm256_sub_epi32(
                _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(first + 1), reinterpret_cast<const __m128i *>(first)),
                beforeEach);
            far = _mm256_or_si256(far, distances[k]);
        }
        if (!carrying || before >= carriedBelow || !_mm256_testz_si256(far, beyondReach)) {
            for (const size_t end = i + kPageEntriesPerLine; i < end; ++i)
                fromValue(i);
            carrying = false;
            continue;
        }
        __m256i carried = digits;
        for (size_t k = 0; k < lines; ++k) {
            // Fields 0 and 1, then 1 and 2, for the line's first 32 bytes; 2 and 3, then 3 and
            // 4, for its last.
            const __m256i added = distanceDigits(distances[k]), zero = _mm256_setzero_si256();
            const __m256i firstChars = carriedChars(digits, _mm256_unpacklo_epi32(added, zero), toChars, carried);
            const __m256i lastChars = carriedChars(digits, _mm256_unpackhi_epi32(added, zero), toChars, carried);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out),
                                _mm256_or_si256(_mm256_shuffle_epi8(firstChars, firstPlaces), firstCopy));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + kLine - 32),
                                _mm256_or_si256(_mm256_shuffle_epi8(lastChars, lastPlaces), lastCopy));
            out += kLine;
        }
        digits = _mm256_permute4x64_epi64(carried, 0xff); // the last field's, for the next lines
        i += kPageEntriesPerLine * lines;
    }
    while (i < to)
        fromValue(i++);
}

// Where the machine has AVX-512 with its byte permutes (VBMI), kGroupLines whole lines are
// formatted at once from the entry before them: the digits of their distances from it found in
// vectors of 16-bit words, spread into the 64-bit lanes of vectors of eight fields, added to
// the carried digits of the entry before and turned into characters by a table; then each 64
// bytes of the lines is one permute of two of those vectors, which takes every byte but the
// digits from a copy of the lines, and one store. Thirty gaps between primes below 2^31 stay
// far below kCarryReach (they are about 21 on average); a group that does not has its first
// line formatted from the values, and the lines after it are tried again.
constexpr size_t kGroupLines = 6;
constexpr size_t kGroupFields = kGroupLines * kPageEntriesPerLine;
constexpr uint64_t kGroupEntries = (uint64_t(1) << kGroupFields) - 1; // a bit for each
constexpr size_t kVector = 64;
constexpr size_t kLanes = 8;  // fields in a vector of carried digits
constexpr size_t kWords = 32; // distances in a vector of 16-bit words
constexpr size_t kGroupWordVectors = (kGroupFields + kWords - 1) / kWords;
constexpr size_t kGroupVectors = (kGroupFields + kLanes - 1) / kLanes;

// The word of field f of the lines once its vectors of 32-bit distances, sixteen fields each,
// are packed two by two into words: four from each 128 bits of the first, then four of the
// second.
constexpr size_t packedWord(size_t f)
{
    return f % kWords / 16 * 4 + f % 16 / 4 * 8 + f % 4;
}

// The byte permutes that put the characters of the carried digits of a group of lines with line
// breaks of kBreak bytes in their places, the lines written 64 bytes at a time.
template <size_t kBreak>
struct GroupPlaces {
    static constexpr size_t kField = kPageEntryWidth + 1;
    static constexpr size_t kLine = kPageEntriesPerLine * kField + kBreak;
    static constexpr size_t kBytes = kGroupLines * kLine;
    static constexpr size_t kChunks = (kBytes + kVector - 1) / kVector;

    // For each 64 bytes of the lines: the first of the two vectors of characters its digits
    // come from (pair), where each digit is in them (index), and, for each number d of digits
    // that are not blanks, the bytes of the places below d (below).
    size_t pair[kChunks] = {};
    uint8_t index[kChunks][kVector] = {};
    uint64_t below[kCarriedDigits + 1][kChunks] = {};
    // For each vector of fields, where the low and the high two digits of each field's distance
    // are in the words of the digits (the high ones in the second vector of words).
    uint16_t spread[kGroupVectors][kWords] = {};
    bool whole = true; // every digit of 64 bytes from their pair

    // The field of byte at of the lines, and the place of the carried digit there, counted from
    // the lowest: kCarriedDigits for a byte that holds none.
    static constexpr size_t fieldAt(size_t at)
    {
        return at / kLine * kPageEntriesPerLine + at % kLine / kField;
    }
    static constexpr size_t placeAt(size_t at)
    {
        const size_t within = at % kLine % kField;
        if (at % kLine >= kLine - kBreak || within < 2 || within >= kPageEntryWidth)
            return kCarriedDigits;
        return kPageEntryWidth - 1 - within;
    }
    constexpr GroupPlaces()
    {
        for (size_t c = 0; c < kChunks; ++c) {
            const size_t start = kVector * c, end = std::min(start + kVector, kBytes);
            size_t low = kGroupFields, high = 0;
            for (size_t at = start; at < end; ++at)
                if (placeAt(at) < kCarriedDigits) {
                    low = std::min(low, fieldAt(at));
                    high = std::max(high, fieldAt(at));
                }
            pair[c] = std::min(low / kLanes, kGroupVectors - 2);
            whole = whole && high / kLanes <= pair[c] + 1;
            for (size_t at = start; at < end; ++at) {
                const size_t field = fieldAt(at), place = placeAt(at);
                if (place == kCarriedDigits)
                    continue;
                index[c][at - start] =
                    static_cast<uint8_t>((field / kLanes - pair[c]) * kVector + field % kLanes * 8 + place);
                for (size_t d = place + 1; d <= kCarriedDigits; ++d)
                    below[d][c] |= uint64_t(1) << (at - start);
            }
        }
        for (size_t f = 0; f < kGroupFields; ++f) {
            spread[f / kLanes][4 * (f % kLanes)] = static_cast<uint16_t>(packedWord(f));
            spread[f / kLanes][4 * (f % kLanes) + 1] = static_cast<uint16_t>(kWords + packedWord(f));
        }
    }
};

// The characters of carried digits by the low 7 bits of their bytes after an add: a digit that
// passed nine has lost its bias, one that did not still holds it.
struct DigitChars {
    char chars[2 * kVector] = {};
    constexpr DigitChars()
    {
        for (size_t d = 0; d < 10; ++d)
            chars[d] = chars[(kDigitBias & 0x7f) + d] = static_cast<char>('0' + d);
    }
};
constexpr DigitChars kDigitChars;

bool haveWidestEntries()
{
    static const bool widest = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    return widest;
}

// The lines of formatWidest: what stays from one group of lines to the next. (Its vectors stay
// in registers where its functions are inlined into formatWidest, and the constants of carry are
// made in carry for the same reason.)
template <size_t kBreak>
struct WidestLines {
    using Places = GroupPlaces<kBreak>;
    static constexpr Places kPlaces{};
    static_assert(kPlaces.whole, "every digit of 64 bytes from their two vectors");
    static constexpr size_t kLine = Places::kLine, kChunks = Places::kChunks;

    // For each 64 bytes of the lines: the permute's indexes of its digits and the copy's bytes
    // elsewhere, and its digits, for the span from pickedFrom.
    __m512i pick[kChunks];
    __mmask64 picked[kChunks];
    uint64_t pickedFrom;
    __m512i digits; // the carried digits of the entry before the lines, in every lane

    // Lines carried from value, the entry before them, of the span; copy is a copy of the lines,
    // the line breaks in place and blanks in the fields but their heads, which this puts in.
    KALTRO_FOR_WIDEST_ENTRIES __attribute__((always_inline)) inline void carryFrom(uint32_t value, const Span &span,
                                                                                   std::string &copy)
    {
        if (span.from != pickedFrom) {
            for (size_t f = 0; f < kGroupFields; ++f)
                std::memcpy(&copy[f / kPageEntriesPerLine * kLine + f % kPageEntriesPerLine * Places::kField],
                            span.head, 2);
            for (size_t c = 0; c < kChunks; ++c) {
                picked[c] = kPlaces.below[span.digits][c];
                pick[c] = _mm512_mask_blend_epi8(picked[c], _mm512_loadu_si512(&copy[kVector * c]),
                                                 _mm512_loadu_si512(kPlaces.index[c]));
            }
            pickedFrom = span.from;
        }
        digits = _mm512_set1_epi64(static_cast<long long>(carriedDigits(value % kCarriedBlock)));
    }

    // The lines of entries first to first + 5 lines - 1, if all lie less than kCarryReach above
    // before (the entry before them, whose digits are carried): written at out, with the whole
    // 64 bytes of their last store where kWhole (into the place of the lines after). Otherwise
    // false, and nothing written.
    template <bool kWhole>
    KALTRO_FOR_WIDEST_ENTRIES __attribute__((always_inline)) inline bool carry(char *out, const int32_t *first,
                                                                               uint32_t before, size_t lines)
    {
        // The entries 2 KiB on asked for, for those of a page that come from memory rather than
        // from the cache: the address is only a hint, and one past the entries no fault.
        __builtin_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(first) + 2048));
        const __m512i beforeEach = _mm512_set1_epi32(static_cast<int32_t>(before));
        const __m512i beyondReach = _mm512_set1_epi32(-static_cast<int32_t>(kCarryReach));
        const uint64_t loaded = kWhole ? kGroupEntries : (uint64_t(1) << (kPageEntriesPerLine * lines)) - 1;
        __m512i distances[2 * kGroupWordVectors];
        __mmask16 far = 0;
        for (size_t k = 0; k < 2 * kGroupWordVectors; ++k) {
            // (From first alone where no entry is loaded, as there may be none beyond it.)
            const __mmask16 these = static_cast<__mmask16>(loaded >> 16 * k);
            const int32_t *const at = these != 0 ? first + 16 * k : first;
            distances[k] = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(these, at), beforeEach);
            far |= _mm512_mask_test_epi32_mask(these, distances[k], beyondReach);
        }
        if (far != 0)
            return false;
        const __m512i tenths = _mm512_set1_epi16(6554);
        // The multipliers hidden from the compiler, which would make each multiply a run of
        // shifts and subtractions three times as long.
        __m512i tens = _mm512_set1_epi16(246), hundreds = _mm512_set1_epi16(2560);
        __asm__("" : "+v"(tens), "+v"(hundreds));
        __m512i chars[kGroupVectors];
        for (size_t m = 0; m < kGroupWordVectors; ++m) {
            // The digits of the distances as distanceDigits finds them, in 16 bits each: the low
            // two in low, the high two in high, a digit to a byte.
            const __m512i words = _mm512_packus_epi32(distances[2 * m], distances[2 * m + 1]);
            const __m512i q1 = _mm512_mulhi_epu16(words, tenths), q2 = _mm512_mulhi_epu16(q1, tenths);
            const __m512i q3 = _mm512_mulhi_epu16(q2, tenths);
            const __m512i low = _mm512_sub_epi16(_mm512_add_epi16(words, _mm512_mullo_epi16(q1, tens)),
                                                 _mm512_mullo_epi16(q2, hundreds));
            const __m512i high = _mm512_add_epi16(q2, _mm512_mullo_epi16(q3, tens));
            for (size_t v = 4 * m; v < std::min(4 * m + 4, kGroupVectors); ++v) {
                const __m512i added = _mm512_maskz_permutex2var_epi16(
                    0x33333333, low, _mm512_loadu_si512(kPlaces.spread[v]), high);
                chars[v] = _mm512_permutex2var_epi8(_mm512_loadu_si512(kDigitChars.chars),
                                                    _mm512_add_epi64(digits, added),
                                                    _mm512_loadu_si512(kDigitChars.chars + kVector));
            }
        }
        const size_t bytes = lines * kLine;
        for (size_t c = 0; c < kChunks; ++c) {
            const size_t pair = kPlaces.pair[c];
            const __m512i part = _mm512_mask2_permutex2var_epi8(chars[pair], pick[c], picked[c], chars[pair + 1]);
            if (kWhole || kVector * (c + 1) <= bytes)
                _mm512_storeu_si512(out + kVector * c, part);
            else if (kVector * c < bytes)
                _mm512_mask_storeu_epi8(out + kVector * c, ~uint64_t(0) >> (kVector * (c + 1) - bytes), part);
        }
        // The last field's digits, for the next lines (the permute with a mask of every lane, as
        // g++ 12 warns of the undefined source of the one without).
        const __m512i last = _mm512_maskz_permutexvar_epi64(0xff, _mm512_set1_epi64((kGroupFields - 1) % kLanes),
                                                            chars[kGroupVectors - 1]);
        digits = _mm512_add_epi8(last, _mm512_set1_epi8(static_cast<char>(kDigitToChar)));
        return true;
    }
};

// The entries of formatEntries with a line break of kBreak bytes, where the machine has
// AVX-512 with VBMI. Up to kGroupLines whole lines (from a slot 5k + 1) whose values lie in the
// span of the entry before them, less than kCarryReach above it, are carried; every other
// entry is formatted from its value. Nothing is written outside the entries' own bytes.
template <size_t kBreak>
KALTRO_FOR_WIDEST_ENTRIES void formatWidest(char *out, const int32_t *entries, size_t from, size_t to,
                                            const char *lineBreak)
{
    using Lines = WidestLines<kBreak>;
    constexpr size_t kLine = Lines::kLine, kBytes = Lines::Places::kBytes;
    // Whole stores reach this many entries into the lines after a group.
    constexpr size_t kWholeAfter = (Lines::kChunks * kVector - kBytes + kLine - 1) / kLine * kPageEntriesPerLine;
    std::string copy(Lines::kChunks * kVector, ' ');
    for (size_t l = 1; l <= kGroupLines; ++l)
        std::memcpy(&copy[l * kLine - kBreak], lineBreak, kBreak);
    Lines lines{};
    uint64_t carriedBelow = 0; // as in formatWide
    bool carrying = false;

    size_t i = from;
    while (i < to && i % kPageEntriesPerLine != 1)
        out = fieldFromValue<kBreak>(out, entries, i++, lineBreak);
    while (to - i >= static_cast<size_t>(kPageEntriesPerLine)) {
        uint32_t before = static_cast<uint32_t>(entries[i > from ? i - 1 : i]);
        if (!carrying && before > 0) {
            const Span span(before);
            lines.carryFrom(before, span, copy);
            carriedBelow = span.to > kCarryReach ? span.to - kCarryReach : 0;
            carrying = true;
        }
        if (carrying) {
            // Whole groups as long as they are carried, then the lines left as one group.
            while (before < carriedBelow && to - i >= kGroupFields + kWholeAfter &&
                   lines.template carry<true>(out, entries + i, before, kGroupLines)) {
                out += kBytes;
                i += kGroupFields;
                before = static_cast<uint32_t>(entries[i - 1]);
            }
            const size_t count = std::min(kGroupLines, (to - i) / kPageEntriesPerLine);
            if (count == 0)
                break;
            if (before < carriedBelow && lines.template carry<false>(out, entries + i, before, count)) {
                out += count * kLine;
                i += count * kPageEntriesPerLine;
                continue;
            }
        }
        for (const size_t end = i + kPageEntriesPerLine; i < end; ++i)
            out = fieldFromValue<kBreak>(out, entries, i, lineBreak);
        carrying = false;
    }
    while (i < to)
        out = fieldFromValue<kBreak>(out, entries, i++, lineBreak);
}

#endif

} // namespace

bool hasEntryWay(EntryWay way)
{
    switch (way) {
#ifdef KALTRO_WIDE_ENTRIES
    case EntryWay::Avx2:
        return haveWideEntries();
    case EntryWay::Avx512:
        return haveWidestEntries();
#else
    case EntryWay::Avx2:
    case EntryWay::Avx512:
        return false;
#endif
    case EntryWay::Best:
    case EntryWay::Portable:
        break;
    }
    return true;
}

void formatEntries(char *out, const int32_t *entries, size_t from, size_t to, std::string_view lineBreak,
                   EntryWay way)
{
#ifdef KALTRO_WIDE_ENTRIES
    using Lines = void (*)(char *, const int32_t *, size_t, size_t, const char *);
    static constexpr Lines kWide[] = {formatWide<1>, formatWide<2>, formatWide<3>};
    static constexpr Lines kWidest[] = {formatWidest<1>, formatWidest<2>, formatWidest<3>};
    if (way == EntryWay::Best)
        way = haveWidestEntries() ? EntryWay::Avx512 : EntryWay::Avx2;
    const size_t breaks = lineBreak.size() - 1; // 0 to 2 for the breaks of one to three bytes
    if (breaks < std::size(kWide) && hasEntryWay(way) && way != EntryWay::Portable)
        return (way == EntryWay::Avx512 ? kWidest : kWide)[breaks](out, entries, from, to, lineBreak.data());
#endif
    (void)way;
    formatCarried(out, entries, from, to, lineBreak);
}
