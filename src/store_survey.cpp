// One walk over every prime of a store (store_survey.h).
#include "store_survey.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace survey {

namespace {

// The primes go to the walk's taker in runs of this many.
constexpr size_t kRun = 65536;

} // namespace

StoreFigures storeFigures(const kaltro::Store &store)
{
    StoreFigures figures;
    figures.bytes = store.bytes();
    figures.primes = store.primes();
    figures.pages = store.pages();
    figures.pageSize = store.pageSize();
    figures.maxPrime = store.largest();
    return figures;
}

void walkStore(const kaltro::Store &store, const PrimeRun &take)
{
    if (store.primes() == 0)
        return;
    std::vector<int32_t> run;
    run.reserve(kRun);
    for (const int32_t p : store.range(2, store.largest())) {
        run.push_back(p);
        if (run.size() == kRun) {
            take(run.data(), run.size());
            run.clear();
        }
    }
    take(run.data(), run.size());
}

std::string storeStatsJson(const kaltro::Store &store)
{
    const StoreFigures figures = storeFigures(store);
    Survey all(figures.maxPrime, 0);
    walkStore(store, [&all](const int32_t *primes, size_t count) { all.take(primes, count); });
    all.finish();
    return statsJson(figures, all);
}

} // namespace survey
