// The extension module `_ralo`. Importing it runs none of the engine: the
// execution step only adds the module's attributes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

namespace {

// The exception class, created on first use and shared by every module
// object of the process. A failed creation leaves the error set and is
// tried again on the next use; of two threads racing, one class wins.
PyObject* ralo_error_type() {
    static std::atomic<PyObject*> type{nullptr};
    if (PyObject* existing = type.load(std::memory_order_acquire)) return existing;
    PyObject* created = PyErr_NewExceptionWithDoc("_ralo.RaloError", nullptr, PyExc_Exception, nullptr);
    if (created == nullptr) return nullptr;
    PyObject* expected = nullptr;
    if (!type.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return expected;
    }
    return created;
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    if (PyModule_AddStringConstant(module, "__version__", RALO_VERSION) < 0) return -1;
    PyObject* error = ralo_error_type();
    if (error == nullptr) return -1;
    return PyModule_AddObjectRef(module, "RaloError", error);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_ralo",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__ralo() { return PyModuleDef_Init(&module_def); }
