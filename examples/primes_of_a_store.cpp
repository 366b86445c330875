// An example of kaltro's read library: what a store holds, a few answers from it, its primes
// of a range and whether it is whole. Built only against the installed library:
//   c++ -std=c++17 primes_of_a_store.cpp $(pkg-config --cflags --libs kaltro)
// or with the CMakeLists.txt beside it (find_package(kaltro)).
#include <kaltro/store.h>

#include <cstdint>
#include <iostream>

int main(int argc, char **argv)
{
    kaltro::Location where;
    if (argc > 1)
        where.directory = argv[1];
    try {
        const kaltro::Store store(where);
        std::cout << "store: " << store.primes() << " primes in " << store.pages() << " pages of "
                  << store.pageSize() << ", up to " << store.largest() << "\n";
        std::cout << "the 25th prime: " << store.nth(25) << "\n";
        std::cout << "primes up to 100: " << store.count(100) << "\n";
        std::cout << "91 is prime: " << (store.contains(91) ? "yes" : "no") << "\n";
        std::cout << "primes from 100 to 150:";
        std::int64_t sum = 0;
        for (const std::int32_t prime : store.range(100, 150)) {
            std::cout << " " << prime;
            sum += prime;
        }
        std::cout << " (sum " << sum << ")\n";
        std::cout << store.verify().text() << "\n";
        store.nth(store.primes() + 1);
    } catch (const kaltro::Error &e) {
        std::cout << "error: " << e.what() << "\n";
        return e.kind() == kaltro::Error::Kind::NotStored ? 0 : 1;
    }
    return 1;
}
