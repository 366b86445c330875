"""The Python module kaltro against kaltro-query: the same answers and refusals on stores that
the built kaltro makes, the arrays of primes() against range's lines, an exception of its class
for every refusal, and threads reading one store at once.

Run by the suite as  python3 -m unittest test_kaltro  with PYTHONPATH holding the built
module, and KALTRO_BIN and KALTRO_QUERY_BIN naming the two programs.
"""

import array
import bisect
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import kaltro

KALTRO = os.environ.get("KALTRO_BIN", "kaltro")
QUERY = os.environ.get("KALTRO_QUERY_BIN", "kaltro-query")
SETTINGS = "size {size} prefix prime freq 5 debug 0 interact 0 unique u create 0 quota {quota}\n"

try:
    import numpy
except ImportError:
    numpy = None


def make_store(directory, size, quota, runs):
    """A store that kaltro generates in directory: runs runs with the page size and quota."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "config.klt"), "w", encoding="ascii") as f:
        f.write(SETTINGS.format(size=size, quota=quota))
    for _ in range(runs):
        subprocess.run([KALTRO, "G"], cwd=directory, check=True, stdout=subprocess.DEVNULL)


def query(directory, *words):
    """kaltro-query's standard output, standard error and status for words."""
    done = subprocess.run([QUERY, "-C", directory] + [str(w) for w in words],
                          capture_output=True, text=True, check=False)
    return done.stdout, done.stderr, done.returncode


class StoreTest(unittest.TestCase):
    """A store of 36 primes up to 151 in pages of 10 (the last one holds 6), and one of 1,100
    primes in pages of 100."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.small = os.path.join(cls.tmp, "small")
        make_store(cls.small, 10, 5, 4)
        cls.large = os.path.join(cls.tmp, "large")
        make_store(cls.large, 100, 99, 11)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def assertSameAsQuery(self, directory, command, answer, *numbers):
        """answer() gives what kaltro-query prints for command numbers, or raises the refusal
        that it writes on standard error."""
        out, err, status = query(directory, command, *numbers)
        label = f"{command} {' '.join(map(str, numbers))} in {os.path.basename(directory)}"
        if status == 2:
            with self.assertRaises(kaltro.NotStoredError, msg=label) as caught:
                answer()
            self.assertEqual(err, f"kaltro-query: {command} {numbers[-1]}: {caught.exception.reason}\n", label)
            self.assertEqual(str(caught.exception), caught.exception.reason, label)
            self.assertEqual(caught.exception.file, "", label)
            return
        got = answer()
        if command == "is":
            self.assertEqual(status, 0 if got else 1, label)
            self.assertEqual(out, f"{numbers[0]} is {'' if got else 'not '}prime\n", label)
        else:
            self.assertEqual(status, 0, label)
            self.assertEqual(out, f"{got}\n", label)
        self.assertIs(type(got), bool if command == "is" else int, label)

    def test_answers_are_kaltro_querys(self):
        # 36 primes: page 0 ends with 29, page 1 starts with 31 and ends with 71, the last
        # page holds 131 to 151.
        store = kaltro.Store(self.small)
        self.assertEqual((len(store), store.pages, store.page_size, store.largest), (36, 4, 10, 151))
        for n in (1, 2, 10, 11, 20, 21, 30, 31, 35, 36, 37, 0, -1, 2**63 - 1):
            self.assertSameAsQuery(self.small, "nth", lambda: store.nth(n), n)
        for x in (-2**63, -7, 0, 1, 2, 3, 28, 29, 30, 31, 71, 72, 73, 130, 131, 150, 151, 152, 2**63 - 1):
            self.assertSameAsQuery(self.small, "count", lambda: store.count(x), x)
            self.assertSameAsQuery(self.small, "is", lambda: x in store, x)
        large = kaltro.Store(self.large)
        for n in (1, 99, 100, 101, 200, 1000, 1001, 1100, 1101):
            self.assertSameAsQuery(self.large, "nth", lambda: large.nth(n), n)
        for x in (540, 541, 542, 547, 8830, 8831, 8832):
            self.assertSameAsQuery(self.large, "count", lambda: large.count(x), x)
            self.assertSameAsQuery(self.large, "is", lambda: x in large, x)

    def test_numbers_beyond_64_bits_are_answered_as_the_nearest_bound(self):
        store = kaltro.Store(self.small)
        self.assertEqual(store.count(-2**100), 0)
        self.assertFalse(-2**100 in store)
        for question in (lambda: store.count(2**100), lambda: 2**100 in store, lambda: store.nth(2**100),
                         lambda: store.primes(0, 2**100), lambda: store.range(0, 2**100)):
            with self.assertRaises(kaltro.NotStoredError):
                question()
        with self.assertRaises(kaltro.NotStoredError) as caught:
            store.nth(-2**100)
        self.assertEqual(caught.exception.reason, "N counts from 1")

    def test_what_is_no_integer_is_a_type_error(self):
        store = kaltro.Store(self.small)
        for bad in ("7", 7.0, None, [7], 7j):
            for question in (lambda: store.nth(bad), lambda: store.count(bad), lambda: bad in store,
                             lambda: store.count(0, bad), lambda: store.primes(bad, 10),
                             lambda: store.range(0, bad)):
                with self.assertRaises(TypeError, msg=repr(bad)):
                    question()
        self.assertEqual(store.nth(True), 2)
        if numpy is not None:
            self.assertEqual(store.nth(numpy.int64(25)), 97)
            self.assertEqual(store.count(numpy.int32(100)), 25)
            self.assertTrue(numpy.uint16(97) in store)

    def test_primes_and_range_print_as_range_does(self):
        for directory, a, b in ((self.small, 0, 151), (self.small, 29, 31), (self.small, 30, 30),
                                (self.small, 100, 150), (self.small, 151, 151), (self.small, 152, 151),
                                (self.small, -2**63, 2), (self.large, 500, 8831), (self.large, 0, 8831)):
            store = kaltro.Store(directory)
            out, _, status = query(directory, "range", a, b)
            self.assertEqual(status, 0)
            got = store.primes(a, b)
            if numpy is not None:
                self.assertIsInstance(got, numpy.ndarray)
                self.assertEqual(got.dtype, numpy.int32)
            else:
                self.assertIsInstance(got, array.array)
            self.assertEqual("".join(f"{p}\n" for p in got), out, (a, b))
            self.assertEqual("".join(f"{p}\n" for p in store.range(a, b)), out, (a, b))
            self.assertEqual(store.count(a, b), len(got), (a, b))
        with self.assertRaises(kaltro.NotStoredError) as caught:
            kaltro.Store(self.small).primes(0, 152)
        self.assertEqual(caught.exception.reason, "the store holds the primes up to 151")

    def test_next_prev_and_count_between_are_kaltro_querys(self):
        store = kaltro.Store(self.small)
        for x in (-5, 0, 1, 2, 3, 28, 29, 30, 31, 70, 71, 72, 149, 150, 151, 152, 2**63 - 1):
            self.assertSameAsQuery(self.small, "next", lambda: store.next(x), x)
        for x in (-5, 1, 2, 3, 4, 29, 30, 31, 32, 71, 72, 151, 152, 153, 2**63 - 1):
            self.assertSameAsQuery(self.small, "prev", lambda: store.prev(x), x)
        for a, b in ((0, 151), (29, 31), (30, 30), (31, 71), (100, 10), (-2**63, 2), (0, 152), (200, 152)):
            self.assertSameAsQuery(self.small, "count", lambda: store.count(a, b), a, b)
        # Beyond 64 bits, as the nearest bound.
        for question in (lambda: store.next(2**80), lambda: store.prev(2**80), lambda: store.prev(-2**80),
                         lambda: store.count(0, 2**80)):
            with self.assertRaises(kaltro.NotStoredError):
                question()
        self.assertEqual(store.count(-2**80, 2), 1)

    def test_primes_without_numpy_are_an_array_of_int(self):
        program = ("import sys; sys.modules['numpy'] = None\n"
                   "import array, kaltro\n"
                   f"got = kaltro.Store({self.small!r}).primes(100, 151)\n"
                   "assert type(got) is array.array and got.typecode == 'i', repr(got)\n"
                   "print(' '.join(map(str, got)))\n")
        done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, check=False)
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         ("101 103 107 109 113 127 131 137 139 149 151\n", "", 0))

    def test_range_is_lazy_and_walks_once(self):
        store = kaltro.Store(self.large)
        walk = iter(store.range(0, 8831))
        self.assertIs(iter(walk), walk)
        self.assertEqual([next(walk) for _ in range(3)], [2, 3, 5])
        self.assertEqual(sum(1 for _ in walk), 1097)
        with self.assertRaises(StopIteration):
            next(walk)
        self.assertEqual(list(store.range(8831, 8831)), [8831])
        self.assertEqual(list(store.range(10, 5)), [])

    def test_stats_and_verify_are_kaltro_querys(self):
        for directory in (self.small, self.large):
            store = kaltro.Store(directory)
            out, _, _ = query(directory, "stats", "--json")
            self.assertEqual(store.stats(), json.loads(out))
            out, _, status = query(directory, "verify")
            report = store.verify()
            self.assertEqual((str(report), report.whole, bool(report), status),
                             (out.rstrip("\n"), True, True, 0))
            self.assertEqual((report.primes, report.pages, report.largest, report.offset),
                             (len(store), store.pages, store.largest, -1))


class RefusalTest(unittest.TestCase):
    """Every refusal is an exception of its class, under kaltro.Error, with the file and the
    reason; verify's findings are a report."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        make_store(self.tmp, 10, 5, 4)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def refusal(self, kind, question):
        with self.assertRaises(kind) as caught:
            question()
        self.assertIsInstance(caught.exception, kaltro.Error)
        return caught.exception

    def test_each_kind_has_its_class(self):
        missing = self.refusal(kaltro.CannotReadError, lambda: kaltro.Store(self.path("none")))
        self.assertEqual((missing.file, missing.reason), ("prime.ctl", "No such file or directory"))
        self.assertEqual(str(missing), 'cannot read "prime.ctl": No such file or directory')

        prefix = self.refusal(kaltro.BadPrefixError, lambda: kaltro.Store(self.tmp, prefix="a/b"))
        self.assertEqual(prefix.file, "a/b")
        # Names as the system gives them: bytes that are no UTF-8 come back as os.fsdecode has them.
        prefix = self.refusal(kaltro.BadPrefixError, lambda: kaltro.Store(os.fsencode(self.tmp), prefix=b"\xff/"))
        self.assertEqual(prefix.file, os.fsdecode(b"\xff/"))

        store = kaltro.Store(self.tmp)
        beyond = self.refusal(kaltro.NotStoredError, lambda: store.nth(37))
        self.assertEqual(beyond.reason, "the store holds 36 primes, up to 151")

        os.remove(self.path("prime0002.klt"))
        gone = self.refusal(kaltro.CannotReadError, lambda: store.nth(25))
        self.assertEqual(gone.file, "prime0002.klt")
        self.refusal(kaltro.CannotReadError, lambda: list(store.range(0, 151)))
        self.refusal(kaltro.CannotReadError, lambda: store.primes(0, 151))
        report = store.verify()
        self.assertEqual((report.whole, report.file), (False, "prime0002.klt"))

        self.write("prime0001.klt", b"startindex 10\r\r\nsize 10\r\r\n        31 x\r\r\n")
        damaged = self.refusal(kaltro.DamagedPageError, lambda: store.nth(15))
        self.assertEqual(damaged.file, "prime0001.klt")
        self.assertTrue(str(damaged).startswith('damaged page file "prime0001.klt": '))
        self.assertEqual(str(damaged), f'damaged page file "prime0001.klt": {damaged.reason}')

        self.write("prime.ctl", b"garbage\r\r\n")
        control = self.refusal(kaltro.DamagedControlError, lambda: kaltro.Store(self.tmp))
        self.assertEqual(control.file, "prime.ctl")
        report = kaltro.verify(self.tmp)
        self.assertEqual((report.whole, report.file, report.problem), (False, "prime.ctl", control.reason))
        out, _, status = query(self.tmp, "verify")
        self.assertEqual((str(report), status), (out.rstrip("\n"), 1))

    def test_a_page_that_differs_from_kaltros_bytes_is_found(self):
        with open(self.path("prime0001.klt"), "rb") as f:
            data = f.read()
        self.write("prime0001.klt", data.replace(b"        31", b"       031"))
        report = kaltro.Store(self.tmp).verify()
        self.assertFalse(report)
        self.assertEqual(report.file, "prime0001.klt")
        self.assertGreaterEqual(report.offset, 0)
        out, _, _ = query(self.tmp, "verify")
        self.assertEqual(str(report), out.rstrip("\n"))


class ThreadsTest(unittest.TestCase):
    """Threads of one program on a store of 30,000 primes in pages of 1000."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        make_store(cls.tmp, 1000, 999, 30)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_two_threads_read_one_store_at_once(self):
        store = kaltro.Store(self.tmp)
        expected = store.primes(0, store.largest)
        n = len(store)
        results, failures = {}, []

        def read(name):
            try:
                got = []
                for k in range(2, n + 1, 97):
                    p = store.nth(k)
                    got.append((p, store.count(p), p in store, p + 1 in store))
                results[name] = (got, list(store.primes(0, store.largest)), store.verify().whole)
            except Exception as e:  # pylint: disable=broad-except
                failures.append(e)

        threads = [threading.Thread(target=read, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        want = [(int(expected[k - 1]), k, True, False) for k in range(2, n + 1, 97)]
        for name in range(2):
            got, primes, whole = results[name]
            self.assertEqual(got, want)
            self.assertEqual(primes, list(expected))
            self.assertTrue(whole)

    def test_threads_that_share_one_walk_take_each_prime_once(self):
        # Eight threads take the first primes of one fresh walk at once, over and over: the
        # start of a walk reads without the interpreter's lock, and a walk that two threads
        # started together gave one prime twice and lost 2.
        store = kaltro.Store(self.tmp)
        threads = 8
        for _ in range(100):
            walk, taken = store.range(0, store.largest), []
            line_up = threading.Barrier(threads)

            def take():
                line_up.wait()
                taken.append(next(walk))

            readers = [threading.Thread(target=take) for _ in range(threads)]
            for t in readers:
                t.start()
            for t in readers:
                t.join()
            self.assertEqual(sorted(taken), [2, 3, 5, 7, 11, 13, 17, 19])

    def test_long_calls_let_other_threads_run(self):
        # While one thread is in a call that reads, another runs Python code: the lock of the
        # interpreter is let go. A call that kept it would leave no moment of the other
        # thread between its start and its end, however many calls are made.
        store = kaltro.Store(self.tmp)
        for name, call in (("verify", store.verify), ("primes", lambda: store.primes(0, store.largest)),
                           ("stats", store.stats)):
            spans, done, moments = [], threading.Event(), []

            def read():
                for _ in range(50):
                    start = time.perf_counter()
                    call()
                    spans.append((start, time.perf_counter()))
                done.set()

            reader = threading.Thread(target=read)
            reader.start()
            while not done.is_set():
                moments.append(time.perf_counter())
            reader.join()
            inside = sum(bisect.bisect_left(moments, b) - bisect.bisect_right(moments, a) for a, b in spans)
            self.assertGreater(inside, 10, f"{name}: {inside} moments within 50 calls")


class ModuleTest(unittest.TestCase):
    def test_the_module_exports_its_entry_point_alone(self):
        # The read library's names, which its header marks for the shared library to export,
        # stay the module's own: a libkaltro.so.0 of another version in the same process
        # could otherwise take their place.
        if shutil.which("nm") is None:
            self.skipTest("nm is not installed (Debian: binutils)")
        done = subprocess.run(["nm", "-D", "--defined-only", kaltro.__file__], capture_output=True, text=True,
                              check=True)
        self.assertEqual([line.split()[-1] for line in done.stdout.splitlines()], ["PyInit_kaltro"])


class DocumentationTest(unittest.TestCase):
    def test_every_public_name_has_its_docstring(self):
        names = ["Store", "Range", "Report", "Error", "verify", "CannotReadError", "DamagedControlError",
                 "DamagedPageError", "BadPrefixError", "NotStoredError"]
        self.assertTrue(kaltro.__doc__)
        for name in names:
            self.assertTrue(getattr(kaltro, name).__doc__, name)
        for method in ("nth", "count", "__contains__", "next", "prev", "primes", "range", "stats", "verify"):
            self.assertTrue(getattr(kaltro.Store, method).__doc__, method)
        for kind in names[5:]:
            self.assertTrue(issubclass(getattr(kaltro, kind), kaltro.Error), kind)


if __name__ == "__main__":
    unittest.main()
