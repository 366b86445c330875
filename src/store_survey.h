// One walk over every prime of a store, for the answers that need them all: the figures of
// the store, the walk itself, and the answer of `stats --json` that kaltro-query prints and
// the Python module reads back.
#ifndef KALTRO_STORE_SURVEY_H
#define KALTRO_STORE_SURVEY_H

#include <string>

#include "kaltro/store.h"
#include "query_plot.h"

namespace survey {

// What the control file and the sizes of the files say about the store.
StoreFigures storeFigures(const kaltro::Store &store);

// Hands every stored prime, in increasing order, to take, in runs of up to a chunk.
void walkStore(const kaltro::Store &store, const PrimeRun &take);

// The figures of the store and of a walk over all of it, as the JSON object of `stats --json`.
std::string storeStatsJson(const kaltro::Store &store);

} // namespace survey

#endif
