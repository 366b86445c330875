// Section (9) of the benchmark: the readers of a store at the speed of a lookup.
#ifndef KALTRO_BENCH_READER_BENCH_H
#define KALTRO_BENCH_READER_BENCH_H

#include <string>

#include "measure.h"

namespace bench {

struct ReaderOptions {
    int runs = 5;
    std::string query;      // kaltro-query
    std::string primesieve; // primesieve
    std::string store;      // a store of the whole range in pages of 100000
};

void readerSpeed(const ReaderOptions &opt);

} // namespace bench

#endif
