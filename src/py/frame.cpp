#include "py/frame.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/failure.hpp"

namespace varrow::py {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw Raised{};
}

void raise_current() {
    if (PyErr_Occurred() == nullptr)
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw Raised{};
}

namespace {

// Set from the moment this thread lets the interpreter lock go in without_gil until it has it back.
// (Initial-exec for the reason given beside the pool's housekeeping records.)
[[gnu::tls_model("initial-exec")]] thread_local bool lock_released = false;

}  // namespace

bool python_usable() noexcept { return !lock_released && Py_IsInitialized(); }

namespace detail {

PyThreadState* release_lock() noexcept {
    PyThreadState* state = PyEval_SaveThread();
    lock_released = true;
    return state;
}

void retake_lock(PyThreadState* state) {
    PyEval_RestoreThread(state);  // does not return in a thread that the interpreter's finalisation ends
    lock_released = false;
}

void foreign_exception() { platform::fail("an exception of no C++ type passed through the call"); }

}  // namespace detail

namespace {

std::string type_name(PyObject* obj) {
    Ref name(PyType_GetQualName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return "?";
    }
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &len);
    if (s == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, static_cast<std::size_t>(len));
}

[[noreturn]] void cannot_convert(PyObject* obj, const char* wanted) {
    raise(PyExc_TypeError, "'" + type_name(obj) + "' object cannot be converted to '" + wanted + "'");
}

// Re-raises a pending TypeError as "argument '{name}': {message}", keeping its cause; other errors pass.
void rewrap_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), trace(tb);
    Ref text(v ? PyObject_Str(v.get()) : nullptr);
    if (!text) {
        PyErr_Clear();
        text = Ref(PyUnicode_FromString(""));
    }
    Ref message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!message) return;  // the formatting error stays set
    Ref wrapped(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    if (!wrapped) return;
    if (v) {
        if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(wrapped.get(), cause);
    }
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

// ---- array borrows ----------------------------------------------------------------------------------
// Registered memory ranges of the arrays that running calls hold.
struct Borrow {
    std::uint64_t id;
    std::uintptr_t lo, hi;  // [lo, hi) bytes; empty for arrays with no elements
    bool exclusive;
};
// NB: guarded by a lock of its own rather than the interpreter's: a call that the interpreter's finalisation
// ends releases its borrows while unwinding without the interpreter lock, possibly while the process runs its
// exit handlers, so the registry is also never destroyed.
struct BorrowRegistry {
    std::mutex lock;
    std::vector<Borrow> borrows;
    std::uint64_t next_id = 1;
};
BorrowRegistry& registry = *new BorrowRegistry;
// NB: the calls that held borrows in other threads do not exist in a forked child and would never
// release them, refusing its arrays for ever.
[[maybe_unused]] const int borrows_dropped_at_fork = pthread_atfork(
    [] { registry.lock.lock(); }, [] { registry.lock.unlock(); },
    [] {
        registry.borrows.clear();
        registry.lock.unlock();
    });

std::intptr_t item_size(TypeNum type) {
    switch (type) {
        case TypeNum::bool_: return 1;
        case TypeNum::int32: case TypeNum::uint32: case TypeNum::float32: return 4;
        default: return 8;
    }
}

std::pair<std::uintptr_t, std::uintptr_t> extent(PyObject* obj, TypeNum type) {
    auto* f = numpy::fields(obj);
    std::intptr_t itemsize = item_size(type);
    auto base = reinterpret_cast<std::intptr_t>(f->data);
    std::intptr_t lo = base, hi = base + itemsize;
    for (int k = 0; k < f->nd; ++k) {
        if (f->dimensions[k] == 0) return {0, 0};
        std::intptr_t span = (f->dimensions[k] - 1) * f->strides[k];
        if (span < 0) lo += span;
        else hi += span;
    }
    return {static_cast<std::uintptr_t>(lo), static_cast<std::uintptr_t>(hi)};
}

std::uint64_t register_borrow(PyObject* obj, TypeNum type, const char* name, Access access) {
    bool exclusive = access == Access::exclusive;
    if (exclusive && !(numpy::fields(obj)->flags & numpy::writeable_flag))
        platform::fail(std::string("array '") + name + "' is not writeable");
    auto [lo, hi] = extent(obj, type);
    std::lock_guard guard(registry.lock);
    for (const Borrow& b : registry.borrows) {
        bool overlap = lo < hi && b.lo < b.hi && lo < b.hi && b.lo < hi;
        if (overlap && (exclusive || b.exclusive))
            platform::fail(std::string("array '") + name + "' is already borrowed");
    }
    registry.borrows.push_back({registry.next_id, lo, hi, exclusive});
    return registry.next_id++;
}

void release_borrow(std::uint64_t id) {
    std::lock_guard guard(registry.lock);
    auto& borrows = registry.borrows;
    auto it = std::find_if(borrows.begin(), borrows.end(), [id](const Borrow& b) { return b.id == id; });
    if (it != borrows.end()) borrows.erase(it);
}

// ---- scalar conversions -----------------------------------------------------------------------------
std::size_t to_index(PyObject* obj) {
    Ref idx = checked(PyNumber_Index(obj));
    std::size_t v = PyLong_AsSize_t(idx.get());
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw Raised{};
    return v;
}

std::uint64_t to_u64(PyObject* obj) {
    Ref idx = checked(PyNumber_Index(obj));
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Raised{};
    return v;
}

std::uint32_t to_u32(PyObject* obj) {
    Ref idx = checked(PyNumber_Index(obj));
    long long v = PyLong_AsLongLong(idx.get());
    if (v == -1 && PyErr_Occurred()) throw Raised{};
    if (v < 0 || v > 0xFFFFFFFFll) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(v);
}

double to_f64(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw Raised{};
    return v;
}

bool is_numpy_bool(PyObject* obj) {
    // NumPy 1.x names its bool scalar type "numpy.bool_", NumPy 2 "numpy.bool": both are the same scalar.
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    Ref name(PyType_GetName(Py_TYPE(obj)));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    const char* m = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), nullptr) : nullptr;
    const char* n = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
    if (m == nullptr || n == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(m, "numpy") == 0 && (std::strcmp(n, "bool_") == 0 || std::strcmp(n, "bool") == 0);
}

bool to_flag(PyObject* obj) {
    if (PyBool_Check(obj)) return obj == Py_True;
    if (!is_numpy_bool(obj)) cannot_convert(obj, "bool");
    // __bool__ is looked up on the type, as the interpreter does for special methods.
    Ref method(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__bool__"));
    if (!method) {
        PyErr_Clear();
        raise(PyExc_TypeError, "object of type '" + type_name(obj) + "' does not define a '__bool__' conversion");
    }
    Ref result = checked(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
    if (!PyBool_Check(result.get())) cannot_convert(result.get(), "bool");
    return result.get() == Py_True;
}

template <class T, class Elem>
std::vector<T> to_list_of(PyObject* obj, Elem&& elem) {
    if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "a str cannot be taken as a sequence of numbers");
    if (!PySequence_Check(obj)) cannot_convert(obj, "Sequence");
    std::vector<T> out;
    // NB: len() is only a hint (a sequence may claim far more items than it yields), so it never
    // reserves more than a small bound; iteration decides the length.
    constexpr Py_ssize_t max_reserved = 4096;
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) PyErr_Clear();
    else out.reserve(static_cast<std::size_t>(std::min(hint, max_reserved)));
    Ref it = checked(PyObject_GetIter(obj));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item(raw);
        out.push_back(elem(item.get()));
    }
    if (PyErr_Occurred()) throw Raised{};
    return out;
}

Ref vector_holder(void* owner, void (*release)(void*));

}  // namespace

// ---- signature and parsing --------------------------------------------------------------------------

Signature Signature::parse(std::string_view text) {
    Signature sig;
    auto open = text.find('(');
    sig.function = std::string(text.substr(0, open));
    std::string_view rest = text.substr(open + 1, text.rfind(')') - open - 1);
    while (!rest.empty()) {
        auto comma = rest.find(", ");
        std::string_view item = rest.substr(0, comma);
        auto eq = item.find('=');
        sig.params.emplace_back(item.substr(0, eq));
        if (eq == std::string_view::npos) ++sig.required;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    }
    return sig;
}

namespace {

std::string quoted_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

}  // namespace

Call::Call(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(sig), slots_(sig.params.size()) {
    const std::string fn = sig.function + "()";
    std::size_t n_params = sig.params.size();
    auto n_pos = static_cast<std::size_t>(PyTuple_Size(args));
    if (n_pos > n_params) {
        const char* verb = n_pos == 1 ? "was" : "were";
        std::string takes = sig.required == n_params
                                ? std::to_string(n_params)
                                : "from " + std::to_string(sig.required) + " to " + std::to_string(n_params);
        raise(PyExc_TypeError, fn + " takes " + takes + " positional arguments but " + std::to_string(n_pos) +
                                   " " + verb + " given");
    }
    for (std::size_t i = 0; i < n_pos; ++i) slots_[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, nullptr) : nullptr;
            if (name == nullptr) {
                PyErr_Clear();
                raise(PyExc_TypeError, fn + " keywords must be strings");
            }
            auto it = std::find(sig.params.begin(), sig.params.end(), name);
            if (it == sig.params.end())
                raise(PyExc_TypeError, fn + " got an unexpected keyword argument '" + name + "'");
            auto idx = static_cast<std::size_t>(it - sig.params.begin());
            if (slots_[idx] != nullptr)
                raise(PyExc_TypeError, fn + " got multiple values for argument '" + name + "'");
            slots_[idx] = value;
        }
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig.required; ++i)
        if (slots_[i] == nullptr) missing.push_back(sig.params[i]);
    if (!missing.empty())
        raise(PyExc_TypeError, fn + " missing " + std::to_string(missing.size()) + " required positional " +
                                   (missing.size() == 1 ? "argument" : "arguments") + ": " +
                                   quoted_names(missing));
}

Call::~Call() {
    for (auto it = borrows_.rbegin(); it != borrows_.rend(); ++it) release_borrow(*it);
}

bool Call::given(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }

const char* Call::param(std::size_t i) const { return sig_.params[i].c_str(); }

template <class F>
auto Call::convert(std::size_t i, F&& f) {
    try {
        return f(slots_[i]);
    } catch (Raised&) {
        rewrap_type_error(param(i));
        throw;
    }
}

Array Call::array(std::size_t i, TypeNum type, Access access) {
    Array a = convert(i, [&](PyObject* obj) {
        if (!numpy::ensure_api()) throw Raised{};
        if (!PyObject_TypeCheck(obj, numpy::array_type()) || !numpy::dtype_is(obj, type)) {
            static const char* const kinds[] = {"numpy.ndarray[bool]", "", "", "", "", "numpy.ndarray[int32]",
                                                "numpy.ndarray[uint32]", "numpy.ndarray[int64]",
                                                "numpy.ndarray[uint64]", "", "", "numpy.ndarray[float32]",
                                                "numpy.ndarray[float64]"};
            cannot_convert(obj, kinds[type]);
        }
        return Array{obj, param(i), type};
    });
    borrows_.reserve(borrows_.size() + 1);  // a borrow once registered must reach the list that releases it
    borrows_.push_back(register_borrow(a.obj, a.type, a.name, access));
    return a;
}

Array Call::array2d(std::size_t i, TypeNum type, Access access) {
    Array a = array(i, type, access);
    if (a.ndim() != 2) {
        try {
            static const char* const kinds[] = {"numpy.ndarray[bool, 2]", "", "", "", "",
                                                "numpy.ndarray[int32, 2]", "numpy.ndarray[uint32, 2]",
                                                "numpy.ndarray[int64, 2]", "numpy.ndarray[uint64, 2]", "", "",
                                                "numpy.ndarray[float32, 2]", "numpy.ndarray[float64, 2]"};
            cannot_convert(a.obj, kinds[type]);
        } catch (Raised&) {
            rewrap_type_error(param(i));
            throw;
        }
    }
    return a;
}

std::optional<Array> Call::opt_array(std::size_t i, TypeNum type, Access access) {
    if (!given(i)) return std::nullopt;
    return array(i, type, access);
}

std::size_t Call::index(std::size_t i, std::size_t dflt) {
    return slots_[i] == nullptr ? dflt : convert(i, to_index);
}

std::optional<std::size_t> Call::opt_index(std::size_t i) {
    if (!given(i)) return std::nullopt;
    return convert(i, to_index);
}

std::uint64_t Call::u64(std::size_t i, std::uint64_t dflt) {
    return slots_[i] == nullptr ? dflt : convert(i, to_u64);
}

std::uint32_t Call::u32(std::size_t i, std::uint32_t dflt) {
    return slots_[i] == nullptr ? dflt : convert(i, to_u32);
}

double Call::f64(std::size_t i, double dflt) { return slots_[i] == nullptr ? dflt : convert(i, to_f64); }

float Call::f32(std::size_t i, float dflt) {
    return slots_[i] == nullptr ? dflt : static_cast<float>(convert(i, to_f64));
}

bool Call::flag(std::size_t i, bool dflt) { return slots_[i] == nullptr ? dflt : convert(i, to_flag); }

std::optional<bool> Call::opt_flag(std::size_t i) {
    if (!given(i)) return std::nullopt;
    return convert(i, to_flag);
}

std::vector<double> Call::f64_list(std::size_t i) {
    return convert(i, [](PyObject* obj) { return to_list_of<double>(obj, to_f64); });
}

std::optional<std::vector<double>> Call::opt_f64_list(std::size_t i) {
    if (!given(i)) return std::nullopt;
    return f64_list(i);
}

std::vector<std::uint64_t> Call::u64_list(std::size_t i) {
    return convert(i, [](PyObject* obj) { return to_list_of<std::uint64_t>(obj, to_u64); });
}

std::vector<std::size_t> Call::index_list(std::size_t i) {
    return convert(i, [](PyObject* obj) { return to_list_of<std::size_t>(obj, to_index); });
}

std::string Call::text(std::size_t i, std::string_view dflt) {
    if (slots_[i] == nullptr) return std::string(dflt);
    return convert(i, [](PyObject* obj) {
        if (!PyUnicode_Check(obj)) cannot_convert(obj, "str");
        Py_ssize_t len = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
        if (s == nullptr) throw Raised{};
        return std::string(s, static_cast<std::size_t>(len));
    });
}

// ---- views and checks -------------------------------------------------------------------------------

std::size_t Array::size() const {
    auto* f = numpy::fields(obj);
    std::size_t n = 1;
    for (int k = 0; k < f->nd; ++k) n *= static_cast<std::size_t>(f->dimensions[k]);
    return n;
}

bool Array::aligned() const {
    const auto address = reinterpret_cast<std::uintptr_t>(data());
    return size() == 0 || address % static_cast<std::uintptr_t>(item_size(type)) == 0;
}

void require_flat(const Array& a) {
    if (!a.c_contiguous()) value_error(std::string(a.name) + " must be C-contiguous");
    // NB: a view made at an odd byte offset of a buffer is a valid NumPy array, but reading its elements
    // through a typed pointer is undefined behaviour.
    if (!a.aligned()) value_error(std::string(a.name) + " must be aligned");
}

bool rows_of(const Array& a, std::size_t width) { return a.ndim() <= 1 || (a.ndim() == 2 && a.dim(1) == width); }

void check_len(const char* names, std::initializer_list<std::size_t> lengths) {
    const std::size_t* l = lengths.begin();
    bool equal = lengths.size() < 2 || (l[0] == l[1] && (lengths.size() < 3 || l[1] == l[2]));
    if (!equal) value_error(std::string(names) + " must have equal length");
}

void check_finite(std::span<const double> values, const char* name) {
    for (double v : values)
        if (!std::isfinite(v)) value_error(std::string(name) + " must hold only finite values");
}

void check_ids(std::span<const std::uint32_t> ids, std::uint64_t n, const char* name) {
    for (std::uint32_t id : ids)
        if (id >= n) value_error(std::string(name) + " index out of range");
}

// ---- result packing ---------------------------------------------------------------------------------

namespace {

// The base object of every result array: it owns the engine's vector and frees it with the last view.
struct Holder {
    PyObject_HEAD
    void* owner;
    void (*release)(void*);
};

void holder_dealloc(PyObject* self) {
    auto* h = reinterpret_cast<Holder*>(self);
    if (h->release != nullptr) h->release(h->owner);
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyTypeObject* holder_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)}, {0, nullptr}};
        static PyType_Spec spec = {"varrow._ResultBuffer", sizeof(Holder), 0, Py_TPFLAGS_DEFAULT, slots};
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (type == nullptr) throw Raised{};
    }
    return type;
}

Ref vector_holder(void* owner, void (*release)(void*)) {
    PyTypeObject* type = holder_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) {
        release(owner);
        raise_current();
    }
    auto* h = reinterpret_cast<Holder*>(obj);
    h->owner = owner;
    h->release = release;
    return Ref(obj);
}

template <class T, class A>
Ref vector_to_array(std::vector<T, A>&& v, TypeNum type) {
    if (!numpy::ensure_api()) throw Raised{};
    if (v.capacity() == 0) v.reserve(1);  // NumPy must get our buffer, never allocate its own
    auto* owned = new std::vector<T, A>(std::move(v));
    Ref holder = vector_holder(owned, [](void* p) { delete static_cast<std::vector<T, A>*>(p); });
    return checked(numpy::array_over(type, static_cast<numpy::npy_intp>(owned->size()), owned->data(),
                                     holder.release()));
}

}  // namespace

Ref to_array(std::vector<double>&& v) { return vector_to_array(std::move(v), TypeNum::float64); }
Ref to_array(std::vector<float>&& v) { return vector_to_array(std::move(v), TypeNum::float32); }
Ref to_array(std::vector<std::uint32_t>&& v) { return vector_to_array(std::move(v), TypeNum::uint32); }
Ref to_bool_array(std::vector<std::uint8_t>&& v) { return vector_to_array(std::move(v), TypeNum::bool_); }
Ref to_array(ResultBuffer<double>&& v) { return vector_to_array(std::move(v), TypeNum::float64); }
Ref to_array(ResultBuffer<float>&& v) { return vector_to_array(std::move(v), TypeNum::float32); }
Ref to_array(ResultBuffer<std::uint32_t>&& v) { return vector_to_array(std::move(v), TypeNum::uint32); }

Ref reshape(Ref array, std::initializer_list<std::size_t> shape) {
    numpy::npy_intp dims[3];
    int nd = 0;
    for (std::size_t d : shape) dims[nd++] = static_cast<numpy::npy_intp>(d);
    return checked(numpy::reshape(array.get(), dims, nd));
}

Ref tuple(std::initializer_list<Ref*> items) {
    Ref t = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items) PyTuple_SetItem(t.get(), i++, item->release());
    return t;
}

Ref to_list(const std::vector<double>& v) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), checked(PyFloat_FromDouble(v[i])).release());
    return list;
}

Ref to_list(const std::vector<std::size_t>& v) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), checked(PyLong_FromSize_t(v[i])).release());
    return list;
}

Ref to_float(double v) { return checked(PyFloat_FromDouble(v)); }

Ref to_bool(bool v) { return checked(PyBool_FromLong(v)); }

Dict::Dict() : dict_(checked(PyDict_New())) {}

void Dict::set(const char* key, Ref value) {
    if (PyDict_SetItemString(dict_.get(), key, value.get()) != 0) throw Raised{};
}

}  // namespace varrow::py
