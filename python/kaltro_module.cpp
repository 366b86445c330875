// The Python module kaltro: the read library (kaltro/store.h) for Python programs. Every
// answer is the library's own; this file only converts numbers, arrays and errors, and lets
// go of the interpreter's lock while the library reads, so threads can read one store at once.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "kaltro/store.h"
#include "store_survey.h"

namespace py = pybind11;

namespace {

// ---- numbers ---------------------------------------------------------------------------------

// A number of a question: any Python integer, or an object that stands for one (a numpy
// integer, anything with __index__), but no float or string. One beyond the signed 64-bit
// range is taken as the nearest bound, which the library refuses or answers exactly as it
// would the number itself: nothing is stored that far.
struct Number {
    int64_t value = 0;
};

} // namespace

namespace pybind11::detail {

// The specialization has to be seen before the first binding that takes a Number, and it belongs
// in pybind11::detail, which is why the unnamed namespace is closed above and opened again below.
// When load() returns false the argument does not match: pybind11 tries the next overload and
// raises TypeError when none is left. So 7.0 in store is a TypeError, not False.
template <> struct type_caster<Number> {
    // The macro declares the member named value that load() fills; the text int is what the
    // generated signatures show for such an argument.
    PYBIND11_TYPE_CASTER(Number, const_name("int"));

    bool load(handle src, bool)
    {
        // A plain float has no __index__ and would fail the last test anyway. The float test also
        // turns away a subclass of float that defines __index__. A bool passes, since it is an
        // integer to Python: True is taken as 1.
        if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr()))
            return false;
        // PyNumber_Index returns a new reference, so it is stolen here and released on every
        // return path.
        object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
        if (!index) {
            // An exception raised by the object's own __index__ is dropped. Returning false with
            // an error still set would leave it pending while pybind11 goes on to other overloads.
            PyErr_Clear();
            return false;
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        // -1 is both a valid number and the failure value, so only a pending Python error tells
        // them apart. An overflow also gives -1, but sets overflow and no error, and so passes on
        // to the clamp.
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        // Clamps by the sign of overflow: 10**30 gives overflow 1 and becomes INT64_MAX, -10**30
        // gives -1 and becomes INT64_MIN, while 7919 leaves it 0 and is kept as it is.
        value.value = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : static_cast<int64_t>(v);
        return true;
    }

    static handle cast(Number n, return_value_policy, handle) { return PyLong_FromLongLong(n.value); }
};

} // namespace pybind11::detail

namespace {

// ---- errors ----------------------------------------------------------------------------------

// The exception classes: kaltro.Error and one subclass for each kind of kaltro::Error. Made
// once, when the module is imported, and held by the module for the rest of the process.
struct Errors {
    PyObject *base = nullptr;
    // Runs parallel to kErrorClasses: byKind[i] is the class made from row i. The size is written
    // out, so a row added to that table needs a larger array here too.
    PyObject *byKind[5] = {};
};
// Set at import, before the translator that reads it is registered. It is a plain global because
// the translator is a lambda without captures and has no other way to reach the classes.
Errors *errors = nullptr;

// One row of the table that drives both the making of the classes at import and the choice of
// class in raise().
struct ErrorClass {
    kaltro::Error::Kind kind;
    const char *name;
    const char *doc;
};
// A row's position is its index in Errors::byKind, so the order is free but must be the same for
// both users; they share it by looping over this one table.
const ErrorClass kErrorClasses[] = {
    {kaltro::Error::Kind::CannotRead, "CannotReadError",
     "A file of the store is missing, is no regular file or cannot be read."},
    {kaltro::Error::Kind::DamagedControl, "DamagedControlError",
     "The control file's values are unreadable or contradict each other."},
    {kaltro::Error::Kind::DamagedPage, "DamagedPageError", "A page file is not what the control file records."},
    {kaltro::Error::Kind::BadPrefix, "BadPrefixError", "A prefix that kaltro refuses; file is the prefix."},
    {kaltro::Error::Kind::NotStored, "NotStoredError",
     "A question beyond what the store holds (an x above the largest stored prime, an n above\n"
     "the number of stored primes), or an n below 1."},
};

const char *const kErrorDoc =
    "What kaltro cannot read or answer; the base class of the module's exceptions.\n"
    "\n"
    "str(e) is the whole message. e.file is the file concerned, as named within the store's\n"
    "directory ('' when none), and e.reason why, without the file's name: the system's\n"
    "error text, or what is wrong.";

// A name or text of the library as Python gives file names: bytes that are no UTF-8 kept as
// they are (os.fsdecode's rule).
py::str fsText(const std::string &text)
{
    // Strict UTF-8 decoding would raise on a file name with other bytes. With a UTF-8 file system
    // encoding on POSIX, the byte 0xFF becomes the lone surrogate U+DCFF, which pathArgument()
    // turns back into 0xFF.
    PyObject *decoded = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!decoded)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// Raises the Python exception of e's kind, with its message, file and reason.
void raise(const kaltro::Error &e)
{
    // A kind without a row in kErrorClasses keeps the base class, so it still arrives as
    // kaltro.Error.
    PyObject *type = errors->base;
    for (size_t i = 0; i < std::size(kErrorClasses); ++i)
        if (kErrorClasses[i].kind == e.kind())
            type = errors->byKind[i];
    // Calling the class makes an instance, which is needed before raising because file and reason
    // are set as attributes on it.
    py::object error = py::reinterpret_borrow<py::object>(type)(fsText(e.what()));
    error.attr("file") = fsText(e.file());
    error.attr("reason") = fsText(e.reason());
    // Only sets Python's error indicator and returns; no C++ exception is thrown. It takes its own
    // references, so the local object may go out of scope.
    PyErr_SetObject(type, error.ptr());
}

// A name of a file as the system gives it: bytes that are no UTF-8 come back as they were
// (os.fsdecode's rule).
std::string pathArgument(const py::object &path)
{
    // os.fsencode takes a str, bytes or an os.PathLike object and raises TypeError for others. It
    // runs Python code, so callers convert their paths before they let go of the lock.
    py::object encoded = py::module_::import("os").attr("fsencode")(path);
    // The cast from bytes copies them unchanged, without a check that they are UTF-8.
    return encoded.cast<std::string>();
}

// ---- arrays ----------------------------------------------------------------------------------

// How primes() makes its array: numpy.empty(n, numpy.int32) when numpy is there, else
// array('i') of n zeros. Chosen once, when the module is imported.
struct ArrayMaker {
    // None here means a null handle, not Python's None. newArray() tests empty for it, so empty is
    // also the flag that numpy was found.
    py::object empty, int32; // numpy's, or none
    py::object array;        // array.array
};
// Never deleted, as with errors: a static object would drop its Python references at process exit,
// when the interpreter may already be gone.
ArrayMaker *arrays = nullptr;

py::object newArray(int64_t n)
{
    // numpy.empty leaves the elements unset. That is sound only because primes() either writes all
    // n of them or throws and drops the array.
    if (arrays->empty)
        return arrays->empty(n, arrays->int32);
    // array('i', bytes) reads the bytes as raw machine values, so sizeof(int) zero bytes make one
    // element 0. Repeating it n times builds the array without a Python list of n integers; n of 0
    // gives an empty array.
    py::object zero = arrays->array("i", py::bytes(std::string(sizeof(int), '\0')));
    return zero.attr("__mul__")(n);
}

// ---- the store -------------------------------------------------------------------------------

// When primes() finds fewer primes in the range than count() gave just before.
const char *const kPagesChanged = "the pages changed while they were read";

// The primes of a range, walked lazily: one page in memory at a time. Threads may share a
// walk: its place is only read and moved with the interpreter's lock held, so each of them
// gets the next prime, and no two the same one.
class RangeWalk {
public:
    explicit RangeWalk(kaltro::Range range) : range_(std::move(range)) {}
    // The first call returns the first prime without a step; later calls step and then return.
    // Over 100 to 110 the calls give 101, 103, 107 and 109, and then StopIteration, which repeats
    // on further calls because the place stays at the end.
    int32_t next()
    {
        if (!started_) {
            // A local, because at_ may be touched only with the lock held and begin() runs without
            // it.
            kaltro::Range::iterator first;
            {
                py::gil_scoped_release unlocked;
                // If this throws, the lock is taken back on the way out and started_ is still
                // false, so the next call tries to start the walk again.
                first = range_.begin();
            }
            // Another thread may have started the walk meanwhile; then it goes on from there.
            if (!started_) {
                // If two threads both get here from a walk starting at 101, the first one stores
                // its iterator and returns 101. The second finds started_ set, discards its own
                // first, steps at_ and returns 103.
                at_ = std::move(first);
                started_ = true;
                return current();
            }
        }
        // The end is tested first so that a finished walk is not stepped past it. The step runs
        // with the lock held, which keeps two threads from moving at_ at once.
        if (at_ != range_.end())
            ++at_;
        return current();
    }

private:
    // Call it only once started_ is set. pybind11 turns py::stop_iteration into Python's
    // StopIteration, which ends a for loop.
    int32_t current() const
    {
        if (at_ == range_.end())
            throw py::stop_iteration();
        return *at_;
    }

    kaltro::Range range_;
    kaltro::Range::iterator at_;
    // Tells a walk not yet begun from one at its end; until it is set, at_ is only
    // default-constructed and is neither compared nor stepped.
    bool started_ = false;
};

// What a Python Store object holds. The bindings use store with the lock released, but path is a
// Python object and may be touched only with the lock held.
struct PyStore {
    kaltro::Store store;
    py::object path; // as given

    // Works in two passes: count() gives the exact size, then range() fills the array. For 100 to
    // 200, count() gives 21, an array of 21 is made and 21 primes are written. An exception from
    // count() leaves before any array exists.
    py::object primes(int64_t from, int64_t to) const
    {
        int64_t n = 0;
        {
            // The braces end the release before newArray(), which calls Python and needs the lock.
            py::gil_scoped_release unlocked;
            n = store.count(from, to);
        }
        py::object array = newArray(n);
        Py_buffer view;
        // The buffer protocol serves numpy's array and array.array alike, so the fill below need
        // not know which one it has. The writes through int32_t rely on elements of four bytes,
        // for array('i') as well.
        if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
        int64_t filled = 0;
        {
            py::gil_scoped_release unlocked;
            int32_t *const out = static_cast<int32_t *>(view.buf);
            try {
                if (n > 0)
                    for (const int32_t p : store.range(from, to)) {
                        // Tested before the write, so the loop stays within the n elements even if
                        // the range now yields more primes than were counted.
                        if (filled == n)
                            break;
                        out[filled++] = p;
                    }
            } catch (...) {
                PyBuffer_Release(&view);
                throw;
            }
        }
        PyBuffer_Release(&view);
        // With 21 counted and only 20 found, the last element would be unset or a false 0, so the
        // array is dropped and DamagedPageError is raised instead. The text serves as both message
        // and reason.
        if (filled != n) // the library checks every page it reads: the pages changed meanwhile
            throw kaltro::Error(kaltro::Error::Kind::DamagedPage, std::string(), kPagesChanged, kPagesChanged);
        return array;
    }
};

const char *const kModuleDoc =
    "Reads a store of primes that kaltro wrote: its control file and its page files.\n"
    "\n"
    "    import kaltro\n"
    "    store = kaltro.Store(\"/home/me/primes\")\n"
    "    store.nth(1000)              # 7919, the 1000th prime\n"
    "    store.count(1000000)         # 78498 primes up to 10**6\n"
    "    store.count(100, 200)        # 21 primes from 100 to 200\n"
    "    7919 in store                # True\n"
    "    store.next(7919), store.prev(7919)  # 7927 and 7907, the primes beside it\n"
    "    store.primes(100, 200)       # the primes as an array of int32, in one pass\n"
    "    for p in store.range(100, 200):  # the same, one page at a time\n"
    "        ...\n"
    "    store.verify().whole         # True when every file is what kaltro writes\n"
    "\n"
    "Only the primes that the control file records count, so a store can be read while kaltro\n"
    "generates in it; a Store keeps the control file's values as they were when it was\n"
    "opened. Nothing is ever written.\n"
    "\n"
    "Every refusal raises a subclass of kaltro.Error (CannotReadError, DamagedControlError,\n"
    "DamagedPageError, BadPrefixError, NotStoredError) with the file concerned and the\n"
    "reason. A number that is no integer raises TypeError.\n"
    "\n"
    "The calls that read let other threads run meanwhile: threads of one program may read\n"
    "one store at once.";

const char *const kStoreDoc =
    "Store(path=\".\", prefix=None)\n"
    "\n"
    "The store in the directory path: its control file is the prefix of the directory's\n"
    "settings file config.klt (or \"prime\" without one) with \".ctl\"; its page files are\n"
    "that prefix, or prefix when given (as kaltro's -p), with the page number and \".klt\".\n"
    "Opening reads the settings file and the control file, and raises CannotReadError,\n"
    "BadPrefixError or DamagedControlError. len(store) is the number of stored primes.";

} // namespace

// Runs once at import, and the order matters: the exception classes exist before the translator
// that uses them, and Report and Range are registered before Store, whose generated signatures
// name them.
PYBIND11_MODULE(kaltro, m)
{
    m.doc() = kModuleDoc;
    m.attr("__version__") = py::str(KALTRO_VERSION);

    errors = new Errors;
    errors->base = PyErr_NewExceptionWithDoc("kaltro.Error", kErrorDoc, PyExc_Exception, nullptr);
    if (!errors->base)
        throw py::error_already_set();
    // The module attribute takes its own reference. The one in errors stays, so raise() still
    // works if a program deletes or replaces kaltro.Error.
    m.attr("Error") = py::handle(errors->base);
    for (size_t i = 0; i < std::size(kErrorClasses); ++i) {
        const std::string name = std::string("kaltro.") + kErrorClasses[i].name;
        // The base must exist by now, since it is the parent of each class. The part of the name
        // before the dot becomes the class's __module__, so tracebacks show kaltro.NotStoredError.
        errors->byKind[i] = PyErr_NewExceptionWithDoc(name.c_str(), kErrorClasses[i].doc, errors->base, nullptr);
        if (!errors->byKind[i])
            throw py::error_already_set();
        m.attr(kErrorClasses[i].name) = py::handle(errors->byKind[i]);
    }
    // Rethrowing is how the type of the exception is found. Whatever is not a kaltro::Error leaves
    // the lambda, and pybind11 passes it to the translators registered earlier; std::bad_alloc
    // becomes MemoryError that way. Release guards have been unwound by then, so raise() has the
    // lock.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown)
                std::rethrow_exception(thrown);
        } catch (const kaltro::Error &e) {
            raise(e);
        }
    });

    arrays = new ArrayMaker;
    arrays->array = py::module_::import("array").attr("array");
    // Any Python error while numpy is imported counts as numpy being absent, not only ImportError,
    // so a broken numpy does not stop the import of kaltro.
    try {
        py::module_ numpy = py::module_::import("numpy");
        arrays->empty = numpy.attr("empty");
        arrays->int32 = numpy.attr("int32");
    } catch (py::error_already_set &) {
        // Without numpy, primes() gives an array('i').
    }

    // The texts go through fsText() because pybind11's own conversion of std::string demands UTF-8
    // and would raise on a file name that is not. No constructor is bound, so Python gets a Report
    // only from verify().
    py::class_<kaltro::Report>(m, "Report",
                               "What verify() found: the store whole, or the first problem.\n"
                               "bool(report) is report.whole; str(report) the line that says it.")
        .def_readonly("whole", &kaltro::Report::whole, "True when every file is what kaltro writes.")
        .def_property_readonly(
            "file", [](const kaltro::Report &r) { return fsText(r.file); }, "When not whole: the file with the problem.")
        .def_property_readonly(
            "problem", [](const kaltro::Report &r) { return fsText(r.problem); }, "When not whole: what is wrong with it.")
        .def_readonly("offset", &kaltro::Report::offset,
                      "The first byte of file that differs from what kaltro writes, or -1.")
        .def_readonly("primes", &kaltro::Report::primes, "The primes stored.")
        .def_readonly("pages", &kaltro::Report::pages, "The pages that hold them.")
        .def_readonly("largest", &kaltro::Report::largest, "The largest stored prime (1 when none).")
        .def("__bool__", [](const kaltro::Report &r) { return r.whole; })
        .def("__str__", [](const kaltro::Report &r) { return fsText(r.text()); })
        .def("__repr__", [](const kaltro::Report &r) { return fsText("<kaltro.Report: " + r.text() + ">"); });

    // No constructor is bound; Store.range makes the objects. As __iter__ returns the object
    // itself, two loops over one Range share its place, and the second goes on where the first
    // stopped.
    py::class_<RangeWalk>(m, "Range",
                          "The stored primes of Store.range(a, b), walked lazily in increasing order: a\n"
                          "block of a page is read at a time, when the walk reaches it. It is its own\n"
                          "iterator and walks once; call Store.range again for another walk.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &RangeWalk::next);

    // Since __len__ is defined and __bool__ is not, a store without primes is false in a Python
    // condition.
    py::class_<PyStore>(m, "Store", kStoreDoc)
        .def(py::init([](const py::object &path, const py::object &prefix) {
                 kaltro::Location where(pathArgument(path));
                 // None leaves pagePrefix as Location set it.
                 if (!prefix.is_none())
                     where.pagePrefix = pathArgument(prefix);
                 // The optional lets the store be built inside the unlocked block and still be
                 // used after it.
                 std::optional<kaltro::Store> store;
                 {
                     py::gil_scoped_release unlocked;
                     store.emplace(where);
                 }
                 // Done with the lock held again, because copying path changes a Python reference
                 // count.
                 return PyStore{*store, path};
             }),
             py::arg("path") = ".", py::arg("prefix") = py::none())
        .def("__len__", [](const PyStore &s) { return s.store.primes(); })
        .def_readonly("path", &PyStore::path, "The directory of the store, as given.")
        .def_property_readonly("pages", [](const PyStore &s) { return s.store.pages(); },
                               "The pages that hold the stored primes: 0 to pages - 1.")
        .def_property_readonly("page_size", [](const PyStore &s) { return s.store.pageSize(); },
                               "The primes in a complete page.")
        .def_property_readonly("largest", [](const PyStore &s) { return s.store.largest(); },
                               "The largest stored prime; 1 when none is stored.")
        .def(
            "nth",
            [](const PyStore &s, Number n) {
                // The pattern of the reading methods: pybind11 converts the arguments before the
                // lambda runs and the result after it returns, both with the lock held. The body
                // in between may use only C++ values, so s.path is out of bounds here.
                py::gil_scoped_release unlocked;
                return s.store.nth(n.value);
            },
            py::arg("n"),
            "The n-th prime, n from 1 (nth(1) is 2). NotStoredError for n below 1 or above\n"
            "len(store).")
        .def(
            "count",
            [](const PyStore &s, Number x) {
                py::gil_scoped_release unlocked;
                return s.store.count(x.value);
            },
            py::arg("x"),
            "count(x): how many primes are at most x (0 below 2).\n"
            "count(a, b): how many primes are from a to b, both included (0 when a > b).\n"
            "NotStoredError for an x (a b) above the largest stored prime.")
        .def(
            "count",
            [](const PyStore &s, Number from, Number to) {
                // The two count overloads are told apart by the number of arguments.
                py::gil_scoped_release unlocked;
                return s.store.count(from.value, to.value);
            },
            py::arg("a"), py::arg("b"))
        .def(
            "next",
            [](const PyStore &s, Number x) {
                // A huge x arrives clamped, so next(10**30) asks about INT64_MAX and gets the
                // library's refusal, not an overflow error.
                py::gil_scoped_release unlocked;
                return s.store.next(x.value);
            },
            py::arg("x"), "The least prime above x. NotStoredError when x is not below the largest stored prime.")
        .def(
            "prev",
            [](const PyStore &s, Number x) {
                py::gil_scoped_release unlocked;
                return s.store.prev(x.value);
            },
            py::arg("x"),
            "The greatest prime below x. NotStoredError when x is 2 or less, or above the largest\n"
            "stored prime + 1 (a prime that is not stored may lie below it).")
        .def(
            "__contains__",
            [](const PyStore &s, Number x) {
                py::gil_scoped_release unlocked;
                return s.store.contains(x.value);
            },
            py::arg("x"), "x in store: whether x is prime. NotStoredError for an x above the largest stored prime.")
        .def(
            "primes", [](const PyStore &s, Number from, Number to) { return s.primes(from.value, to.value); },
            py::arg("a"), py::arg("b"),
            "The stored primes from a to b, both included, in increasing order: a numpy array of\n"
            "int32 when numpy is installed, else an array('i'). Filled in one pass, with at most\n"
            "one page in memory besides the array. NotStoredError for a b above the largest\n"
            "stored prime.")
        .def(
            "range",
            [](const PyStore &s, Number from, Number to) {
                py::gil_scoped_release unlocked;
                // A RangeWalk holds no Python objects, so it can be made without the lock. The
                // walk itself starts at the first next().
                return RangeWalk(s.store.range(from.value, to.value));
            },
            py::arg("a"), py::arg("b"),
            "The stored primes from a to b, both included, as a lazy iterator (a Range): a block\n"
            "of a page is read when the walk reaches it. NotStoredError for a b above the\n"
            "largest stored prime; the walk raises CannotReadError or DamagedPageError.")
        .def(
            "stats",
            [](const PyStore &s) {
                // Declared outside the block so that the survey can run unlocked while json.loads,
                // which is Python code, runs with the lock held.
                std::string json;
                {
                    py::gil_scoped_release unlocked;
                    json = survey::storeStatsJson(s.store);
                }
                return py::module_::import("json").attr("loads")(json);
            },
            "What the store holds, as `kaltro-query stats --json` gives it: a dict with primes,\n"
            "pages, page_size, largest_prime, bytes, first_prime and largest_gap (a dict with\n"
            "size, from and to; None with fewer than two primes). Reads every page once.")
        .def(
            "verify",
            [](const PyStore &s) {
                py::gil_scoped_release unlocked;
                return s.store.verify();
            },
            "Proves the store whole: every page file against the control file, its neighbours\n"
            "and a sieve of its own, and every byte of every file against what kaltro writes.\n"
            "Returns a Report; raises nothing but MemoryError.")
        .def("__repr__", [](const PyStore &s) {
            // repr() quotes the path and, for a str, escapes the surrogates of undecodable bytes,
            // so the text can be cast to UTF-8.
            return "<kaltro.Store " + py::repr(s.path).cast<std::string>() + ": " +
                   std::to_string(s.store.primes()) + " primes, up to " + std::to_string(s.store.largest()) + ">";
        });

    m.def(
        "verify",
        [](const py::object &path, const py::object &prefix) {
            // Passes the location straight to kaltro::verify() without building a Store, whose
            // constructor would throw on a damaged control file before there was a report.
            kaltro::Location where(pathArgument(path));
            if (!prefix.is_none())
                where.pagePrefix = pathArgument(prefix);
            // Holds to the end of the lambda, so both path conversions have to come before it.
            py::gil_scoped_release unlocked;
            return kaltro::verify(where);
        },
        py::arg("path") = ".", py::arg("prefix") = py::none(),
        "As Store(path, prefix).verify(), but a damaged control file is the report's problem,\n"
        "not an exception. Raises CannotReadError or BadPrefixError as Store() does.");
}
