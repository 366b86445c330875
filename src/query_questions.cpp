// The questions of kaltro-query: nth, count, is, next, prev and range, asked with numbers on
// the command line or one question a line from standard input, each answered in order. A
// question that is not one, or that the store cannot answer, gets its refusal on standard
// error and the others go on; the status is the highest that one of them alone would give.
#include "query.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "general.h"

namespace query {

namespace {

// Answers.
const char *const kIsPrime = "%s is prime";
const char *const kIsNotPrime = "%s is not prime";

// The word after is that keeps only the primes, each alone on its line.
const char *const kPrimesOnly = "--primes";

// Refusals.
const char *const kAbout = "%s %s:"; // the command and its number, before what the store cannot answer
const char *const kNotAQuestion = "%s: not a question: \"%s\"";
const char *const kOneOrTwo = "%s takes 1 or 2 number(s)";
const char *const kCannotReadInput = "cannot read standard input: %s";

// Standard input is read in pieces of this size.
constexpr size_t kInChunk = 65536;

// Writes value, of that many digits, in decimal and a line feed from at on, two digits at a
// time; returns the end.
char *writeDigits(char *at, uint64_t value, size_t digits)
{
    char *end = at + digits;
    *end = '\n';
    for (; value >= 100; value /= 100) {
        end -= 2;
        std::memcpy(end, kDigitPairs + 2 * (value % 100), 2);
    }
    if (value >= 10)
        std::memcpy(end - 2, kDigitPairs + 2 * value, 2);
    else
        end[-1] = static_cast<char>('0' + value);
    return at + digits + 1;
}

// The count of decimal digits of value.
size_t digitsOf(uint64_t value)
{
    size_t digits = 1;
    for (uint64_t power = 10; digits < 20 && value >= power; power *= 10)
        ++digits;
    return digits;
}

// writeDigits of value, its digits counted.
char *writeLine(char *at, uint64_t value)
{
    return writeDigits(at, value, digitsOf(value));
}

// Appends value in decimal and a line feed: the fast path of answers by the million.
void appendLine(std::string &to, int64_t value)
{
    char line[24];
    char *at = line;
    if (value < 0)
        *at++ = '-';
    const char *end = writeLine(at, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    to.append(line, static_cast<size_t>(end - line));
}

// What follows the number in the line of an answer of is.
const std::string &isSuffix(bool prime)
{
    static const std::string yes = format(kIsPrime, {std::string()}), no = format(kIsNotPrime, {std::string()});
    return prime ? yes : no;
}

struct Asking {
    const kaltro::Store &store;
    bool primesOnly = false;
};

// The answers, each to the numbers of one question.
int nth(const Asking &a, const int64_t *n, size_t)
{
    appendLine(out, a.store.nth(n[0]));
    return kAnswer;
}

int count(const Asking &a, const int64_t *x, size_t numbers)
{
    appendLine(out, numbers == 1 ? a.store.count(x[0]) : a.store.count(x[0], x[1]));
    return kAnswer;
}

// The answer of is about x.
int isAnswer(const Asking &a, int64_t x, bool prime)
{
    if (a.primesOnly) {
        if (prime)
            appendLine(out, x);
    } else {
        appendLine(out, x);
        out.pop_back();
        out += isSuffix(prime);
        out += '\n';
    }
    return prime ? kAnswer : kNegative;
}

int is(const Asking &a, const int64_t *x, size_t)
{
    return isAnswer(a, x[0], a.store.contains(x[0]));
}

int next(const Asking &a, const int64_t *x, size_t)
{
    appendLine(out, a.store.next(x[0]));
    return kAnswer;
}

int prev(const Asking &a, const int64_t *x, size_t)
{
    appendLine(out, a.store.prev(x[0]));
    return kAnswer;
}

int range(const Asking &a, const int64_t *x, size_t)
{
    // The lines go into a buffer of their own, a prime's line at most 11 bytes, and on to out
    // a chunk at a time.
    std::vector<char> lines(kOutChunk + 16);
    char *at = lines.data();
    const char *const full = lines.data() + kOutChunk;
    // The primes increase, so their count of digits is counted again only when one reaches
    // the next power of ten.
    size_t digits = 1;
    uint64_t power = 10;
    for (const int32_t p : a.store.range(x[0], x[1])) {
        const uint64_t value = static_cast<uint32_t>(p);
        if (value >= power) {
            digits = digitsOf(value);
            for (power = 10; digitsOf(power) <= digits; power *= 10) {
            }
        }
        at = writeDigits(at, value, digits);
        if (at >= full) {
            out.append(lines.data(), static_cast<size_t>(at - lines.data()));
            flushOut();
            at = lines.data();
        }
    }
    out.append(lines.data(), static_cast<size_t>(at - lines.data()));
    return kAnswer;
}

struct Question {
    const char *name;
    size_t least, most; // the numbers of one question
    int (*answer)(const Asking &, const int64_t *numbers, size_t count);
};

const Question kQuestions[] = {
    {"nth", 1, 1, nth},   {"count", 1, 2, count}, {"is", 1, 1, is},
    {"next", 1, 1, next}, {"prev", 1, 1, prev},   {"range", 2, 2, range},
};

// Asks one question of the words given; what the store cannot answer about it, and a word
// that is no number, is refused and gives trouble; damage ends the program.
int ask(const Question &q, const Asking &asking, const std::string *words, size_t count)
{
    int64_t numbers[2];
    for (size_t i = 0; i < count; ++i)
        if (!integerValue(words[i], numbers[i])) {
            refuse(notAnInteger(q.name, words[i]));
            return kTrouble;
        }
    try {
        const int status = q.answer(asking, numbers, count);
        if (out.size() >= kOutChunk)
            flushOut();
        return status;
    } catch (const kaltro::Error &e) {
        if (e.kind() != kaltro::Error::Kind::NotStored)
            throw;
        refuse(format(kAbout, {q.name, decimal(numbers[count - 1])}) + " " + e.reason());
        return kTrouble;
    }
}

// One line of standard input as a question: its words, separated by blanks or tabs, a CR at
// its end left out. A line of blanks alone asks nothing.
int askLine(const Question &q, const Asking &asking, const char *line, size_t length)
{
    if (length > 0 && line[length - 1] == '\r')
        --length;
    std::string words[3];
    size_t count = 0;
    for (size_t at = 0; at < length;) {
        while (at < length && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        const size_t start = at;
        while (at < length && line[at] != ' ' && line[at] != '\t')
            ++at;
        if (at == start)
            break;
        if (count == 3) {
            ++count;
            break;
        }
        words[count++].assign(line + start, at - start);
    }
    if (count == 0)
        return kAnswer;
    if (count < q.least || count > q.most) {
        refuse(format(kNotAQuestion, {q.name, std::string(line, length)}));
        return kTrouble;
    }
    return ask(q, asking, words, count);
}

// The plain questions of nth and is from standard input, a line of digits alone each that
// the store can answer, gathered and answered together so that the store reads their entries
// at once; every other line, and the end of a piece of input, answers those gathered first.
class Gathered {
public:
    Gathered(const Question &q, const Asking &asking) : q_(q), asking_(asking) {}

    // Takes the line when it is such a question.
    bool take(const char *line, size_t length)
    {
        if ((q_.answer != nth && q_.answer != is) || length == 0 || length > 18)
            return false;
        int64_t value = 0;
        for (size_t i = 0; i < length; ++i) {
            const unsigned digit = static_cast<unsigned char>(line[i]) - static_cast<unsigned>('0');
            if (digit > 9)
                return false;
            value = value * 10 + digit;
        }
        if (q_.answer == nth ? value < 1 || value > asking_.store.primes() : value > asking_.store.largest())
            return false;
        numbers_.push_back(value);
        return true;
    }

    bool full() const { return numbers_.size() >= kAtOnce; }

    // Answers the questions gathered; returns the status they give.
    int answer()
    {
        int status = kAnswer;
        if (numbers_.empty())
            return status;
        bool answered = false;
        try {
            if (q_.answer == nth) {
                primes_.resize(numbers_.size());
                asking_.store.nth(numbers_.data(), numbers_.size(), primes_.data());
            } else {
                isPrime_.reset(new bool[numbers_.size()]);
                asking_.store.contains(numbers_.data(), numbers_.size(), isPrime_.get());
            }
            answered = true;
        } catch (const kaltro::Error &) {
            // Asked again one at a time: the answers before the one that fails go out first,
            // and it fails as it fails alone.
        }
        for (size_t i = 0; i < numbers_.size(); ++i) {
            if (!answered)
                status = std::max(status, q_.answer(asking_, &numbers_[i], 1));
            else if (q_.answer == nth)
                appendLine(out, primes_[i]);
            else
                status = std::max(status, isAnswer(asking_, numbers_[i], isPrime_[i]));
            if (out.size() >= kOutChunk)
                flushOut();
        }
        numbers_.clear();
        if (out.size() >= kOutChunk)
            flushOut();
        return status;
    }

private:
    static constexpr size_t kAtOnce = size_t(1) << 17;
    const Question &q_;
    const Asking &asking_;
    std::vector<int64_t> numbers_, primes_;
    std::unique_ptr<bool[]> isPrime_;
};

// Whether standard input has more to read at once (or its end), so that reading it would not
// wait.
bool inputWaiting()
{
    pollfd in{0, POLLIN, 0};
    int n;
    while ((n = ::poll(&in, 1, 0)) < 0 && errno == EINTR) {
    }
    return n > 0 && (in.revents & (POLLIN | POLLHUP)) != 0;
}

// Every line of standard input, a question each; the answers so far go out whenever the
// program would wait for more input, so that a program at the other end of a pipe gets them.
int askInput(const Question &q, const Asking &asking)
{
    int status = kAnswer;
    std::string pending;
    std::vector<char> chunk(kInChunk);
    Gathered gathered(q, asking);
    const auto line = [&](const char *text, size_t length) {
        if (gathered.take(text, length)) {
            if (gathered.full())
                status = std::max(status, gathered.answer());
            return;
        }
        status = std::max(status, gathered.answer());
        status = std::max(status, askLine(q, asking, text, length));
    };
    for (;;) {
        ssize_t n = ::read(0, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(kCannotReadInput, {std::strerror(errno)});
        if (n == 0)
            break;
        const char *data = chunk.data(), *end = data + n;
        if (!pending.empty()) { // the line that the chunk before began
            const char *feed = std::find(data, end, '\n');
            pending.append(data, feed);
            if (feed == end)
                continue;
            line(pending.data(), pending.size());
            pending.clear();
            data = feed + 1;
        }
        for (const char *feed; (feed = std::find(data, end, '\n')) != end; data = feed + 1)
            line(data, static_cast<size_t>(feed - data));
        pending.assign(data, end);
        if (inputWaiting())
            continue;
        status = std::max(status, gathered.answer());
        flushOut();
        std::fflush(stdout);
    }
    if (!pending.empty())
        line(pending.data(), pending.size());
    return std::max(status, gathered.answer());
}

} // namespace

int questions(const Words &words, const kaltro::Location &where)
{
    const Question *q = std::find_if(std::begin(kQuestions), std::end(kQuestions),
                                     [&](const Question &one) { return words[0] == one.name; });
    size_t first = 1;
    const bool primesOnly = words[0] == "is" && words.size() > 1 && words[1] == kPrimesOnly;
    if (primesOnly)
        ++first;
    const size_t given = words.size() - first;
    const bool fromInput = given == 0 ? !::isatty(0) : given == 1 && words[first] == "-";
    if (!fromInput && (given == 0 || given % q->least != 0 || (q->least != q->most && given > q->most))) {
        if (q->least != q->most)
            fail(kOneOrTwo, {q->name}, true);
        fail(argumentCount(), {q->name, static_cast<int32_t>(q->least)}, true);
    }
    const kaltro::Store store = openStore(where);
    const Asking asking{store, primesOnly};
    if (fromInput)
        return askInput(*q, asking);
    int status = kAnswer;
    const size_t each = q->least != q->most ? given : q->least;
    for (size_t i = first; i < words.size(); i += each)
        status = std::max(status, ask(*q, asking, &words[i], each));
    return status;
}

} // namespace query
