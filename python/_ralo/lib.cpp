// The extension module `_ralo`. Importing it runs none of the engine: the
// execution step only adds the module's attributes (and the exit hook that
// stops the engine's threads before the interpreter finalises).
#include "bridge.hpp"
#include "classes.hpp"
#include "py_common.hpp"

namespace {

int add_class(PyObject* module, const char* name, PyObject* type) {
    if (type == nullptr) return -1;
    return PyModule_AddObjectRef(module, name, type);
}

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "expected a module object");
        return -1;
    }
    if (PyModule_AddStringConstant(module, "__version__", RALO_VERSION) < 0) return -1;
    PyObject* error = ralo_py::ralo_error_type();
    if (error == nullptr || PyModule_AddObjectRef(module, "RaloError", error) < 0) return -1;
    if (add_class(module, "Session", ralo_py::session_type()) < 0 ||
        add_class(module, "EventStream", ralo_py::event_stream_type()) < 0 ||
        add_class(module, "MockProvider", ralo_py::mock_provider_type()) < 0) {
        return -1;
    }
    return ralo_py::install_exit_hook() ? 0 : -1;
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
