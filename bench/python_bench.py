"""The Python module's side of the benchmark's section (P), run by kaltro_bench with the
built module on PYTHONPATH:

  python_bench.py import STORE         opens the store and reads one prime (the baseline)
  python_bench.py primes STORE COUNT   store.primes(0, largest) once; its length must be COUNT
  python_bench.py calls STORE FILE     times nth, count and `in` over the numbers of FILE (a
                                       line "N X" each), warm, best of three; prints the
                                       microseconds per call of each, on one line
"""
import sys
import time

import kaltro


def best_per_call(call, numbers):
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for x in numbers:
            call(x)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best / len(numbers) * 1e6


def main(argv):
    store = kaltro.Store(argv[2])
    if argv[1] == "import":
        store.nth(1)
    elif argv[1] == "primes":
        primes = store.primes(0, store.largest)
        if len(primes) != int(argv[3]):
            print(f"primes() gave {len(primes)} primes, not {argv[3]}")
            return 1
    elif argv[1] == "calls":
        with open(argv[3], encoding="ascii") as f:
            pairs = [tuple(int(w) for w in line.split()) for line in f]
        ns, xs = [n for n, _ in pairs], [x for _, x in pairs]
        for n, x in pairs:  # warm, as the library's own figures are
            store.nth(n), store.count(x), x in store
        print(f"{best_per_call(store.nth, ns):.3f} {best_per_call(store.count, xs):.3f} "
              f"{best_per_call(store.__contains__, xs):.3f}")
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
