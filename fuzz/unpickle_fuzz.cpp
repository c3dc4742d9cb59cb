// Unpickles the input in an embedded interpreter, with an unpickler that resolves only the
// extension's five picklable classes, as a program taking pickles from elsewhere should.
// Invariants: unpickling gives an object or a Python exception, never a crash; what unpickles
// pickles again to an equal object and works: a template compiles, a compiled template
// matches, configurations make matchers. A failed check or a SystemError (an error the
// extension raised badly) aborts.
#include <pybind11/embed.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace py = pybind11;

namespace {

constexpr const char* kChecks = R"(
import io, pickle, struct
import numpy as np
import _quillet as q

CLASSES = ("Template", "CompiledTemplate", "MatchConfig", "CompileConfig", "Match")


# The pure-Python unpickler: the C one sizes its memo by the largest index a pickle names, so
# four bytes can make it allocate gigabytes, which is CPython's affair and not under test here.
# For the same reason BYTEARRAY8 may not declare more bytes than the pickle holds: Python
# makes the bytearray before reading into it, and a few bytes declaring 4 GiB went past the
# fuzzer's memory limit.
class OnlyQuillet(pickle._Unpickler):
    dispatch = dict(pickle._Unpickler.dispatch)

    def __init__(self, data):
        super().__init__(io.BytesIO(data))
        self.size = len(data)

    def find_class(self, module, name):
        if module == "_quillet" and name in CLASSES:
            return getattr(q, name)
        raise pickle.UnpicklingError(f"{module}.{name} is not allowed")

    def load_bytearray8(self):
        (n,) = struct.unpack("<Q", self.read(8))
        if n > self.size:
            raise pickle.UnpicklingError("pickle data was truncated")
        b = bytearray(n)
        self.readinto(b)
        self.append(b)

    dispatch[pickle.BYTEARRAY8[0]] = load_bytearray8


SCENE = np.random.default_rng(0).integers(0, 256, (40, 48), dtype=np.uint8)


def use(obj):
    if isinstance(obj, q.Template):
        obj.compile_no_rotation()
    elif isinstance(obj, q.CompiledTemplate):
        obj.matcher().match_image(SCENE)
    elif isinstance(obj, q.MatchConfig):
        q.Template(SCENE[:8, :8]).compile_no_rotation().matcher(obj).match_image(SCENE)


def check(data):
    try:
        obj = OnlyQuillet(data).load()
    except SystemError:
        raise
    except Exception:
        return
    if type(obj).__module__ != "_quillet":
        return  # plain values (ints, tuples, ...) built from the pickle's own opcodes
    try:
        again = pickle.loads(pickle.dumps(obj))
    except TypeError:
        return  # made without its state (NEWOBJ alone): every use of it raises TypeError
    # A Match may hold NaN, which equals nothing; its state is compared bit for bit instead.
    if isinstance(obj, q.Match):
        assert np.array(obj.__getstate__()).tobytes() == np.array(again.__getstate__()).tobytes()
    else:
        assert again == obj and hash(again) == hash(obj), obj
    try:
        use(obj)
    except (SystemError, AssertionError):
        raise
    except Exception:
        pass
)";

py::object checker;

}  // namespace

// Python raises MemoryError when an allocation fails, as for a pickle declaring a string of
// exabytes; ASan must return null for it to see the failure. The interpreter keeps objects
// until exit, which a leak check would report.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static py::scoped_interpreter interpreter;
    py::module_::import("sys").attr("path").attr("insert")(0, QUILLET_PYTHON_DIR);
    py::dict scope;
    py::exec(kChecks, scope);
    checker = scope["check"];
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        checker(py::bytes(reinterpret_cast<const char*>(data), size));
    } catch (const py::error_already_set& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
    return 0;
}
