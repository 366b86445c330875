// The engine: the divisor table, trial division with the wheel for the first candidates, and
// the blocks of candidates sieved by the table, on the helper threads or on the page fill's
// own, while the page fill takes the answers in order.
#include "engine.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "block_sieve.h"
#include "threads.h"

namespace {

// Where the divisors come from; the engine tests nothing without one.
DivisorSource *source = nullptr;

// The divisor table: the stored primes up to the square root of the largest candidate in
// range, in index order, filled through the source's divisor() as the candidates grow. Stored primes never
// change, so the table stays valid for the whole run. Beside each odd divisor d it keeps the
// inverse of d modulo 2^32 and (2^32 - 1) / d: c is a multiple of d exactly when
// c * inverse <= that limit, a multiply and a compare instead of a division.
//
// While workers run, the entries from `taken` on are a lookahead: stored primes read from the
// pages in memory without a file read or a message, so that workers may test candidates that
// need them. growDivisors takes each of them in turn, at the candidate where the fill on one
// thread would take it, and before any answer that needs it is used.
constexpr int32_t kMaxDivisor = 46340; // floor(sqrt(2147483647))
// Room for every entry the fast test allows, 2 and the odd numbers up to kMaxDivisor, so the
// table never moves while workers read it.
constexpr size_t kTableRoom = kMaxDivisor / 2 + 1;
struct DivisorTable {
    std::vector<uint32_t> prime;
    std::vector<uint32_t> inverse;
    std::vector<uint32_t> limit;
    size_t taken = 0; // entries taken through divisor(); the rest are the lookahead
    bool complete = false; // every stored prime up to kMaxDivisor is in
    bool aheadComplete = false; // the lookahead reaches past kMaxDivisor
    bool oddAfterFirst = true; // 2 first, then odd primes only: the fast test applies
    bool increasing = true; // each entry above the one before
    bool wheelReady = false; // the table begins with the primes of the wheel
    size_t bound = 0; // divisors whose square is at most the last candidate
    uint64_t lowSquare = 1; // the last candidate lay in [lowSquare, highSquare)
    uint64_t highSquare = 0;
};
DivisorTable divisors;

uint32_t inverseModulo32(uint32_t d)
{
    uint32_t x = d; // right to 3 bits for odd d; each step doubles the bits
    for (int i = 0; i < 4; ++i)
        x *= 2u - d * x;
    return x;
}

uint64_t square(uint32_t d)
{
    return static_cast<uint64_t>(d) * d;
}

void appendDivisor(uint32_t d)
{
    DivisorTable &t = divisors;
    t.prime.push_back(d);
    t.inverse.push_back(d % 2 ? inverseModulo32(d) : 0);
    t.limit.push_back(0xFFFFFFFFu / d);
}

// Forgets the lookahead; no worker may be testing.
void dropLookahead()
{
    DivisorTable &t = divisors;
    t.prime.resize(t.taken);
    t.inverse.resize(t.taken);
    t.limit.resize(t.taken);
    t.aheadComplete = t.complete;
}

void discardAnswers();

// Takes the next stored prime into the table; false when no further divisor is needed. This
// is the one place where a stored prime becomes a divisor.
bool growDivisors()
{
    DivisorTable &t = divisors;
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
        discardAnswers();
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

// How many divisors have a square of at most c: those are the ones trial division tries.
// Candidates mostly grow slowly, so the bound of the last call is kept with the squares
// around it.
size_t divisorBound(uint32_t c)
{
    DivisorTable &t = divisors;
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
constexpr uint32_t kWheelPrimes[] = {2, 3, 5, 7, 11, 13};
constexpr size_t kWheelSize = sizeof kWheelPrimes / sizeof kWheelPrimes[0];
constexpr uint32_t kWheel = 2 * 3 * 5 * 7 * 11 * 13;
constexpr uint32_t kWheelStart = 13 * 13; // from here on all six are among the divisors tried
std::vector<uint8_t> wheelCoprime;
std::vector<uint8_t> wheelGap; // from a residue to the next residue prime to the wheel

// The wheel stands in for the first divisors only when the table begins with exactly them.
bool wheelApplies()
{
    const DivisorTable &t = divisors;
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
    if (divisors.wheelReady && c >= kWheelStart)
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

// ---------------------------------------------------------------------------------------------
// Blocks of candidates and the workers that test them.

// Integers from lo to hi - 1, all at least kWheelStart, sieved by the first `count` entries
// of the table, which hold every divisor the block needs.
struct alignas(64) Block {
    int64_t lo = 0, hi = 0;
    const uint32_t *prime = nullptr;
    size_t count = 0;
    std::vector<int32_t> primes; // the answer: the primes of the block in order
    bool outOfMemory = false; // the answer could not be held: the fill ends as out of memory
    enum class State { Waiting, Testing, Done } state = State::Waiting;
};

// Blocks in flight, per thread that sieves them, and at most: enough to keep every thread busy
// while the page fill saves a page and reads page 0 again, few enough that memory stays small.
constexpr size_t kBlocksPerThread = 4;
constexpr size_t kMostBlocks = 64;

// Integers per block: long enough that a block costs far more than handing it over, and that
// a divisor's first multiple is found for many of its crossings. The blocks after a new start
// begin shorter and grow with the distance from it, so that a run that stores a few primes
// sieves little more than it needs.
constexpr int64_t kBlockLength = 1 << 20;
constexpr int64_t kFirstBlockLength = 1 << 15;

// How far the blocks in flight reach ahead of the page fill at most: enough to keep the fill
// supplied through a save, little enough that the answers held stay a few MiB however far the
// run goes.
constexpr int64_t kMostAhead = 8 * kBlockLength;

// Below this trial division costs less than a block.
constexpr int64_t kWorkersFrom = 1 << 16;

// The blocks go to the threads of the threads module, the workers, as their background work;
// the page fill takes the answers in order.
struct Pipeline {
    std::mutex lock;
    std::condition_variable answer; // the page fill waits here for the first block
    std::deque<std::unique_ptr<Block>> blocks; // in increasing order
    std::vector<std::unique_ptr<Block>> spare; // kept for their memory
    size_t testing = 0;
    size_t waitingFrom = 0; // the first block of the queue that waits to be tested
    bool draining = false;
    bool handedOver = false; // the blocks are the workers' background work
    int64_t position = -1; // the next integer whose answer the fill takes; -1: no answers
    int64_t frontier = 0; // the end of the last block handed out
    int64_t origin = 0; // where the answers in flight began
    size_t cursor = 0; // the next prime of the first block
    bool firstDone = false; // the first block is tested: its answer is read without the lock
    int64_t takeAt = 0; // the candidate from which the next divisor is taken
};
Pipeline pipeline;

// Every prime of block b: the candidates that isPrime would accept, by the block sieve of the
// thread that runs it.
void testBlock(Block &b)
{
    thread_local BlockSieve sieve;
    b.primes.clear();
    sieve.sieve(b.prime, b.count, b.lo, b.hi, b.primes);
}

// Blocks are taken in order, so the waiting ones are the last of the queue.
Block *firstWaiting()
{
    Pipeline &q = pipeline;
    return q.waitingFrom < q.blocks.size() ? q.blocks[q.waitingFrom].get() : nullptr;
}

// Tests block b on this thread; g holds the pipeline's lock before and after.
void runBlock(Block &b, std::unique_lock<std::mutex> &g)
{
    Pipeline &q = pipeline;
    b.state = Block::State::Testing;
    ++q.testing;
    ++q.waitingFrom;
    g.unlock();
    // An exception must not leave a worker's thread; the page fill raises it in its turn.
    try {
        testBlock(b);
        b.outOfMemory = false;
    } catch (const std::bad_alloc &) {
        b.outOfMemory = true;
    }
    g.lock();
    b.state = Block::State::Done;
    --q.testing;
    if (q.draining || q.blocks.front().get() == &b)
        q.answer.notify_one();
}

// A worker's piece of work: the first block that waits.
class BlockWork : public BackgroundWork {
public:
    bool runOne() override
    {
        Pipeline &q = pipeline;
        std::unique_lock<std::mutex> g(q.lock);
        Block *const b = firstWaiting();
        if (b == nullptr)
            return false;
        runBlock(*b, g);
        return true;
    }
};
BlockWork blockWork;

// Starts the workers still missing and hands them the blocks.
void startWorkers()
{
    Pipeline &q = pipeline;
    if (threadCount() > 1 && startThreads() > 0 && !q.handedOver) {
        setBackgroundWork(&blockWork);
        q.handedOver = true;
    }
}

// Waits until no block is being tested and drops every answer.
void discardAnswers()
{
    Pipeline &q = pipeline;
    std::unique_lock<std::mutex> g(q.lock);
    q.draining = true;
    q.answer.wait(g, [&] { return q.testing == 0; });
    q.draining = false;
    for (std::unique_ptr<Block> &b : q.blocks)
        q.spare.push_back(std::move(b));
    q.blocks.clear();
    q.waitingFrom = 0;
    q.position = -1;
    q.cursor = 0;
    q.firstDone = false;
}

// The first candidate that needs a divisor beyond the table and its lookahead.
uint64_t tableReach()
{
    const DivisorTable &t = divisors;
    if (t.aheadComplete)
        return static_cast<uint64_t>(kLastCandidate) + 1;
    // The next entry is odd and above the last one, so at least two above it.
    return square(t.prime.back() + 2);
}

// Extends the lookahead with the stored primes in memory until the table reaches `wanted`,
// as long as they keep the table in its fast form.
void lookAhead(uint64_t wanted)
{
    DivisorTable &t = divisors;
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

// Hands out blocks after the last one, as far as the table reaches.
void refill()
{
    Pipeline &q = pipeline;
    const DivisorTable &t = divisors;
    const size_t most = std::min(kBlocksPerThread * static_cast<size_t>(threadCount()), kMostBlocks);
    const int64_t end = static_cast<int64_t>(kLastCandidate) + 1;
    size_t added = 0;
    std::unique_lock<std::mutex> g(q.lock);
    // The blocks reach ahead of the fill at most as far as it has come since the answers began,
    // so that a fill that stops early, at its quota, has had little sieved in vain.
    const int64_t reach = q.position + std::min(std::max(2 * kFirstBlockLength, q.position - q.origin), kMostAhead);
    while (q.blocks.size() < most && q.frontier < end && q.frontier < reach) {
        const int64_t length = std::min(std::max(q.frontier - q.origin, kFirstBlockLength), kBlockLength);
        int64_t hi = std::min(q.frontier + length, end);
        if (static_cast<int64_t>(tableReach()) < hi) {
            g.unlock(); // the lookahead writes only entries that no block reads
            lookAhead(static_cast<uint64_t>(hi));
            g.lock();
            hi = std::min(hi, static_cast<int64_t>(tableReach()));
            if (hi <= q.frontier)
                break;
        }
        std::unique_ptr<Block> b;
        if (q.spare.empty()) {
            b.reset(new Block);
        } else {
            b = std::move(q.spare.back());
            q.spare.pop_back();
        }
        b->lo = q.frontier;
        b->hi = hi;
        b->prime = t.prime.data();
        b->count = t.prime.size();
        b->state = Block::State::Waiting;
        q.blocks.push_back(std::move(b));
        q.frontier = hi;
        ++added;
    }
    const bool handedOver = q.handedOver;
    g.unlock();
    if (handedOver)
        backgroundWaits(added);
}

// Takes the divisors that the fill on one thread takes by the time it has tested c; false
// when the answers in flight no longer stand (the table changed form or its lookahead was
// wrong).
bool takeDivisorsUpTo(int64_t c)
{
    DivisorTable &t = divisors;
    while (!t.complete && square(t.prime[t.taken - 1]) <= static_cast<uint64_t>(c)) {
        if (!growDivisors())
            break;
        if (pipeline.position < 0 || !t.oddAfterFirst || !t.increasing)
            return false;
    }
    pipeline.takeAt = t.complete ? INT64_MAX : static_cast<int64_t>(square(t.prime[t.taken - 1]));
    return true;
}

// Waits for the first block, testing waiting blocks meanwhile.
void awaitFirstBlock()
{
    Pipeline &q = pipeline;
    std::unique_lock<std::mutex> g(q.lock);
    Block &first = *q.blocks.front();
    while (first.state != Block::State::Done) {
        if (Block *b = firstWaiting())
            runBlock(*b, g);
        else
            q.answer.wait(g);
    }
}

// Whether workers may test the candidates from `from` on.
bool workersApply(int64_t from)
{
    const DivisorTable &t = divisors;
    return from >= kWorkersFrom && from <= kLastCandidate && t.wheelReady &&
           t.oddAfterFirst && t.increasing && t.taken >= kWheelSize;
}

// The fill on the calling thread alone.
int64_t nextPrimeHere(int64_t from)
{
    int64_t c = from;
    for (; c <= kLastCandidate; c = nextCandidate(c))
        if (isPrime(static_cast<int32_t>(c)))
            return c;
    return c;
}

// Ends the work of the workers; the table is then as the fill on one thread has it.
void leaveWorkers()
{
    if (pipeline.position >= 0 || divisors.taken < divisors.prime.size()) {
        discardAnswers();
        dropLookahead();
    }
}

} // namespace

int isPrime(int32_t candidate)
{
    // Trial division by the stored primes whose square is at most the candidate, so a prime
    // equal to its square root is still tried and 2 and 3 pass before any division.
    const uint32_t c = static_cast<uint32_t>(candidate);
    size_t i = 1;
    if (c >= kWheelStart && divisors.wheelReady) {
        if (!wheelCoprime[c % kWheel])
            return 0;
        i = kWheelSize;
    }
    const size_t k = divisorBound(c);
    if (!divisors.oddAfterFirst) {
        for (size_t j = 0; j < k; ++j)
            if (c % divisors.prime[j] == 0)
                return 0;
        return 1;
    }
    if (k == 0)
        return 1;
    if (i == 1) {
        if (c % 2 == 0)
            return 0;
        divisors.wheelReady = wheelApplies();
    }
    return oddDivisorDivides(c, divisors.inverse.data(), divisors.limit.data(), i, k) ? 0 : 1;
}

int64_t nextPrime(int64_t from)
{
    // Most calls take the next prime of a tested block, before the next divisor is due.
    Pipeline &q = pipeline;
    if (from == q.position && q.firstDone) {
        const Block &first = *q.blocks.front();
        if (q.cursor < first.primes.size() && first.primes[q.cursor] < q.takeAt) {
            const int32_t p = first.primes[q.cursor++];
            q.position = static_cast<int64_t>(p) + 1;
            return p;
        }
    }
    if (!workersApply(from)) {
        leaveWorkers();
        return nextPrimeHere(from);
    }
    startWorkers(); // with none, the page fill sieves every block itself
    DivisorTable &t = divisors;
    if (q.position != from) {
        discardAnswers();
        if (t.prime.capacity() < kTableRoom) {
            t.prime.reserve(kTableRoom);
            t.inverse.reserve(kTableRoom);
            t.limit.reserve(kTableRoom);
        }
        q.position = q.frontier = q.origin = from;
        q.takeAt = 0;
    }
    for (;;) {
        if (!q.firstDone) {
            refill();
            if (q.blocks.empty()) {
                // The table cannot reach further before a divisor is taken (never with a
                // table of primes); the fill goes on alone.
                leaveWorkers();
                return nextPrimeHere(from);
            }
            awaitFirstBlock();
            if (q.blocks.front()->outOfMemory)
                throw std::bad_alloc();
            q.firstDone = true;
        }
        const Block &first = *q.blocks.front();
        if (q.cursor < first.primes.size()) {
            const int32_t p = first.primes[q.cursor];
            if (!takeDivisorsUpTo(p))
                break;
            ++q.cursor;
            q.position = static_cast<int64_t>(p) + 1;
            return p;
        }
        const int64_t end = first.hi;
        {
            std::lock_guard<std::mutex> g(q.lock);
            q.spare.push_back(std::move(q.blocks.front()));
            q.blocks.pop_front();
            --q.waitingFrom; // the first block was tested
        }
        q.firstDone = false;
        q.cursor = 0;
        q.position = end;
        if (!takeDivisorsUpTo(end - 1))
            break;
        if (end > kLastCandidate)
            return end;
    }
    // The answers in flight no longer stand: test again from `from`.
    leaveWorkers();
    return nextPrime(from);
}

int32_t readyPrimes(int64_t from, int32_t most, const int32_t *&primes)
{
    Pipeline &q = pipeline;
    if (from != q.position || !q.firstDone || most <= 0)
        return 0;
    // The primes of a block increase: the run ends at the first one the next divisor is due for.
    const std::vector<int32_t> &answer = q.blocks.front()->primes;
    const auto begin = answer.begin() + static_cast<std::ptrdiff_t>(q.cursor);
    const auto last = answer.end() - begin > most ? begin + most : answer.end();
    const auto end = q.takeAt > kLastCandidate ? last : std::lower_bound(begin, last, static_cast<int32_t>(q.takeAt));
    const int32_t count = static_cast<int32_t>(end - begin);
    if (count > 0) {
        primes = &*begin;
        q.cursor += static_cast<size_t>(count);
        q.position = static_cast<int64_t>(*(end - 1)) + 1;
    }
    return count;
}

void setTestingThreads(int32_t count)
{
    if (count != threadCount())
        stopWorkers();
    setThreadCount(count);
}

void useDivisors(DivisorSource &divisorSource)
{
    if (source != &divisorSource)
        resetEngine();
    source = &divisorSource;
}

void stopWorkers()
{
    discardAnswers();
    if (pipeline.handedOver) {
        setBackgroundWork(nullptr);
        pipeline.handedOver = false;
    }
}

void resetEngine()
{
    discardAnswers();
    divisors = DivisorTable();
}
