// The part of NumPy's C API the module uses, reached through the `_ARRAY_API` capsule with our own minimal
// declarations (NumPy's headers are not usable under the limited API). The array object's leading fields
// and the table slots used here are the same in NumPy 1.x and 2.x.
#pragma once

#include <cstddef>
#include <cstdint>

#include "py/python.hpp"

namespace varrow::py::numpy {

using npy_intp = Py_ssize_t;

// Element types by NumPy type number (x86-64 Linux: int64 is `long`, uint64 `unsigned long`).
enum TypeNum : int { bool_ = 0, int32 = 5, uint32 = 6, int64 = 7, uint64 = 8, float32 = 11, float64 = 12 };

struct ArrayFields {
    PyObject ob_base;
    char* data;
    int nd;
    npy_intp* dimensions;
    npy_intp* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
};

constexpr int c_contiguous_flag = 0x0001;
constexpr int aligned_flag = 0x0100;
constexpr int writeable_flag = 0x0400;

inline ArrayFields* fields(PyObject* a) { return reinterpret_cast<ArrayFields*>(a); }

// Fetches the function table on first use; false with the import's error set when NumPy cannot be had.
bool ensure_api();
// The ndarray type (ensure_api() must have succeeded).
PyTypeObject* array_type();
// Whether the array's dtype is equivalent to `type` (same kind, size and byte order; no casting).
bool dtype_is(PyObject* array, TypeNum type);
// A new 1-d array of `n` elements of `type` over `data`, whose base becomes `holder` (the reference is
// stolen, also on failure). nullptr with an error set on failure.
PyObject* array_over(TypeNum type, npy_intp n, void* data, PyObject* holder);
// NumPy's reshape with "any" order; nullptr with an error set on failure.
PyObject* reshape(PyObject* array, const npy_intp* dims, int nd);

}  // namespace varrow::py::numpy
