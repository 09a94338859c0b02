/*
 * Turns Python arguments into C++ values and C++ failures into Python exceptions for the rest of
 * the module. The argument readers return false with the Python error set, and the raising helpers
 * return null, so a caller can pass either straight on. Objects needed once per process live in
 * atomic slots, where threads racing to create one settle on a single winner. Access flags refuse
 * overlapping use of an object instead of waiting for it, and a recorded thread id limits who may
 * release Python objects once the interpreter is exiting.
 */
#include "py_common.hpp"

#include <fmt/format.h>

#include <thread>
#include <vector>

namespace ralo_py {

namespace {

// The thread the interpreter exits on, set once by the exit hook; no id
// until then.
std::atomic<std::thread::id>& exiting_thread() {
    static std::atomic<std::thread::id> id{};
    return id;
}

}  // namespace

// Until the exit is marked the stored id is the default one, which names no thread, and the answer
// is true everywhere. Afterwards it is true on the recorded thread alone.
bool may_release_objects() noexcept {
    const std::thread::id exiting = exiting_thread().load(std::memory_order_acquire);
    return exiting == std::thread::id() || exiting == std::this_thread::get_id();
}

// Records the calling thread, so it has to be called on the one the interpreter exits on.
void mark_interpreter_exit() noexcept { exiting_thread().store(std::this_thread::get_id(), std::memory_order_release); }

PyObject* ralo_error_type() {
    static std::atomic<PyObject*> type{nullptr};
    // Named after the module it lives in, like the classes, so that pickle
    // finds it again: an error raised in a worker process comes back whole.
    return once_object(type, [] {
        // Python splits this name at the last dot: the module is "ralo_sdk._ralo" and the class is
        // "RaloError".
        return PyErr_NewExceptionWithDoc(
            "ralo_sdk._ralo.RaloError",
            "A call the engine refused or could not carry out; the message says why.", PyExc_Exception,
            nullptr);
    });
}

PyObject* make_ralo_error(const std::string& text) {
    PyObject* type = ralo_error_type();
    if (type == nullptr) return nullptr;
    // With "replace", bytes that are not UTF-8 cannot turn the intended error into a decoding
    // error.
    PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return nullptr;
    return PyObject_CallOneArg(type, message.get());
}

// Returns null whatever happens, so a caller can return its result directly. If building the
// exception fails, that failure is the error left set.
PyObject* raise_ralo_error(const std::string& text) {
    PyRef error(make_ralo_error(text));
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

PyObject* raise_text(PyObject* type, const std::string& text) {
    PyRef message(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(type, message.get());
    return nullptr;
}

// Hands over the pending exception (owned, or null when there is none) and leaves none set, so
// Python code can run in between. Pair it with restore_raised_exception.
PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    // Before 3.12 the pending error is three pointers, and the value may not be an exception
    // instance yet. Normalising makes it one, and attaching the traceback lets a single object
    // carry everything.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Consumes the reference it is given. With null it leaves alone whatever error is set at the
// moment.
void restore_raised_exception(PyObject* exception) {
    if (exception == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    // PyErr_Restore takes over all three references: the new one to the type, the caller's to the
    // exception, and the new one returned for the traceback.
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

void add_argument_note(const char* name) {
    PyObject* value = take_raised_exception();
    if (value == nullptr) return;
    PyRef note(PyUnicode_FromFormat("while processing '%s'", name));
    // Where exceptions have no `add_note`, this call fails and the original error goes on without
    // the note.
    PyRef done(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
    // The original error matters more than its note.
    if (!done) PyErr_Clear();
    restore_raised_exception(value);
}

PyObject* raise_wrong_type(PyObject* value, const char* expected) {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    } else {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", Py_TYPE(value)->tp_name, expected);
    }
    return nullptr;
}

// The pointer is into a buffer kept by the str object and is valid only while that object lives,
// so read_str copies it. A str with lone surrogates has no UTF-8 form and fails with the error
// set.
const char* str_utf8(PyObject* value, Py_ssize_t* size) {
    if (!PyUnicode_Check(value)) {
        raise_wrong_type(value, "str");
        return nullptr;
    }
    return PyUnicode_AsUTF8AndSize(value, size);
}

bool read_str(PyObject* value, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = str_utf8(value, &size);
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool read_path(PyObject* value, std::string& out) {
    if (PyUnicode_Check(value)) return read_str(value, out);
    // What os.fspath takes besides str and bytes: an object whose type has
    // __fspath__ (bytes themselves stay refused, as for every text).
    if (PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__fspath__") != 1) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str' or 'os.PathLike'",
                     Py_TYPE(value)->tp_name);
        return false;
    }
    PyRef path(PyOS_FSPath(value));
    if (!path) return false;
    if (PyBytes_Check(path.get())) {
        // A path of bytes is the file system's encoding of its text.
        PyRef text(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get())));
        return text && read_str(text.get(), out);
    }
    return read_str(path.get(), out);
}

// One name gives 'a'; two give 'a' and 'b'; three give 'a', 'b', and 'c', with a comma before the
// conjunction.
std::string quoted_list(std::span<const std::string_view> names, std::string_view conjunction) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += names.size() == 2 ? fmt::format(" {} ", conjunction)
                                     : (i + 1 == names.size() ? fmt::format(", {} ", conjunction) : ", ");
        }
        out += fmt::format("'{}'", names[i]);
    }
    return out;
}

// Fills `out`, which needs room for every name, with borrowed references that last as long as
// `args` and `kwargs`; optional parameters not given stay null. For names {"directory", "script"},
// the call start("d", script=s) puts "d" in out[0] by position and s in out[1] by keyword.
bool bind_arguments(const char* display, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out) {
    const std::size_t total = names.size();
    const auto* name_at = names.begin();
    for (std::size_t i = 0; i < total; ++i) out[i] = nullptr;
    const auto given = static_cast<std::size_t>(args ? PyTuple_Size(args) : 0);
    if (given > total) {
        const char* verb = given == 1 ? "was" : "were";
        if (required == total) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zu %s given", display, total,
                         given, verb);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zu %s given",
                         display, required, total, given, verb);
        }
        return false;
    }
    for (std::size_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // `total` is one past the last valid index and stands for a name that matched nothing.
            std::size_t index = total;
            for (std::size_t i = 0; i < total; ++i) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name_at[i]) == 0) {
                    index = i;
                    break;
                }
            }
            if (index == total) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", display, key);
                return false;
            }
            // Keys of a dictionary are unique, so a filled slot was given by position: start("d",
            // directory="e") ends here.
            if (out[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", display, name_at[index]);
                return false;
            }
            out[index] = value;
        }
    }
    // Checked after both passes, since a keyword may fill a required parameter. start() reports 2
    // missing arguments: 'directory' and 'script'.
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < required; ++i) {
        if (out[i] == nullptr) missing.push_back(name_at[i]);
    }
    if (!missing.empty()) {
        // Every parameter of the module's methods may be given by position.
        PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s", display, missing.size(),
                     missing.size() == 1 ? "argument" : "arguments",
                     quoted_list(missing, "and").c_str());
        return false;
    }
    return true;
}

// The state counts the shared holders: 0 is free, 3 is three readers, -1 is one exclusive holder.
// A failed exchange reloads `current`, so the loop tests again whether an exclusive holder has
// come in. Refusal sets a Python error, so the interpreter is needed.
bool AccessFlag::acquire_shared() noexcept {
    long current = state_.load(std::memory_order_acquire);
    while (current >= 0) {
        if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
    }
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
}

bool AccessFlag::acquire_exclusive() noexcept {
    long expected = 0;
    // Succeeds only from 0, so one shared holder is enough to refuse it. The strong exchange
    // matters in this single try: a weak one may fail spuriously and report a borrow that does not
    // exist.
    if (state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return true;
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
}

// Takes over the reference to `created`. The loser of a race drops its own object and returns the
// winner's, which the failed exchange left in `expected`. The slot keeps the reference, so callers
// must not release the result.
PyObject* publish_once(std::atomic<PyObject*>& slot, PyObject* created) {
    PyObject* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return expected;
    }
    return created;
}

PyObject* once_python_class(std::atomic<PyObject*>& slot, const char* source, const char* name) {
    return once_object(slot, [&]() -> PyObject* {
        PyRef globals(PyDict_New());
        if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) return nullptr;
        // Classes and functions defined by the source take their `__module__` from this name.
        PyRef module_name(PyUnicode_FromString("ralo_sdk._ralo"));
        if (!module_name || PyDict_SetItemString(globals.get(), "__name__", module_name.get()) < 0) return nullptr;
        PyRef code(Py_CompileString(source, "<ralo_sdk._ralo>", Py_file_input));
        if (!code) return nullptr;
        PyRef ran(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
        if (!ran) return nullptr;
        PyObject* created = PyDict_GetItemString(globals.get(), name);
        if (created == nullptr) {
            PyErr_Format(PyExc_RuntimeError, "internal error: the class %s is missing", name);
            return nullptr;
        }
        // The lookup gives a borrowed reference owned by `globals`, which is released on return,
        // so the slot needs one of its own.
        return Py_NewRef(created);
    });
}

PyObject* once_type(std::atomic<PyObject*>& slot, PyType_Spec& spec) {
    return once_object(slot, [&] { return PyType_FromSpec(&spec); });
}

}  // namespace ralo_py
