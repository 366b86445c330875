// The divisor table and trial division by it: the primes taken from the source of divisors
// as the candidates grow, the wheel for the first divisors, and the fast test of the odd ones.
#include "divisor_table.h"

namespace {

// Where the divisors come from; the engine tests nothing without one.
DivisorSource *source = nullptr;

// Called before a lookahead found wrong is dropped.
void (*stopLookaheadReaders)() = nullptr;

constexpr int32_t kMaxDivisor = 46340; // floor(sqrt(2147483647))
// Room for every entry the fast test allows, 2 and the odd numbers up to kMaxDivisor, so the
// table never moves while workers read it.
constexpr size_t kTableRoom = kMaxDivisor / 2 + 1;
DivisorTable table;

uint32_t inverseModulo32(uint32_t d)
{
    uint32_t x = d; // right to 3 bits for odd d; each step doubles the bits
    for (int i = 0; i < 4; ++i)
        x *= 2u - d * x;
    return x;
}

void appendDivisor(uint32_t d)
{
    DivisorTable &t = table;
    t.prime.push_back(d);
    t.inverse.push_back(d % 2 ? inverseModulo32(d) : 0);
    t.limit.push_back(0xFFFFFFFFu / d);
}

// How many divisors have a square of at most c: those are the ones trial division tries.
// Candidates mostly grow slowly, so the bound of the last call is kept with the squares
// around it.
size_t divisorBound(uint32_t c)
{
    DivisorTable &t = table;
    if (c >= t.lowSquare && c < t.highSquare)
        return t.bound;
    size_t k = t.bound;
    while (k > 0 && square(t.prime[k - 1]) > c)
        --k;
    for (;;) {
        if (k == t.prime.size() && !growDivisors())
            break;
        if (square(t.prime[k]) > c)
            break;
        ++k;
    }
    t.bound = k;
    t.lowSquare = k > 0 ? square(t.prime[k - 1]) : 0;
    // Past the end of a complete table no candidate in range needs another divisor.
    t.highSquare = k < t.prime.size() ? square(t.prime[k]) : (t.complete ? UINT64_MAX : 0);
    return k;
}

// The first divisors 2, 3, 5, 7, 11 and 13 at once: whether c is prime to all of them, by
// its residue modulo their product.
constexpr uint32_t kWheel = 2 * 3 * 5 * 7 * 11 * 13;
constexpr uint32_t kWheelStart = 13 * 13; // from here on all six are among the divisors tried
std::vector<uint8_t> wheelCoprime;
std::vector<uint8_t> wheelGap; // from a residue to the next residue prime to the wheel

// The wheel stands in for the first divisors only when the table begins with exactly them.
bool wheelApplies()
{
    const DivisorTable &t = table;
    if (t.prime.size() < kWheelSize)
        return false;
    for (size_t i = 0; i < kWheelSize; ++i)
        if (t.prime[i] != kWheelPrimes[i])
            return false;
    if (wheelCoprime.empty()) {
        wheelCoprime.assign(kWheel, 1);
        for (uint32_t p : kWheelPrimes)
            for (uint32_t m = 0; m < kWheel; m += p)
                wheelCoprime[m] = 0;
        wheelGap.assign(kWheel, 0);
        uint32_t next = kWheel + 1; // 1 is prime to the wheel, so the residues wrap to it
        for (uint32_t r = kWheel; r-- > 0;) {
            wheelGap[r] = static_cast<uint8_t>(next - r);
            if (wheelCoprime[r])
                next = r;
        }
    }
    return true;
}

// The next integer after c that isPrime does not reject by the wheel alone: every integer
// skipped is a multiple of one of the first divisors, which isPrime would have found.
int64_t nextCandidate(int64_t c)
{
    if (table.wheelReady && c >= kWheelStart)
        return c + wheelGap[static_cast<size_t>(c % kWheel)];
    return c + 1;
}

// Whether one of the n odd divisors from i on divides c. A fixed n and no early exit let the
// compiler test eight divisors at a time.
template <size_t n>
inline bool blockDivides(uint32_t c, const uint32_t *inverse, const uint32_t *limit)
{
    uint32_t hit = 0;
    for (size_t j = 0; j < n; ++j)
        hit |= c * inverse[j] <= limit[j];
    return hit != 0;
}

// Whether one of the odd divisors from..to divides c. A build with ThreadSanitizer has one
// version only: the resolver that picks a clone runs before the sanitizer is set up.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KALTRO_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__) && !defined(KALTRO_THREAD_SANITIZER)
__attribute__((target_clones("avx2", "default")))
#endif
bool anyDivides(uint32_t c, const uint32_t *inverse, const uint32_t *limit, size_t from, size_t to)
{
    size_t i = from;
    for (; i + 64 <= to; i += 64)
        if (blockDivides<64>(c, inverse + i, limit + i))
            return true;
    for (; i + 8 <= to; i += 8)
        if (blockDivides<8>(c, inverse + i, limit + i))
            return true;
    for (; i < to; ++i)
        if (c * inverse[i] <= limit[i])
            return true;
    return false;
}

// Whether one of the odd divisors from..to divides c. Most composites have a small factor:
// the first divisors one at a time, then the rest in blocks.
bool oddDivisorDivides(uint32_t c, const uint32_t *inverse, const uint32_t *limit, size_t from, size_t to)
{
    constexpr size_t kSingles = 16;
    size_t i = from;
    for (; i < to && i < kSingles; ++i)
        if (c * inverse[i] <= limit[i])
            return true;
    return anyDivides(c, inverse, limit, i, to);
}

} // namespace

const DivisorTable &divisors = table;

bool setDivisorSource(DivisorSource &divisorSource)
{
    const bool another = source != &divisorSource;
    source = &divisorSource;
    return another;
}

void onWrongLookahead(void (*stopReaders)())
{
    stopLookaheadReaders = stopReaders;
}

void dropLookahead()
{
    DivisorTable &t = table;
    t.prime.resize(t.taken);
    t.inverse.resize(t.taken);
    t.limit.resize(t.taken);
    t.aheadComplete = t.complete;
}

bool growDivisors()
{
    DivisorTable &t = table;
    if (t.complete)
        return false;
    const int32_t p = source->divisor(static_cast<int32_t>(t.taken));
    if (t.taken < t.prime.size()) {
        if (static_cast<int32_t>(t.prime[t.taken]) == p) {
            ++t.taken; // as the lookahead read it
            return true;
        }
        // The page file read now holds another prime than the page in memory held: no
        // answer that used the lookahead may stand.
        if (stopLookaheadReaders != nullptr)
            stopLookaheadReaders();
        dropLookahead();
    }
    if (p > kMaxDivisor) {
        // Its square is beyond the range, so no candidate needs it or a larger divisor.
        t.complete = t.aheadComplete = true;
        return false;
    }
    const uint32_t d = static_cast<uint32_t>(p);
    if (t.prime.empty() ? d != 2 : d % 2 == 0)
        t.oddAfterFirst = false;
    if (!t.prime.empty() && d <= t.prime.back())
        t.increasing = false;
    appendDivisor(d);
    ++t.taken;
    return true;
}

void reserveDivisors()
{
    DivisorTable &t = table;
    if (t.prime.capacity() < kTableRoom) {
        t.prime.reserve(kTableRoom);
        t.inverse.reserve(kTableRoom);
        t.limit.reserve(kTableRoom);
    }
}

uint64_t tableReach()
{
    const DivisorTable &t = table;
    if (t.aheadComplete)
        return static_cast<uint64_t>(kLastCandidate) + 1;
    // The next entry is odd and above the last one, so at least two above it.
    return square(t.prime.back() + 2);
}

void lookAhead(uint64_t wanted)
{
    DivisorTable &t = table;
    while (!t.aheadComplete && tableReach() < wanted && t.prime.size() < kTableRoom) {
        int32_t p = 0;
        if (!source->divisorInMemory(static_cast<int32_t>(t.prime.size()), p))
            return;
        if (p > kMaxDivisor) {
            t.aheadComplete = true;
            return;
        }
        if (p % 2 == 0 || static_cast<uint32_t>(p) <= t.prime.back())
            return; // growDivisors takes it in its turn, and the fill goes on without workers
        appendDivisor(static_cast<uint32_t>(p));
    }
}

int isPrime(int32_t candidate)
{
    // Trial division by the stored primes whose square is at most the candidate, so a prime
    // equal to its square root is still tried and 2 and 3 pass before any division.
    DivisorTable &t = table;
    const uint32_t c = static_cast<uint32_t>(candidate);
    size_t i = 1;
    if (c >= kWheelStart && t.wheelReady) {
        if (!wheelCoprime[c % kWheel])
            return 0;
        i = kWheelSize;
    }
    const size_t k = divisorBound(c);
    if (!t.oddAfterFirst) {
        for (size_t j = 0; j < k; ++j)
            if (c % t.prime[j] == 0)
                return 0;
        return 1;
    }
    if (k == 0)
        return 1;
    if (i == 1) {
        if (c % 2 == 0)
            return 0;
        t.wheelReady = wheelApplies();
    }
    return oddDivisorDivides(c, t.inverse.data(), t.limit.data(), i, k) ? 0 : 1;
}

int64_t nextPrimeByDivision(int64_t from)
{
    int64_t c = from;
    for (; c <= kLastCandidate; c = nextCandidate(c))
        if (isPrime(static_cast<int32_t>(c)))
            return c;
    return c;
}

void resetDivisors()
{
    table = DivisorTable();
}
