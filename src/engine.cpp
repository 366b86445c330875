// The block pipeline: blocks of candidates sieved by the divisor table, on the worker threads
// or on the page fill's own, while the page fill takes the answers in order and the divisors
// as one thread of trial division would take them.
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
#include "divisor_table.h"
#include "threads.h"

namespace {

// Integers from lo to hi - 1, all at least kWheelStart, sieved by the first `count` entries
// of the table, which hold every divisor the block needs.
struct alignas(64) Block {
    int64_t lo = 0, hi = 0;
    const uint32_t *prime = nullptr;
    size_t count = 0;
    BlockPrimes primes; // the answer: the primes of the block in order
    // The sieve's scratch memory goes with the block, which one thread tests at a time, so
    // that the memory of a run grows with the blocks in flight, not with the threads that
    // have ever tested one.
    BlockSieve sieve;
    bool outOfMemory = false; // the answer could not be held: the fill ends as out of memory
    enum class State { Waiting, Testing, Done } state = State::Waiting;
};

// Blocks in flight, per thread that sieves them, and at most: enough to keep every thread busy
// while the page fill saves a page and reads page 0 again, few enough that memory stays small.
constexpr size_t kBlocksPerThread = 4;
constexpr size_t kMostBlocks = 64;

// Integers per block: long enough that a block costs far more than handing it over, and that
// a divisor's first multiple is found for many of its crossings (the largest divisors cross
// off about 24 multiples in a block of 2^22, in its four segments). The blocks after a new start
// begin shorter and grow with the distance from it, so that a run that stores a few primes
// sieves little more than it needs.
constexpr int64_t kBlockLength = 1 << 22;
constexpr int64_t kFirstBlockLength = 1 << 15;

// How far the blocks in flight reach ahead of the page fill at most: enough to keep the fill
// supplied through a save, little enough that the answers held stay a few MiB however far the
// run goes, and reached within the first million primes, so that the memory of a run stays
// flat from there on.
constexpr int64_t kMostAhead = 4 * kBlockLength;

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

// Every prime of block b: the candidates that isPrime would accept, by the block's own sieve.
void testBlock(Block &b)
{
    b.primes.clear();
    b.sieve.sieve(b.prime, b.count, b.lo, b.hi, b.primes);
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
    const DivisorTable &t = divisors;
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

// Ends the work of the workers; the table is then as the fill on one thread has it.
void leaveWorkers()
{
    if (pipeline.position >= 0 || divisors.taken < divisors.prime.size()) {
        discardAnswers();
        dropLookahead();
    }
}

} // namespace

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
        return nextPrimeByDivision(from);
    }
    startWorkers(); // with none, the page fill sieves every block itself
    if (q.position != from) {
        discardAnswers();
        reserveDivisors();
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
                return nextPrimeByDivision(from);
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
    const BlockPrimes &answer = q.blocks.front()->primes;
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

void useDivisors(DivisorSource &source)
{
    onWrongLookahead(discardAnswers);
    if (setDivisorSource(source))
        resetEngine();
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
    resetDivisors();
}
