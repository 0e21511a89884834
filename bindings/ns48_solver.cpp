// The Python module ns48_solver: the solver library's fields, steps,
// Jacobians, tangent maps, statistics and state files on numpy arrays.
//
// Every function checks its arguments while it holds the GIL (a bad one
// raises ValueError saying which argument and why), then releases the GIL
// for the computation. A field is an ns48_solver.Field or a (16, 16)
// numpy array. A field the call writes is worked on in place, so it must be
// complex128 with contiguous rows of its own and share no memory with
// another argument; a field only read is read through a contiguous
// complex128 copy when it is not one. Long loops of steps look for signals
// between steps, so Ctrl-C stops them. Importing the module makes the
// library's fatal conditions throw (ns48::Error, raised as
// ns48_solver.Error): a Python session is never ended by the library.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "solver/solver.h"

namespace py = pybind11;

namespace ns48 {
namespace {

// With the centre at 8 and N = 3 the window covers rows and columns 5 to 11, seven each way.
// window_finite tests exactly this square.
constexpr int kWindowFirst = kCentre - N;  // row and column of mode -3
constexpr int kWindowLast = kCentre + N;

using ComplexArray = py::array_t<std::complex<double>, py::array::forcecast>;
using RealArray = py::array_t<double, py::array::forcecast>;

// Raises ValueError in Python. Being [[noreturn]], it can close a chain of checks without a dummy
// return value. It is called while the GIL is still held, as the messages are often built from
// Python objects.
[[noreturn]] void bad_argument(const std::string& message) { throw py::value_error(message); }

// An argument as a message shows it: by its repr when that is short, else
// by its type, so that no message holds a whole array.
std::string describe(py::handle h) {
  const auto repr = py::reinterpret_steal<py::object>(PyObject_Repr(h.ptr()));
  if (repr) {
    const auto text = repr.cast<std::string>();
    if (!py::isinstance<py::array>(h) && text.size() <= 40) return text;
  } else {
    PyErr_Clear();  // an integer too long to print, say
  }
  return "of type " + py::type::handle_of(h).attr("__name__").cast<std::string>();
}

// Numpy can hold an array at any byte offset, for example a view into packed records. The library
// dereferences the pointers directly as complex or double, so such an array has to be refused.
bool aligned(const py::array& a) { return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0; }

// The bytes an argument's elements lie in, [first, end): two arguments
// whose spans meet may share memory (numpy.may_share_memory's test).
struct Span {
  const char* first = nullptr;
  const char* end = nullptr;

  bool meets(const Span& other) const { return first < other.end && other.first < end; }
};

Span span_of(const py::array& a) {
  const char* data = static_cast<const char*>(a.data());
  Span s{data, data + a.itemsize()};
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (a.shape(d) == 0) return {data, data};
    const py::ssize_t reach = a.strides(d) * (a.shape(d) - 1);
    (reach < 0 ? s.first : s.end) += reach;
  }
  return s;
}

// `a` as a C-contiguous, aligned array of T in native byte order: `a`
// itself when it is one already, else numpy's copy, cast as
// numpy.asarray(a, T) casts.
template <class T>
py::array contiguous_copy(const py::array& a) {
  if (py::isinstance<py::array_t<T>>(a) && aligned(a) && (a.flags() & py::array::c_style)) return a;
  constexpr int wanted = py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                         py::detail::npy_api::NPY_ARRAY_ALIGNED_ | py::detail::npy_api::NPY_ARRAY_FORCECAST_;
  PyObject* copy =
      py::detail::npy_api::get().PyArray_FromAny_(a.ptr(), py::dtype::of<T>().release().ptr(), 0, 0, wanted, nullptr);
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(copy);
}

// A field as the library takes it: 16 row pointers, into a Field, into the
// rows of the caller's array, or into a contiguous copy of it (`read`
// keeps the array read alive); `memory` is the caller's, for the check that a written field
// shares none with another argument.
struct Rows {
  complex* row[N0];
  Span memory;
  py::object read;

  complex** get() { return row; }
  const complex* const* get() const { return row; }
};

Rows rows_of(Field& f) {
  Rows r;
  std::copy(f.rows(), f.rows() + N0, r.row);
  const auto [first, last] = std::minmax_element(r.row, r.row + N0);
  r.memory = {reinterpret_cast<const char*>(*first), reinterpret_cast<const char*>(*last + N0)};
  return r;
}

void check_field_shape(const py::array& a, const char* name) {
  if (a.ndim() != 2 || a.shape(0) != N0 || a.shape(1) != N0)
    bad_argument(std::string(name) + ": a field must have the shape (16, 16), not " +
                 std::string(py::str(py::getattr(a, "shape"))));
}

// The rows of an array the call writes in place: (16, 16) complex128 in
// native byte order, aligned, writable, each row contiguous and no two
// rows overlapping (so no entry is two entries at once).
Rows written_rows(const py::array& a, const char* name) {
  if (!py::isinstance<ComplexArray>(a))
    bad_argument(std::string(name) + ": a field the call writes must be complex128, not " +
                 std::string(py::str(a.dtype())));
  check_field_shape(a, name);
  if (!aligned(a)) bad_argument(std::string(name) + ": the array is not aligned for complex128");
  if (a.strides(1) != static_cast<py::ssize_t>(sizeof(complex)))
    bad_argument(std::string(name) +
                 ": the entries of each row must be contiguous (numpy.ascontiguousarray gives such a copy)");
  if (std::abs(a.strides(0)) < static_cast<py::ssize_t>(sizeof(complex) * N0))
    bad_argument(std::string(name) + ": its rows overlap in memory (a row stride of " + std::to_string(a.strides(0)) +
                 " bytes)");
  if (!a.writeable()) bad_argument(std::string(name) + ": the array is read-only");
  Rows r;
  auto* base = static_cast<char*>(const_cast<void*>(a.data()));
  for (int i = 0; i < N0; ++i) r.row[i] = reinterpret_cast<complex*>(base + i * a.strides(0));
  r.memory = span_of(a);
  return r;
}

// The rows of an array the call only reads: any (16, 16) array of numbers
// (complex, real or integer, any strides and byte order), read through a
// contiguous complex128 copy unless it is one already.
Rows read_rows(const py::array& a, const char* name) {
  if (std::string("iufc").find(a.dtype().kind()) == std::string::npos)
    bad_argument(std::string(name) + ": a field must hold numbers, not " + std::string(py::str(a.dtype())));
  check_field_shape(a, name);
  Rows r;
  const py::array contiguous = contiguous_copy<std::complex<double>>(a);
  r.read = contiguous;
  auto* base = static_cast<complex*>(const_cast<void*>(contiguous.data()));
  for (int i = 0; i < N0; ++i) r.row[i] = base + i * N0;
  r.memory = span_of(a);
  return r;
}

// Whether every number of the window is finite: none has all the exponent
// bits set (a test on the bits, which the compiler runs a row at a time).
bool window_finite(const Rows& r) {
  // The 11 exponent bits of an IEEE double. 1.0 is 0x3ff0000000000000 and passes; infinity is
  // 0x7ff0000000000000 and every NaN has the same exponent bits, so both fail.
  constexpr std::uint64_t exponent = 0x7ff0000000000000;
  bool finite = true;
  for (int i = kWindowFirst; i <= kWindowLast; ++i) {
    // One row of the window: 7 modes of two doubles, 14 words. Copying with memcpy reads the bits
    // without breaking the aliasing rules.
    std::uint64_t bits[2 * (2 * N + 1)];
    std::memcpy(bits, r.row[i] + kWindowFirst, sizeof bits);
    // Accumulates with & instead of leaving at the first bad number, which keeps the loop free of
    // branches. Which mode was bad is therefore unknown here; field_argument searches for it
    // afterwards.
    for (std::uint64_t b : bits) finite &= (b & exponent) != exponent;
  }
  return finite;
}

// The rows of `obj`, a Field or a numpy array; the window of an input must
// be finite.
Rows field_argument(py::handle obj, const char* name, bool written = false) {
  Rows r;
  py::detail::make_caster<Field> field;
  if (field.load(obj, false))
    r = rows_of(py::detail::cast_op<Field&>(field));
  else if (py::isinstance<py::array>(obj))
    r = written ? written_rows(py::reinterpret_borrow<py::array>(obj), name)
                : read_rows(py::reinterpret_borrow<py::array>(obj), name);
  else
    bad_argument(std::string(name) + ": expected an ns48_solver.Field or a (16, 16) complex128 numpy array, not " +
                 std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  if (!window_finite(r)) [[unlikely]]
    for (int k1 = -N; k1 <= N; ++k1)
      for (int k2 = -N; k2 <= N; ++k2) {
        const complex z = at(r.get(), k1, k2);
        if (!std::isfinite(z.re) || !std::isfinite(z.im))
          bad_argument(std::string(name) + ": mode (" + std::to_string(k1) + ", " + std::to_string(k2) +
                       ") is not finite");
      }
  return r;
}

// An argument the call writes must not share memory with another one.
void check_apart(const Span& written, const char* written_name, const Span& other, const char* other_name) {
  if (written.meets(other))
    bad_argument(std::string(written_name) + " and " + other_name +
                 " share memory: an argument the call writes must not overlap another");
}

// The value of an integer argument (a Python or numpy integer, an IntEnum;
// not a bool), `refused` raised otherwise; `overflow` is set when it lies
// outside 64 bits.
long long integer_argument(py::handle h, const std::string& refused, int& overflow) {
  overflow = 0;
  if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr())) bad_argument(refused);
  const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
  if (!index) {
    PyErr_Clear();  // an array of more than one integer, say
    bad_argument(refused);
  }
  return PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
}

// An integer (a Python or numpy integer, a FrictionMode) 0 ... 3.
int friction_mode(py::handle mode) {
  int overflow;
  const long long m = integer_argument(mode, "mode " + describe(mode) + ": a friction mode is an integer 0 ... 3", overflow);
  if (overflow != 0 || m < kViscous || m > kConstantEnergy)
    bad_argument("mode " + describe(mode) +
                 ": not a friction mode (0 viscous, 1 constant enstrophy, 2 viscous of the energy kind, "
                 "3 constant energy)");
  return static_cast<int>(m);
}

// Modes 1 and 3 divide by the energy and the enstrophy of u: a state
// read_state_file would refuse would turn into NaN.
void check_state_for_mode(const Rows& u, int mode) {
  if (mode != kConstantEnstrophy && mode != kConstantEnergy) return;
  if (const std::string what = unusable_measures(u.get()); !what.empty())
    bad_argument("u: " + what + ", which friction mode " + std::to_string(mode) + " divides by");
}

// The target of the rescaling in modes 1 and 3: EN, Ee, or a given positive
// number; the other modes do not use it.
double rescaling_target(int mode, py::handle target) {
  if (target.is_none()) return mode == kConstantEnergy ? Ee : EN;
  const double t = PyFloat_AsDouble(target.ptr());
  if (t == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    bad_argument("target " + describe(target) + ": not a number");
  }
  if ((mode == kConstantEnstrophy || mode == kConstantEnergy) && !(std::isfinite(t) && t > 0))
    bad_argument("target " + describe(target) + ": the enstrophy or energy to hold must be finite and positive");
  return t;
}

// A count of steps, 1 ... 2**63 - 1.
long long step_count(py::handle steps) {
  int overflow;
  const long long n = integer_argument(steps, "steps: an integer count, not " + describe(steps), overflow);
  if (overflow > 0) bad_argument("steps: at most 2**63 - 1, not " + describe(steps));
  if (overflow < 0 || n < 1) bad_argument("steps: at least 1, not " + describe(steps));
  return n;
}

// How many steps a long call runs between two looks for a signal: about
// 20 ms of rk, 100 ms of rk_tangent.
constexpr long long kStepsBetweenSignalChecks = 4096;

// Runs `step` n times with the GIL released, taking it back every
// kStepsBetweenSignalChecks steps to let a pending signal (Ctrl-C) raise.
// The exception then carries steps_done, the whole steps the fields have
// taken: they hold the state after exactly that many.
template <class Step>
void run_steps(long long n, Step step) {
  for (long long done = 0; done < n;) {
    const long long chunk = std::min(n - done, kStepsBetweenSignalChecks);
    {
      py::gil_scoped_release release;
      for (long long i = 0; i < chunk; ++i) step();
    }
    done += chunk;
    if (done < n && PyErr_CheckSignals() != 0) {
      py::error_already_set interrupted;
      if (PyObject_SetAttrString(interrupted.value().ptr(), "steps_done", py::int_(done).ptr()) != 0) PyErr_Clear();
      throw interrupted;
    }
  }
}

// A (48, 48) float64 block in row-major order, for tangent sets, and the
// memory it lies in.
struct Block {
  double* data;
  Span memory;
};

Block block_argument(py::handle obj, const char* name, bool written) {
  if (!py::isinstance<RealArray>(obj))
    bad_argument(std::string(name) + ": expected a (48, 48) float64 numpy array");
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != 2 || a.shape(0) != kDim || a.shape(1) != kDim)
    bad_argument(std::string(name) + ": the shape must be (48, 48), not " +
                 std::string(py::str(py::getattr(a, "shape"))));
  if (!aligned(a)) bad_argument(std::string(name) + ": the array is not aligned for float64");
  if (!(a.flags() & py::array::c_style))
    bad_argument(std::string(name) + ": must be C-contiguous (numpy.ascontiguousarray gives such a copy)");
  if (written && !a.writeable()) bad_argument(std::string(name) + ": the array is read-only");
  auto* w = static_cast<double*>(const_cast<void*>(a.data()));
  if (!std::all_of(w, w + kDim * kDim, [](double x) { return std::isfinite(x); }))
    bad_argument(std::string(name) + ": holds a value that is not finite");
  return {w, span_of(a)};
}

// Guards access by mode from Python and raises IndexError. Entries outside the window can still be
// reached through the array view.
std::pair<int, int> window_mode(std::pair<int, int> k) {
  const auto [k1, k2] = k;
  if (std::abs(k1) > N || std::abs(k2) > N)
    throw py::index_error("mode (" + std::to_string(k1) + ", " + std::to_string(k2) +
                          ") outside the window |k1|, |k2| <= 3");
  return {k1, k2};
}

py::array view_of(Field& f, py::handle owner) {
  // Passing an owner makes numpy refer to the Field's memory instead of copying it, and the array
  // holds a reference to the owner. The Field thus stays alive while any view does. The strides,
  // 256 and 16 bytes, describe the Field's rows as one contiguous block.
  return py::array(py::dtype::of<std::complex<double>>(), {N0, N0},
                   {static_cast<py::ssize_t>(sizeof(complex) * N0), static_cast<py::ssize_t>(sizeof(complex))},
                   f.rows()[0], owner);
}

void copy_rows(const Rows& from, Field& to) {
  // Goes row by row because the source rows may lie apart in memory. Whole rows are copied,
  // including the entries outside the mode window.
  for (int r = 0; r < N0; ++r) std::memcpy(to.rows()[r], from.row[r], sizeof(complex) * N0);
}

void bind_field(py::module_& m) {
  py::class_<Field>(m, "Field", py::buffer_protocol(), R"(A field: 16 x 16 complex coefficients, mode (k1, k2) at
row k1 + 8, column k2 + 8; the mode window |k1|, |k2| <= 3 is what the library
reads. Field() is all zeros, Field(a) a copy of a (16, 16) complex array.
numpy.asarray(f) and f.array are views of its entries, not copies.)")
      .def(py::init<>())
      .def(py::init([](py::handle a) {
             if (!py::isinstance<py::array>(a)) bad_argument("Field(a): a must be a (16, 16) numpy array of numbers");
             Field f;
             copy_rows(read_rows(py::reinterpret_borrow<py::array>(a), "a"), f);
             return f;
           }),
           py::arg("a"))
      .def_buffer([](Field& f) {
        return py::buffer_info(f.rows()[0], sizeof(complex), py::format_descriptor<std::complex<double>>::format(),
                               2, {N0, N0}, {sizeof(complex) * N0, sizeof(complex)});
      })
      .def_property_readonly(
          "array", [](py::object self) { return view_of(self.cast<Field&>(), self); },
          "The entries as a (16, 16) complex128 array sharing the field's memory.")
      .def(
          "copy",
          [](Field& f) {
            Field c;
            copy_rows(rows_of(f), c);
            return c;
          },
          "A field of its own with the same entries.")
      .def("__getitem__",
           [](Field& f, std::pair<int, int> k) {
             const auto [k1, k2] = window_mode(k);
             const complex z = f.at(k1, k2);
             return std::complex<double>(z.re, z.im);
           })
      .def("__setitem__",
           [](Field& f, std::pair<int, int> k, std::complex<double> z) {
             const auto [k1, k2] = window_mode(k);
             f.at(k1, k2) = {z.real(), z.imag()};
           })
      .def(
          "set_pair",
          [](Field& f, int k1, int k2, std::complex<double> z) {
            window_mode({k1, k2});
            f.at(k1, k2) = {z.real(), z.imag()};
            f.at(-k1, -k2) = {z.real(), -z.imag()};
          },
          py::arg("k1"), py::arg("k2"), py::arg("z"),
          "Sets mode (k1, k2) to z and (-k1, -k2) to its conjugate: a real field's pair.");
}

void bind_dynamics(py::module_& m) {
  m.def(
      "vector_field",
      [](py::handle u, py::handle F, py::handle mode) {
        const Rows ur = field_argument(u, "u"), Fr = field_argument(F, "F");
        const int ly = friction_mode(mode);
        check_state_for_mode(ur, ly);
        Field dudt;
        py::gil_scoped_release release;
        equazione(ur.get(), Fr.get(), dudt.rows(), ly);
        return dudt;
      },
      py::arg("u"), py::arg("F"), py::arg("mode"),
      "du/dt of the vector field of friction mode `mode` at u with forcing F (equazione), as a new Field.");
  m.def(
      "rk",
      [](py::handle u, py::handle F, py::handle mode, py::handle target, py::handle steps) {
        Rows ur = field_argument(u, "u", true);
        const Rows Fr = field_argument(F, "F");
        check_apart(ur.memory, "u", Fr.memory, "F");
        const int ly = friction_mode(mode);
        check_state_for_mode(ur, ly);
        const double t = rescaling_target(ly, target);
        run_steps(step_count(steps), [&] { rk(ur.get(), Fr.get(), ly, t); });
      },
      py::arg("u"), py::arg("F"), py::arg("mode"), py::arg("target") = py::none(), py::arg("steps") = 1,
      R"(Advances u in place by `steps` Runge-Kutta steps of 2^-13 in friction mode `mode`,
rescaling onto enstrophy `target` (mode 1, default EN) or energy `target` (mode 3,
default Ee) after each; the library's rk, bit for bit. Ctrl-C stops it between two
steps: KeyboardInterrupt, with steps_done the whole steps u has taken.)");
  m.def(
      "rescale",
      [](py::handle u, py::handle mode, py::handle target) {
        Rows ur = field_argument(u, "u", true);
        const int ly = friction_mode(mode);
        check_state_for_mode(ur, ly);
        const double t = rescaling_target(ly, target);
        py::gil_scoped_release release;
        if (ly == kConstantEnstrophy) riscala(ur.get(), t);
        if (ly == kConstantEnergy) riscalak(ur.get(), t);
      },
      py::arg("u"), py::arg("mode"), py::arg("target") = py::none(),
      "Rescales u in place onto the target of mode 1 (enstrophy, riscala) or 3 (energy, riscalak), as rk does "
      "after a step; modes 0 and 2 leave u as it is.");
  m.def(
      "energy_enstrophy",
      [](py::handle u) {
        const Rows ur = field_argument(u, "u");
        double E, En;
        {
          py::gil_scoped_release release;
          EE(ur.get(), &E, &En);
        }
        return py::make_tuple(E, En);
      },
      py::arg("u"), "(E, En): the energy and the enstrophy of u (EE).");
  m.def(
      "friction_coefficient",
      [](py::handle u, py::handle F, py::handle mode) {
        const Rows ur = field_argument(u, "u"), Fr = field_argument(F, "F");
        const int ly = friction_mode(mode);
        check_state_for_mode(ur, ly);
        py::gil_scoped_release release;
        return friction_coefficient(ur.get(), Fr.get(), ly);
      },
      py::arg("u"), py::arg("F"), py::arg("mode"),
      "The coefficient a of the friction term -a |k|^2 u(k) in mode `mode`.");
}

void bind_tangent(py::module_& m) {
  m.def(
      "jacobian",
      [](py::handle u, py::handle F, py::handle mode) {
        const Rows ur = field_argument(u, "u"), Fr = field_argument(F, "F");
        const int ly = friction_mode(mode);
        check_state_for_mode(ur, ly);
        RealArray J({kDim, kDim});
        double* out = J.mutable_data();
        {
          py::gil_scoped_release release;
          jacobian(ur.get(), Fr.get(), out, ly);
        }
        return J;
      },
      py::arg("u"), py::arg("F"), py::arg("mode"),
      R"(The Jacobian J(i, j) = df(i)/dx(j) of the vector field at u, a (48, 48) array in the
real coordinates 2s = Re u(k_s), 2s + 1 = Im u(k_s) of the 24 upper-half-plane modes.)");
  m.def(
      "contraction_rate",
      [](py::handle u, py::handle F, py::handle mode) {
        const Rows ur = field_argument(u, "u"), Fr = field_argument(F, "F");
        const int ly = friction_mode(mode);
        check_state_for_mode(ur, ly);
        py::gil_scoped_release release;
        return contraction_rate(ur.get(), Fr.get(), ly);
      },
      py::arg("u"), py::arg("F"), py::arg("mode"), "sigma = -trace J, the phase-space contraction rate at u.");
  m.def(
      "rk_tangent",
      [](py::handle u, py::handle F, py::handle mode, py::handle W, py::handle target, py::handle steps) {
        Rows ur = field_argument(u, "u", true);
        const Rows Fr = field_argument(F, "F");
        check_apart(ur.memory, "u", Fr.memory, "F");
        const int ly = friction_mode(mode);
        check_state_for_mode(ur, ly);
        const Block w = block_argument(W, "W", true);
        check_apart(w.memory, "W", ur.memory, "u");
        check_apart(w.memory, "W", Fr.memory, "F");
        const double t = rescaling_target(ly, target);
        run_steps(step_count(steps), [&] { rk_tangent(ur.get(), Fr.get(), ly, t, w.data); });
      },
      py::arg("u"), py::arg("F"), py::arg("mode"), py::arg("W"), py::arg("target") = py::none(),
      py::arg("steps") = 1,
      R"(Advances u in place as rk does, bit for bit, and the 48 rows of W (a (48, 48)
float64 array) by the tangent map of each step. Ctrl-C stops it between two steps,
as it stops rk.)");
  m.def(
      "qr_orthonormalise",
      [](py::handle W) {
        double* w = block_argument(W, "W", true).data;
        RealArray r(kDim);
        double* lengths = r.mutable_data();
        int failed;
        {
          py::gil_scoped_release release;
          failed = qr_orthonormalise(w, lengths);
        }
        if (failed >= 0)
          bad_argument("W: row " + std::to_string(failed) +
                       " has a zero or non-finite length once the rows before it are removed; W is left as it was");
        return r;
      },
      py::arg("W"),
      R"(Orthonormalises the rows of W in place (modified Gram-Schmidt in row order, no
pivoting) and returns r, the 48 lengths R(j, j): sum log r[j] over time gives exponent j.)");
}

void bind_statistics(py::module_& m) {
  py::class_<Estimate>(m, "Estimate", "A mean with its standard error and integrated autocorrelation time.")
      .def_readonly("mean", &Estimate::mean)
      .def_readonly("error", &Estimate::error)
      .def_readonly("tau_int", &Estimate::tau_int, "in samples")
      .def_readonly("count", &Estimate::count)
      .def_readonly("reliable", &Estimate::reliable, "False: too short for the error to be trusted")
      .def("__repr__", [](const Estimate& e) {
        return py::str("Estimate(mean={!r}, error={!r}, tau_int={!r}, count={}, reliable={})")
            .format(e.mean, e.error, e.tau_int, e.count, e.reliable);
      });
  m.def(
      "analyse",
      [](py::handle x) {
        const py::array a = py::array::ensure(x);
        if (!a || a.ndim() != 1 || std::string("biuf").find(a.dtype().kind()) == std::string::npos)
          bad_argument("x: expected a one-dimensional series of real numbers");
        const auto values = contiguous_copy<double>(a);
        const auto* first = static_cast<const double*>(values.data());
        std::vector<double> series(first, first + values.size());
        py::gil_scoped_release release;
        return analyse(series);
      },
      py::arg("x"), "The blocking analysis of a whole series: its Estimate.");
}

void bind_state_files(py::module_& m) {
  py::register_exception<StateFileError>(m, "StateFileError", PyExc_ValueError);
  m.def(
      "read_state_file",
      [](const std::filesystem::path& path) {
        py::gil_scoped_release release;
        return read_state_file(path.string());
      },
      py::arg("path"), "The state of a state file as a Field; StateFileError if it is bad (a checkpoint is refused: "
      "ns48.read_state reads its state).");
  m.def(
      "write_state_file",
      [](const std::filesystem::path& path, py::handle u, const std::string& comment) {
        const Rows ur = field_argument(u, "u");
        py::gil_scoped_release release;
        write_state_file(path.string(), ur.get(), comment);
      },
      py::arg("path"), py::arg("u"), py::arg("comment") = "",
      "Writes the upper half plane of u as a state file, whole or not at all (read_state_file gives the same bits).");
}

void bind_errors(py::module_& m) {
  // Static because the translator below is a lambda without captures, and can reach the exception
  // type only through static storage.
  static py::exception<Error> error(m, "Error", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // Only Error is caught. Any other exception leaves this function, and pybind11 offers it to
      // the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const Error& e) {
      // The instance is built by calling the class, so that kind and status can be attached before
      // it is raised.
      py::object instance = py::handle(error.ptr())(e.what());
      instance.attr("kind") = error_kind_name(e.kind());
      instance.attr("status") = e.status();
      PyErr_SetObject(error.ptr(), instance.ptr());
    }
  });
  // Comes after the translator is registered, so that an Error thrown by the library already has
  // its Python form.
  set_fatal_action(FatalAction::throw_error);
}

// The numbers are copied into the module at import. Assigning to ns48_solver.EN in Python does not
// change the value the library uses.
void bind_constants(py::module_& m) {
  m.attr("N0") = N0;
  m.attr("N") = N;
  m.attr("CENTRE") = kCentre;
  m.attr("MODES") = kModes;
  m.attr("DIM") = kDim;
  m.attr("TIME_STEP") = kTimeStep;
  m.attr("STEPS_PER_UNIT") = HINV;
  m.attr("VISCOSITY") = kViscosity;
  m.attr("EN") = EN;
  // EE in Python is the energy target Ee; the library function EE is bound as energy_enstrophy.
  m.attr("EE") = Ee;
  m.attr("QR_INTERVAL") = QR_INTERVAL;
  py::dict modes;
  modes["VISCOUS"] = static_cast<int>(kViscous);
  modes["CONSTANT_ENSTROPHY"] = static_cast<int>(kConstantEnstrophy);
  modes["VISCOUS_ENERGY_KIND"] = static_cast<int>(kViscousEnergyKind);
  modes["CONSTANT_ENERGY"] = static_cast<int>(kConstantEnergy);
  // IntEnum members are integers and so pass friction_mode like plain numbers. Giving the module
  // name lets the members be pickled, since an enum made by a call cannot reliably find out where
  // it belongs.
  m.attr("FrictionMode") = py::module_::import("enum").attr("IntEnum")("FrictionMode", modes, py::arg("module") = m.attr("__name__"));
}

py::object or_none(const char* text) { return text != nullptr ? py::object(py::str(text)) : py::object(py::none()); }

// The library's table of friction modes as a tuple of read-only mappings, one
// per mode in mode order, with the keys of run-format.json's friction_modes.
void bind_friction_modes(py::module_& m) {
  const py::object read_only = py::module_::import("types").attr("MappingProxyType");
  py::list rows;
  for (const FrictionModeRow& r : kFrictionModes) {
    py::dict row;
    row["mode"] = static_cast<int>(r.mode);
    row["equation"] = r.equation;
    row["holds"] = or_none(r.holds);
    row["target_option"] = or_none(r.target_option);
    row["default_target"] = r.held == Held::kNothing ? py::object(py::none()) : py::object(py::float_(r.default_target));
    rows.append(read_only(row));
  }
  m.attr("friction_modes") = py::tuple(rows);
}

}  // namespace
}  // namespace ns48

PYBIND11_MODULE(ns48_solver, m) {
  m.doc() = "The ns48 solver library: fields, steps, Jacobians, tangent maps, statistics, state files.";
  ns48::bind_errors(m);
  ns48::bind_constants(m);
  ns48::bind_friction_modes(m);
  ns48::bind_field(m);
  ns48::bind_dynamics(m);
  ns48::bind_tangent(m);
  ns48::bind_statistics(m);
  ns48::bind_state_files(m);
}
