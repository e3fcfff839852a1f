// The module frame shared by every entry routine: parsed call state and argument conversion, array borrows
// and flat views, the shared checks, lock release and result packing. Entry routines convert and check
// with the interpreter lock held, hand plain spans and records to an engine inside `without_gil`, and pack
// its result; any Python error is carried out of them as the `Raised` exception.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/numpy.hpp"
#include "py/python.hpp"

namespace varrow::py {

// A Python exception has been set; unwind to the call path, which returns it to the interpreter.
struct Raised {};

// Sets `type` with `message` and throws Raised.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void value_error(const std::string& message) { raise(PyExc_ValueError, message); }
// Throws Raised when an error is set (after a failed C-API call), or SystemError when none is.
[[noreturn]] void raise_current();

// Whether this thread may touch Python objects: not while it has let the interpreter lock go (see
// without_gil), nor once the interpreter is being finalised. NB: from then on a thread other than the
// finalising one that tries to take the lock back is ended (pthread_exit, a forced unwind through our
// frames); what unwinds must leave Python alone. The finalising thread itself merely keeps (leaks) what it
// would have released.
bool python_usable() noexcept;

// Owned reference.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}  // takes ownership
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr && python_usable()) Py_DECREF(p_);
    }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A new reference or Raised.
inline Ref checked(PyObject* p) {
    if (p == nullptr) raise_current();
    return Ref(p);
}
inline Ref none() {
    Py_INCREF(Py_None);
    return Ref(Py_None);
}

using numpy::TypeNum;

template <class T>
constexpr TypeNum type_num_of() {
    if constexpr (std::is_same_v<T, double>) return TypeNum::float64;
    else if constexpr (std::is_same_v<T, float>) return TypeNum::float32;
    else if constexpr (std::is_same_v<T, std::int32_t>) return TypeNum::int32;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return TypeNum::uint32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return TypeNum::int64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return TypeNum::uint64;
    else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint8_t>) return TypeNum::bool_;
    else static_assert(sizeof(T) == 0, "no NumPy element type for T");
}

// A converted array argument, borrowed for the length of the call.
struct Array {
    PyObject* obj;
    const char* name;  // the parameter's name, used in messages
    TypeNum type;

    int ndim() const { return numpy::fields(obj)->nd; }
    std::size_t dim(int k) const { return static_cast<std::size_t>(numpy::fields(obj)->dimensions[k]); }
    // Flat element count: the product of the dimensions (1 for no dimensions).
    std::size_t size() const;
    bool c_contiguous() const { return numpy::fields(obj)->flags & numpy::c_contiguous_flag; }
    // Whether the first element sits at a multiple of the element size (always true with no elements).
    bool aligned() const;
    void* data() const { return numpy::fields(obj)->data; }
};

// Flat views (row-major order): "{name} must be C-contiguous" when the array is not C-contiguous, then
// "{name} must be aligned" when its elements cannot be read through a typed pointer.
void require_flat(const Array& a);
template <class T>
std::span<const T> sl(const Array& a) {
    require_flat(a);
    return {static_cast<const T*>(a.data()), a.size()};
}
template <class T>
std::span<T> sl_mut(const Array& a) {
    require_flat(a);
    return {static_cast<T*>(a.data()), a.size()};
}

// Whether an output that is written flat has rows of `width` elements: true for an array of at most one
// dimension and for a two-dimensional one whose second dimension is `width`, false for any other shape
// (a right-sized array of the wrong shape would be written in the wrong layout).
bool rows_of(const Array& a, std::size_t width);

// "{names} must have equal length" unless the lengths agree (names is one literal, e.g. "t, df").
void check_len(const char* names, std::initializer_list<std::size_t> lengths);
// "{name} must hold only finite values" at the first NaN or infinity.
void check_finite(std::span<const double> values, const char* name);
// "{name} index out of range" at the first id not below n.
void check_ids(std::span<const std::uint32_t> ids, std::uint64_t n, const char* name);

enum class Access { shared, exclusive };

// Parameter table of one function, read from its text signature "name(a, b, c=1)": every parameter is
// positional-or-keyword, and the ones with a default come last.
struct Signature {
    std::string function;
    std::vector<std::string> params;
    std::size_t required = 0;

    static Signature parse(std::string_view text_signature);
};

// One call: the parsed parameter slots and everything the conversions borrowed. Conversions take the
// parameter index (signature order) and re-raise a TypeError as "argument '{name}': {message}".
class Call {
public:
    Call(const Signature& sig, PyObject* args, PyObject* kwargs);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool given(std::size_t i) const;  // present and not None
    const char* param(std::size_t i) const;

    Array array(std::size_t i, TypeNum type, Access access = Access::shared);
    Array array2d(std::size_t i, TypeNum type, Access access = Access::shared);
    std::optional<Array> opt_array(std::size_t i, TypeNum type, Access access = Access::shared);
    template <class T>
    Array in(std::size_t i) { return array(i, type_num_of<T>(), Access::shared); }
    template <class T>
    Array out(std::size_t i) { return array(i, type_num_of<T>(), Access::exclusive); }

    std::size_t index(std::size_t i, std::size_t dflt = 0);
    std::optional<std::size_t> opt_index(std::size_t i);
    std::uint64_t u64(std::size_t i, std::uint64_t dflt = 0);
    std::uint32_t u32(std::size_t i, std::uint32_t dflt = 0);
    double f64(std::size_t i, double dflt = 0);
    float f32(std::size_t i, float dflt = 0);
    bool flag(std::size_t i, bool dflt = false);
    std::optional<bool> opt_flag(std::size_t i);
    std::vector<double> f64_list(std::size_t i);
    std::optional<std::vector<double>> opt_f64_list(std::size_t i);
    std::vector<std::uint64_t> u64_list(std::size_t i);
    std::vector<std::size_t> index_list(std::size_t i);
    std::string text(std::size_t i, std::string_view dflt = {});

private:
    template <class F>
    auto convert(std::size_t i, F&& f);
    const Signature& sig_;
    std::vector<PyObject*> slots_;
    std::vector<std::uint64_t> borrows_;
};

namespace detail {
// PyEval_SaveThread and PyEval_RestoreThread, recording for python_usable() that the lock is away.
PyThreadState* release_lock() noexcept;
void retake_lock(PyThreadState* state);
// Reports an exception of no C++ type that passed through a call and throws the internal failure.
[[noreturn]] void foreign_exception();
}  // namespace detail

// Runs f with the interpreter lock released; the lock is re-acquired also when f throws.
// NB: at interpreter exit, taking the lock back ends a daemon thread with a forced unwind (pthread_exit), which
// must go on to the thread's end: it is rethrown wherever it is caught, and the lock is taken back outside any
// handler, once, so that nothing retakes it while the thread is being ended.
template <class F>
auto without_gil(F&& f) {
    using Result = decltype(f());
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;  // unused for void
    std::exception_ptr failure;
    bool foreign = false;
    PyThreadState* state = detail::release_lock();
    try {
        if constexpr (std::is_void_v<Result>) f();
        else result.emplace(f());
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended inside f goes on to its end without the lock
    } catch (...) {
        // NB: an exception of another language cannot be kept (current_exception() is empty); it is reported
        // as an internal failure once the lock is back.
        failure = std::current_exception();
        foreign = !failure;
    }
    detail::retake_lock(state);
    if (failure) std::rethrow_exception(failure);
    if (foreign) detail::foreign_exception();
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// The allocator of `ResultBuffer`: elements are default-initialised, which leaves the plain numbers of a
// result untouched until the engine writes them.
template <class T>
struct UninitializedAllocator {
    using value_type = T;
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
        else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const UninitializedAllocator&, const UninitializedAllocator&) { return true; }
};

// A result whose length the arguments fix, taken at that length before any other sizeable allocation or
// work of the call (so that one no memory can hold is MemoryError at once), written once by the engine
// through a span, and handed to NumPy as the returned array's buffer.
template <class T>
using ResultBuffer = std::vector<T, UninitializedAllocator<T>>;

// Result packing. Vectors become 1-d arrays over their own buffer (ownership moves to a holder object that
// is the array's base); bool results use one byte per element.
Ref to_array(std::vector<double>&& v);
Ref to_array(std::vector<float>&& v);
Ref to_array(std::vector<std::uint32_t>&& v);
Ref to_array(ResultBuffer<double>&& v);
Ref to_array(ResultBuffer<float>&& v);
Ref to_array(ResultBuffer<std::uint32_t>&& v);
Ref to_bool_array(std::vector<std::uint8_t>&& v);
// A row-major view of the given shape; the 1-d array is released (the view keeps the buffer alive).
Ref reshape(Ref array, std::initializer_list<std::size_t> shape);
// A tuple of the given objects, in order (the references are moved in).
Ref tuple(std::initializer_list<Ref*> items);
Ref to_list(const std::vector<double>& v);
Ref to_list(const std::vector<std::size_t>& v);
Ref to_float(double v);
Ref to_bool(bool v);

// A dictionary filled in insertion order.
class Dict {
public:
    Dict();
    void set(const char* key, Ref value);
    Ref take() { return std::move(dict_); }

private:
    Ref dict_;
};

}  // namespace varrow::py
