#pragma once

// Small helpers shared by the module's classes: an owning reference, the
// exception class, argument reading with the interpreter's own error texts,
// and the per-object access flag.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ralo_runtime/exit.hpp"
#include "ralo_runtime/quote.hpp"

namespace ralo_py {

// Whether the calling thread may let go of Python objects as it unwinds:
// always until the interpreter begins to exit (the module's exit hook),
// then only on the thread that exits it. Once the interpreter finalises,
// any other thread that waits for the interpreter lock is ended by the
// interpreter itself, and that end unwinds through the C++ frames on its
// stack without the lock held: what their destructors would release is
// left to the process's end instead.
bool may_release_objects() noexcept;
// Called by the exit hook, on the thread the interpreter exits on.
void mark_interpreter_exit() noexcept;

// One owned reference; null when empty. Its destructor lets go of the
// reference only where may_release_objects allows.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
    static PyRef borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    PyRef& operator=(PyRef&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() {
        if (p_ != nullptr && may_release_objects()) Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// "ralo_sdk._ralo.RaloError", created once per process on first use. Null
// with the error set when it cannot be created.
PyObject* ralo_error_type();

// Raises `type` with `text` whole (a NUL byte in it does not cut it short;
// invalid UTF-8 is replaced); always returns null.
PyObject* raise_text(PyObject* type, const std::string& text);

// Raises RaloError(text); always returns null.
PyObject* raise_ralo_error(const std::string& text);

// A RaloError instance carrying `text` (new reference), or null with the
// error set.
PyObject* make_ralo_error(const std::string& text);

// The exception being raised, taken out of the interpreter's error
// indicator (new reference, normalised, its traceback attached), or null
// when none is being raised; and the way back in.
PyObject* take_raised_exception();
void restore_raised_exception(PyObject* exception);

// Adds the note "while processing '{name}'" to the exception being raised.
void add_argument_note(const char* name);

// TypeError "'{type}' object is not an instance of '{expected}'", or
// "'None' is not an instance of '{expected}'" for None. Returns null.
PyObject* raise_wrong_type(PyObject* value, const char* expected);

using ralo_runtime::quote_escaped;

// The names in single quotes, joined as a sentence lists them: "'a' and
// 'b'", "'a', 'b', or 'c'" (with `conjunction` "or").
std::string quoted_list(std::span<const std::string_view> names, std::string_view conjunction);

// UTF-8 text of a str (or subclass); null with TypeError naming `str`
// otherwise, or the encoding error of a lone surrogate.
const char* str_utf8(PyObject* value, Py_ssize_t* size);
bool read_str(PyObject* value, std::string& out);

// The text of a path given as a str or an os.PathLike (os.fspath's result);
// TypeError "'{type}' object is not an instance of 'str' or 'os.PathLike'"
// for anything else.
bool read_path(PyObject* value, std::string& out);

// Binds positional and keyword arguments to `names` (in order; the first
// `required` must be given) the way the interpreter words its call errors,
// naming the method as "{display}()". The slots of `out` receive borrowed
// references, null for an argument left out. False with TypeError set.
bool bind_arguments(const char* display, PyObject* args, PyObject* kwargs, std::initializer_list<const char*> names,
                    std::size_t required, PyObject** out);

// The reader/writer flag each instance carries: many readers or one
// writer, tested without waiting.
class AccessFlag {
public:
    // RuntimeError "Already mutably borrowed" when a writer holds it.
    bool acquire_shared() noexcept;
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_acq_rel); }
    // RuntimeError "Already borrowed" when anyone holds it.
    bool acquire_exclusive() noexcept;
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<long> state_{0};  // >0 readers, -1 writer
};

class SharedAccess {
public:
    explicit SharedAccess(AccessFlag& flag) noexcept : flag_(flag), held_(flag.acquire_shared()) {}
    ~SharedAccess() {
        if (held_) flag_.release_shared();
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    explicit operator bool() const noexcept { return held_; }

private:
    AccessFlag& flag_;
    bool held_;
};

// The object kept in `slot`, made by `make` (a new reference, or null with
// the error set) on first use. Of two threads racing to make it, one object
// wins and the other is dropped; a failed make is tried again on the next
// use. The object stays for the life of the process.
PyObject* publish_once(std::atomic<PyObject*>& slot, PyObject* created);
template <class Make>
PyObject* once_object(std::atomic<PyObject*>& slot, Make&& make) {
    if (PyObject* existing = slot.load(std::memory_order_acquire)) return existing;
    PyObject* created = make();
    if (created == nullptr) return nullptr;
    return publish_once(slot, created);
}

// The class (or function) `name` that the Python `source` defines, made once
// per process (run in a namespace of its own, as a module named
// "ralo_sdk._ralo") and kept in `slot`. Null with the error set on failure.
PyObject* once_python_class(std::atomic<PyObject*>& slot, const char* source, const char* name);

// Builds a heap class that Python can neither instantiate nor subclass,
// once per process (later calls return the same object). Null with the
// error set on failure.
PyObject* once_type(std::atomic<PyObject*>& slot, PyType_Spec& spec);

// The object layout of every class of the module: the header, the C++
// payload and the access flag.
template <class Payload>
struct Instance {
    PyObject_HEAD
    Payload payload;
    AccessFlag access;
};

template <class Payload>
Payload& payload_of(PyObject* self) {
    return reinterpret_cast<Instance<Payload>*>(self)->payload;
}

// A new instance of a class made by once_type, its payload built in place
// from `args`. Null with the error set.
template <class Payload, class... Args>
PyObject* new_instance(PyObject* type, Args&&... args) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
    PyObject* self = alloc(tp, 0);
    if (self == nullptr) return nullptr;
    auto* inst = reinterpret_cast<Instance<Payload>*>(self);
    new (&inst->payload) Payload(std::forward<Args>(args)...);
    new (&inst->access) AccessFlag();
    return self;
}

// Releases the payload (with the interpreter let go of, so that whatever
// the engine does while tearing it down never waits on a thread that wants
// the interpreter), then the object and its reference to the class. In a
// child forked after the engine started, the payload is the parent's engine
// state: it is left as it is, never torn down there.
template <class Payload>
void dealloc_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* inst = reinterpret_cast<Instance<Payload>*>(self);
    if (!ralo_runtime::in_forked_child()) {
        Py_BEGIN_ALLOW_THREADS
        inst->payload.~Payload();
        Py_END_ALLOW_THREADS
    }
    inst->access.~AccessFlag();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

}  // namespace ralo_py
