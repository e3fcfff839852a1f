#include "py/numpy.hpp"

namespace varrow::py::numpy {

namespace {

void** api = nullptr;

// Slots of the NumPy function table.
constexpr int slot_array_type = 2;
constexpr int slot_descr_from_type = 45;
constexpr int slot_new_from_descr = 94;
constexpr int slot_newshape = 135;
constexpr int slot_equiv_types = 182;
constexpr int slot_set_base_object = 282;

struct Dims {
    npy_intp* ptr;
    int len;
};

using DescrFromType = PyObject* (*)(int);
using NewFromDescr = PyObject* (*)(PyTypeObject*, PyObject*, int, const npy_intp*, const npy_intp*, void*, int,
                                   PyObject*);
using Newshape = PyObject* (*)(PyObject*, Dims*, int);
using EquivTypes = unsigned char (*)(PyObject*, PyObject*);
using SetBaseObject = int (*)(PyObject*, PyObject*);

template <class F>
F fn(int slot) {
    return reinterpret_cast<F>(api[slot]);
}

}  // namespace

bool ensure_api() {
    if (api != nullptr) return true;
    // NumPy 2 moved the module; asking for the old name there would only earn a deprecation warning.
    PyObject* module = PyImport_ImportModule("numpy._core.multiarray");
    if (module == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
        PyErr_Clear();
        module = PyImport_ImportModule("numpy.core.multiarray");
        if (module == nullptr) return false;
    }
    PyObject* capsule = PyObject_GetAttrString(module, "_ARRAY_API");
    Py_DECREF(module);
    if (capsule == nullptr) return false;
    void* table = PyCapsule_GetPointer(capsule, nullptr);
    Py_DECREF(capsule);  // the table lives in NumPy's module, which is never unloaded
    if (table == nullptr) return false;
    api = static_cast<void**>(table);
    return true;
}

PyTypeObject* array_type() { return static_cast<PyTypeObject*>(api[slot_array_type]); }

bool dtype_is(PyObject* array, TypeNum type) {
    PyObject* want = fn<DescrFromType>(slot_descr_from_type)(type);
    if (want == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool same = fn<EquivTypes>(slot_equiv_types)(fields(array)->descr, want) != 0;
    Py_DECREF(want);
    return same;
}

PyObject* array_over(TypeNum type, npy_intp n, void* data, PyObject* holder) {
    PyObject* descr = fn<DescrFromType>(slot_descr_from_type)(type);  // reference stolen below
    if (descr == nullptr) {
        Py_DECREF(holder);
        return nullptr;
    }
    npy_intp dims[1] = {n};
    PyObject* arr = fn<NewFromDescr>(slot_new_from_descr)(array_type(), descr, 1, dims, nullptr, data,
                                                           c_contiguous_flag | aligned_flag | writeable_flag,
                                                           nullptr);
    if (arr == nullptr) {
        Py_DECREF(holder);
        return nullptr;
    }
    if (fn<SetBaseObject>(slot_set_base_object)(arr, holder) != 0) {  // steals holder, also on failure
        Py_DECREF(arr);
        return nullptr;
    }
    return arr;
}

PyObject* reshape(PyObject* array, const npy_intp* dims, int nd) {
    Dims d{const_cast<npy_intp*>(dims), nd};
    constexpr int any_order = -1;
    return fn<Newshape>(slot_newshape)(array, &d, any_order);
}

}  // namespace varrow::py::numpy
