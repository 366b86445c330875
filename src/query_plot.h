// What kaltro-query learns from one walk over the stored primes, and the two forms it gives
// it in: the figures of the store as a JSON object, and a picture of pi(x) and of the gaps
// between the primes as an SVG file. Nothing here reads the store: the primes come in
// through a walk that the caller owns.
#ifndef KALTRO_QUERY_PLOT_H
#define KALTRO_QUERY_PLOT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace survey {

// The figures that the control file and the sizes of the files give.
struct StoreFigures {
    int64_t primes = 0;   // primes stored
    int32_t pages = 0;    // page files that hold them
    int32_t pageSize = 0; // primes in a complete page
    int32_t maxPrime = 1; // the largest stored prime; 1 when nothing is stored
    int64_t bytes = 0;    // of the control file and the page files together
};

// Receives a run of primes, in increasing order, each above every prime of the runs before.
using PrimeRun = std::function<void(const int32_t *primes, size_t count)>;

// Hands every stored prime, in increasing order, to a PrimeRun, a page at a time.
using PrimeWalk = std::function<void(const PrimeRun &)>;

// pi(x) counted at one value of x.
struct Sample {
    int32_t x;
    int64_t pi;
};

// Everything one pass over the primes gathers, in memory that does not grow with the store:
// pi(x) at a few hundred values of x from 2 to the largest prime, and how many gaps of each
// size there are between consecutive primes.
class Survey {
public:
    // Samples pi(x) at up to samples + 1 values of x, evenly spread from 2 to maxPrime.
    Survey(int32_t maxPrime, int32_t samples);
    void take(const int32_t *primes, size_t count);
    // Gives every value of x at or above the last prime taken its pi(x); once, at the end.
    void finish();

    int64_t count() const { return count_; }
    int32_t first() const { return first_; }             // 0 when nothing was taken
    int32_t last() const { return last_; }               // 0 when nothing was taken
    int32_t largestGap() const { return largestGap_; }   // 0 with fewer than two primes
    int32_t largestGapFrom() const { return gapFrom_; }  // the prime before the first such gap
    // The sizes of the gaps between consecutive primes that occur, in increasing order, each
    // with the number of times it occurs.
    std::vector<std::pair<int32_t, int64_t>> gapCounts() const;
    const std::vector<Sample> &samples() const { return samples_; }

private:
    std::vector<Sample> samples_;
    size_t nextSample_ = 0; // the first sample whose pi(x) is not known yet
    std::vector<int64_t> gaps_;            // gaps_[g]: how many gaps of size g
    std::map<int32_t, int64_t> wideGaps_; // those too wide for gaps_
    int64_t count_ = 0;
    int32_t first_ = 0, last_ = 0, largestGap_ = 0, gapFrom_ = 0;
};

// The number of values of x at which a plot samples pi(x).
constexpr int32_t kPlotSamples = 400;

// The answer of `stats --json`: the figures and those of the survey, as a JSON object.
std::string statsJson(const StoreFigures &figures, const Survey &survey);

// The whole SVG document of `plot`, 800 by 600: pi(x) of the store against x/ln x and
// li(x) above, the numbers of the gaps of each size below.
std::string plotSvg(const StoreFigures &figures, const Survey &survey);

// What `plot FILE` asks: checks the name, walks the store and writes the picture through a
// temporary file renamed over FILE. Returns what went wrong, as a whole message, or "".
std::string writePlot(const std::string &file, const StoreFigures &figures, const PrimeWalk &walk);

// The logarithmic integral li(x) = the principal value of the integral of 1/ln t from 0 to
// x, for x > 1.
double logIntegral(double x);

} // namespace survey

#endif
