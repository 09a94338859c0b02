// The extension module `_ralo`. Importing it runs none of the engine: the
// execution step only adds the module's attributes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* ralo_error_type() {
    // Created once per process and shared by every interpreter's module.
    static PyObject* type = PyErr_NewExceptionWithDoc("_ralo.RaloError", nullptr, PyExc_Exception, nullptr);
    return type;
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
