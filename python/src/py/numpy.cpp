// Checks array arguments, records the memory they span, and hands result buffers to NumPy.
// convert_array is the way in: it tests type, dimensions and writeability, then registers the byte
// range in g_borrows through a BorrowToken; the view functions later turn the stored array into a
// span. array_from_buffer is the way out, tying the buffer's life to a capsule. g_borrows has its
// own mutex because tokens may be released without the interpreter lock. The define has to precede
// the include, since it makes this the source that holds NumPy's API table.
#define TARNVELDE_NUMPY_DEFINES_TABLE 1
#include "py/numpy.hpp"

#include <algorithm>
#include <mutex>

#include "py/errors.hpp"
#include "text/cat.hpp"

namespace tarnvelde::py {

namespace {

// Set only after a successful import, so a failed one is tried again at the next call.
bool g_numpy_loaded = false;  // written under the interpreter lock

int typenum_of(Elem e) {
  switch (e) {
    case Elem::F32: return NPY_FLOAT32;
    case Elem::F64: return NPY_FLOAT64;
    case Elem::I32: return NPY_INT32;
    case Elem::I64: return NPY_INT64;
    case Elem::U32: return NPY_UINT32;
    case Elem::U64: return NPY_UINT64;
    case Elem::U8: return NPY_UINT8;
    case Elem::Bool: return NPY_BOOL;
  }
  return NPY_NOTYPE;
}

// The borrow table: every live borrow's byte range. Small (one entry per
// array argument of the calls in flight), so a flat vector does.
struct BorrowEntry {
  std::uint64_t id;
  const char* lo;
  const char* hi;
  bool exclusive;
};

std::mutex g_borrow_mutex;
// Guarded by g_borrow_mutex. Never destroyed: a core thread that Python ends
// inside a callback releases its borrows as it unwinds, while the process
// may already run its exit handlers.
std::vector<BorrowEntry>& g_borrows = *new std::vector<BorrowEntry>;
// Starts at 1 because id 0 marks a token that holds no borrow.
std::uint64_t g_next_borrow_id = 1;  // guarded by g_borrow_mutex

struct BufferOwner {
  void* owner;
  void (*free_fn)(void*);
};

constexpr const char* kBufferCapsule = "tarnvelde._tarnvelde.buffer";

void free_buffer_capsule(PyObject* capsule) {
  auto* holder = static_cast<BufferOwner*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
  if (!holder) {
    PyErr_Clear();
    return;
  }
  holder->free_fn(holder->owner);
  delete holder;
}

// Yields the element count, not bytes: shape (2, 3) gives 6, and a 0-d array gives 1 because the
// loop never runs. A zero dimension returns null data before the alignment test, which therefore
// only concerns arrays with elements.
bool view_bytes(const ArrayRef& a, std::string_view name, const void*& data, std::size_t& count) {
  PyArrayObject* arr = a.arr();
  if (!PyArray_IS_C_CONTIGUOUS(arr)) {
    raise_type_error(text::cat(name, " must be a C-contiguous array"));
    return false;
  }
  const int nd = PyArray_NDIM(arr);
  std::size_t n = 1;
  for (int i = 0; i < nd; ++i) {
    const npy_intp d = PyArray_DIM(arr, i);
    if (d == 0) {
      data = nullptr;
      count = 0;
      return true;
    }
    n *= static_cast<std::size_t>(d);
  }
  if (PyArray_ISALIGNED(arr) && PyArray_DATA(arr) != nullptr) {
    data = PyArray_DATA(arr);
    count = n;
    return true;
  }
  raise_type_error("The given array is not contiguous or is misaligned.");
  return false;
}

// T has to match the element type convert_array checked; the cast here does not test it.
template <class T>
bool typed_view(const ArrayRef& a, std::string_view name, std::span<const T>& out) {
  const void* data = nullptr;
  std::size_t n = 0;
  if (!view_bytes(a, name, data, n)) return false;
  out = n == 0 ? std::span<const T>() : std::span<const T>(static_cast<const T*>(data), n);
  return true;
}

}  // namespace

bool ensure_numpy() {
  if (g_numpy_loaded) return true;
  if (_import_array() < 0) return false;
  g_numpy_loaded = true;
  return true;
}

const char* elem_name(Elem e) noexcept {
  switch (e) {
    case Elem::F32: return "float32";
    case Elem::F64: return "float64";
    case Elem::I32: return "int32";
    case Elem::I64: return "int64";
    case Elem::U32: return "uint32";
    case Elem::U64: return "uint64";
    case Elem::U8: return "uint8";
    case Elem::Bool: return "bool";
  }
  return "?";
}

namespace detail {

BorrowToken& BorrowToken::operator=(BorrowToken&& o) noexcept {
  if (this != &o) {
    release();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// Entries are found by id, so their order is free and the last one can fill the gap.
void BorrowToken::release() noexcept {
  if (id_ == 0) return;
  std::lock_guard<std::mutex> lock(g_borrow_mutex);
  auto it = std::find_if(g_borrows.begin(), g_borrows.end(), [&](const BorrowEntry& e) { return e.id == id_; });
  if (it != g_borrows.end()) {
    *it = g_borrows.back();
    g_borrows.pop_back();
  }
  id_ = 0;
}

bool BorrowToken::acquire(const char* lo, const char* hi, bool exclusive) {
  // release takes the same non-recursive mutex, so it must run before the lock below. A refused
  // acquire thus leaves the token empty, its former borrow gone.
  release();
  std::lock_guard<std::mutex> lock(g_borrow_mutex);
  for (const BorrowEntry& e : g_borrows) {
    // Ranges are half-open: [0, 16) and [16, 32) do not overlap. Overlapping reads are allowed;
    // one exclusive side is enough to refuse.
    const bool overlap = e.lo < hi && lo < e.hi;
    if (overlap && (exclusive || e.exclusive)) return false;
  }
  const std::uint64_t id = g_next_borrow_id++;
  g_borrows.push_back(BorrowEntry{id, lo, hi, exclusive});
  id_ = id;
  return true;
}

// Takes over `owner` on success and failure alike. Until the capsule exists, the error paths call
// free_fn themselves; from then on dropping the capsule does it, so the buffer is freed exactly
// once.
PyObject* array_from_buffer(void* data, void (*free_fn)(void*), void* owner, int typenum, int nd,
                            const npy_intp* dims) {
  auto* holder = new (std::nothrow) BufferOwner{owner, free_fn};
  if (!holder) {
    free_fn(owner);
    return PyErr_NoMemory();
  }
  PyObject* capsule = PyCapsule_New(holder, kBufferCapsule, free_buffer_capsule);
  if (!capsule) {
    free_fn(owner);
    delete holder;
    return nullptr;
  }
  PyObject* arr = PyArray_New(&PyArray_Type, nd, const_cast<npy_intp*>(dims), typenum, nullptr, data, 0,
                              NPY_ARRAY_CARRAY, nullptr);
  if (!arr) {
    Py_DECREF(capsule);
    return nullptr;
  }
  // The capsule reference is consumed even on failure, so only the array is dropped here.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), capsule) < 0) {  // steals capsule
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

}  // namespace detail

bool convert_array(PyObject* obj, Elem elem, int ndim, std::string_view, bool exclusive, ArrayRef& out) {
  if (!ensure_numpy()) return false;
  if (!PyArray_Check(obj)) {
    raise_downcast_error(obj, "ndarray");
    return false;
  }
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  PyArray_Descr* want = PyArray_DescrFromType(typenum_of(elem));
  if (!want) return false;
  // Equivalence also covers byte order, so a byte-swapped float32 array is refused, while
  // same-sized integer aliases pass.
  const bool same = PyArray_EquivTypes(PyArray_DESCR(arr), want) != 0;
  Py_DECREF(want);
  if (!same) {
    std::string got;
    if (!str_of(reinterpret_cast<PyObject*>(PyArray_DESCR(arr)), got)) return false;
    raise_type_error(text::cat("expected an array of ", elem_name(elem), ", got an array of ", got));
    return false;
  }
  if (ndim >= 0 && PyArray_NDIM(arr) != ndim) {
    raise_type_error(text::cat("expected a ", ndim, "-D array, got a ", PyArray_NDIM(arr), "-D array"));
    return false;
  }
  if (exclusive && !PyArray_ISWRITEABLE(arr)) {
    raise_type_error("the array is not writeable");
    return false;
  }
  // The bytes the array spans, from its data pointer, shape and strides.
  const char* base = PyArray_BYTES(arr);
  // lo and hi are offsets from base to the lowest and highest element start. Five float32 values
  // with stride -4 give lo = -16 and hi = 0, then 4 once the item size is added: 20 bytes. Gaps
  // between strides count too, so interleaved column views of one matrix overlap.
  npy_intp lo = 0;
  npy_intp hi = 0;
  bool empty = false;
  for (int i = 0; i < PyArray_NDIM(arr); ++i) {
    const npy_intp d = PyArray_DIM(arr, i);
    if (d == 0) {
      empty = true;
      break;
    }
    const npy_intp extent = (d - 1) * PyArray_STRIDE(arr, i);
    if (extent < 0)
      lo += extent;
    else
      hi += extent;
  }
  detail::BorrowToken token;
  if (!empty && base) {
    hi += PyArray_ITEMSIZE(arr);
    if (!token.acquire(base + lo, base + hi, exclusive)) {
      // This type derives from BaseException, so `except Exception` does not catch it, unlike the
      // TypeErrors above.
      internal_error_lazy(exclusive ? "an array to be written is in use by another call"
                                    : "an array to be read is being written by another call")
          .raise();
      return false;
    }
  }
  // Written only after every check, so a failure leaves `out` as it was.
  out.array_ = Ref::borrow(obj);
  out.token_ = std::move(token);
  return true;
}

bool read_array(PyObject* obj, Elem elem, int ndim, std::string_view name, ReadArray& out) {
  if (!convert_array(obj, elem, ndim, name, false, out)) return note_while_processing(name), false;
  return true;
}

bool write_array(PyObject* obj, Elem elem, int ndim, std::string_view name, WriteArray& out) {
  if (!convert_array(obj, elem, ndim, name, true, out)) return note_while_processing(name), false;
  return true;
}

std::string shape_text(const ArrayRef& a) {
  std::string out = "[";
  for (int i = 0; i < a.ndim(); ++i) {
    if (i > 0) out += ", ";
    text::append(out, a.dim(i));
  }
  out += "]";
  return out;
}

bool f32_array_slice(const ArrayRef& a, std::string_view name, std::span<const float>& out) {
  return typed_view(a, name, out);
}

bool f32_matrix_slice(const ArrayRef& a, std::string_view name, std::span<const float>& out) {
  return typed_view(a, name, out);
}

bool i64_array_slice(const ArrayRef& a, std::string_view name, std::span<const std::int64_t>& out) {
  return typed_view(a, name, out);
}

// width is the number of elements per row: shape (5, 3) gives 3 and a span of 15, while shape (5,
// 0) gives 0 and an empty span, so a caller dividing by width must handle 0.
bool f32_array_or_matrix(const ArrayRef& a, std::string_view name, std::span<const float>& out,
                         std::size_t& width) {
  const int nd = a.ndim();
  if (nd == 1) {
    width = 1;
  } else if (nd == 2) {
    width = a.dim(1);
  } else {
    raise_tarnvelde_error(text::cat(name, " must be 1-D or 2-D, got shape ", shape_text(a)));
    return false;
  }
  return typed_view(a, name, out);
}

bool f32_array_slice_mut(const WriteArray& a, std::string_view name, std::span<float>& out) {
  std::span<const float> v;
  if (!typed_view(a, name, v)) return false;
  // const can be dropped because an array taken through write_array has passed the writeability
  // test and is borrowed exclusively.
  out = std::span<float>(const_cast<float*>(v.data()), v.size());
  return true;
}

bool require_at_least_one(std::string_view name, std::uint64_t value) {
  if (value == 0) {
    raise_tarnvelde_error(text::cat(name, " must be at least 1, got 0"));
    return false;
  }
  return true;
}

}  // namespace tarnvelde::py
