// The native cross-sectional road (compiler.h: cross_section, run_cross_section).
//
// A cross-sectional node whose kernel is the package's own (the very function
// tavrik.transverse exposes under that name at the time of the call), with arguments its
// kernel entry reads natively, runs the entry's kernel (compiled/kernels_cross_section.cpp)
// directly on its sub-factors' matrices, after the universe mask is applied in place of
// pandas' where.  The node's stored arguments are bound to the kernel's options as a call
// of the kernel would bind them, and read by the same rules (common/kernel_binding.h), so
// the numbers are the table kernel's: the same core function on the same float64 values,
// the industry kernels asking the client for industries through the same helper
// (common/industry.h), in tavrik.transverse's namespace, once per node as the table kernel
// does.  Any other node, an argument the kernel would refuse, or a sub-factor table that is
// not a plain numeric matrix, takes the walk's road through pandas tables.
#include "compiled/compiler.h"

#include "common/industry.h"
#include "common/kernel_binding.h"
#include "common/ndarray.h"
#include "common/pyobj.h"
#include "common/recycled.h"
#include "compiled/registry.h"
#include "core/transverse.h"

#include <pybind11/numpy.h>

#include <limits>
#include <memory>
#include <string>

namespace tavrik::compiled {

namespace {

using namespace pybind11::literals;
namespace cs = tavrik::core::cs;

// The node's own attributes, when its class is exactly `cls` and the instance overrides
// neither execute nor sub_factors.
std::optional<py::dict> own_attributes(py::handle factor, py::handle cls,
                                       std::initializer_list<const char*> required) {
    if (Py_TYPE(factor.ptr()) != reinterpret_cast<PyTypeObject*>(cls.ptr())) {
        return std::nullopt;
    }
    PyObject* own = PyObject_GenericGetDict(factor.ptr(), nullptr);
    if (own == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::dict attrs = py::reinterpret_steal<py::dict>(own);
    for (const char* name : required) {
        if (!attrs.contains(name)) return std::nullopt;
    }
    if (attrs.contains("execute") || attrs.contains("sub_factors")) return std::nullopt;
    return attrs;
}

// The entry of tavrik.transverse's compiled function `func` (a replacement written in
// Python, or another compiled function put in its place, is not the native kernel).
const Kernel* table_kernel(py::handle module, py::handle func) {
    if (!PyCFunction_Check(func.ptr())) return nullptr;
    for (const Kernel* k : kernels("tavrik.transverse")) {
        const std::string name(k->name);
        if (py::hasattr(module, name.c_str()) && func.is(module.attr(name.c_str())) &&
            py::hasattr(func, "__name__") && py::str(func.attr("__name__")).equal(py::str(name)) &&
            py::hasattr(func, "__module__") &&
            py::str(func.attr("__module__")).equal(py::str("tavrik.transverse"))) {
            return k;
        }
    }
    return nullptr;
}

// Binds a call's positional and keyword arguments to the kernel's options as Python would
// bind them to its signature, and reads them (the defaults for the rest); false when the
// call is not one the native kernel answers (an unknown or repeated keyword, too many
// positional arguments, a value its kernel refuses or hands to another road).
bool read_options(const Kernel& k, py::handle args, py::handle kwargs, CrossSection& out) {
    std::vector<py::object> given(k.options.size());
    const Py_ssize_t npos = PyTuple_GET_SIZE(args.ptr());
    const bool positional = k.table.form == TableForm::Table;
    if (npos > 0 && (!positional || static_cast<std::size_t>(npos) > k.options.size())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < npos; ++i) {
        given[static_cast<std::size_t>(i)] =
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i));
    }
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(kwargs)) {
        if (!PyUnicode_Check(key.ptr())) return false;
        const std::string name = key.cast<std::string>();
        std::size_t i = 0;
        while (i < k.options.size() && k.options[i].name != name) ++i;
        if (i == k.options.size() || given[i]) return false;
        given[i] = py::reinterpret_borrow<py::object>(value);
    }
    for (std::size_t i = 0; i < k.options.size(); ++i) {
        if (!given[i]) given[i] = bind::default_of(k.options[i]);
    }
    try {
        // in the kernel's order: the options read before its table first
        for (const bool early : {true, false}) {
            for (std::size_t i = 0; i < k.options.size(); ++i) {
                if (bind::read_early(k.options[i].kind) != early) continue;
                if (!bind::read_option(k.options[i], given[i], k, out.options)) return false;
                if (k.options[i].kind == OptionKind::IndustrySource) out.source = given[i];
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // the kernel's own error, raised by the walk
    } catch (py::builtin_exception&) {
        return false;
    }
    return true;
}

// The sub-factor's value as a plain ndays x n float64 matrix in either memory order, when
// it is one (an int64 matrix, as top and bottom give, converted as the table kernels
// convert it).
std::optional<py::array> plain_matrix(py::handle values, Py_ssize_t ndays, Py_ssize_t n) {
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (a.ndim() != 2 || a.shape(0) != ndays || a.shape(1) != n ||
        !(a.flags() & (py::array::f_style | py::array::c_style)) ||
        !(a.flags() & tavrik::bind::aligned)) {
        return std::nullopt;
    }
    if (a.dtype().is(py::dtype::of<std::int64_t>())) {
        return py::array(a.attr("astype")("float64", "order"_a = "K"));
    }
    if (!a.dtype().is(py::dtype::of<double>())) return std::nullopt;
    return a;
}

// An input matrix as its address and memory order.
struct Matrix {
    const double* data;
    bool column_major;
};

// The inputs as the kernel reads them: tables in the call's memory order `t.layout` (a
// row-major one holds a row, one date, as one contiguous run; a column-major one an
// instrument's column), the universe mask `m` (column-major bytes, or null) applied.  Inputs
// that already are in that order and need no mask are read in place; the others are copied
// over.  Touches no Python object.
struct KernelInputs {
    std::vector<std::span<const double>> tables;
    std::vector<std::unique_ptr<tavrik::bind::RecycledBuffer<double>>> copies;

    KernelInputs(const std::vector<Matrix>& ins, const cs::Table& t, const std::uint8_t* m) {
        const std::size_t rows = t.rows, cols = t.cols;
        const bool by_columns = t.layout == cs::Layout::col_major;
        for (const Matrix& a : ins) {
            if (a.column_major == by_columns && m == nullptr) {
                tables.emplace_back(a.data, t.size());
                continue;
            }
            auto& copy = copies.emplace_back(
                std::make_unique<tavrik::bind::RecycledBuffer<double>>(t.size()));
            const std::span<double> out(copy->data(), t.size());
            const cs::Table in_order{
                rows, cols, a.column_major ? cs::Layout::col_major : cs::Layout::row_major};
            const std::span<const std::uint8_t> keep(m, m != nullptr ? t.size() : 0);
            if (a.column_major && !by_columns) {
                cs::to_row_major({a.data, t.size()}, in_order, keep, out);
            } else {  // the mask applied to a copy in the same order
                cs::copy_kept({a.data, t.size()}, in_order, keep, out);
            }
            tables.emplace_back(out.data(), out.size());
        }
    }
};

}  // namespace

std::optional<CrossSection> cross_section(const Engine& engine, py::handle factor) {
    const Globals& g = engine.g;
    if (!tavrik::truth(g["_compiled"])) {
        return std::nullopt;  // the reference walk
    }
    py::object unary_cls = g["UnaryTransverseFactor"];
    const bool unary = Py_TYPE(factor.ptr()) == reinterpret_cast<PyTypeObject*>(unary_cls.ptr());
    const std::optional<py::dict> attrs =
        unary ? own_attributes(factor, unary_cls, {"_func", "_args", "_kwargs"})
              : own_attributes(factor, g["CombinedTransverseFactor"], {"_func", "_factors"});
    if (!attrs) return std::nullopt;
    PyObject* module = PyImport_GetModule(py::str("tavrik.transverse").ptr());
    if (module == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    CrossSection node;
    node.module = py::reinterpret_steal<py::object>(module);
    py::handle func = (*attrs)["_func"];
    if (!unary) {
        // functools.partial(regression, add_const=...) over Y, X1, X2, ...
        py::object partial = py::module_::import("functools").attr("partial");
        if (Py_TYPE(func.ptr()) != reinterpret_cast<PyTypeObject*>(partial.ptr())) {
            return std::nullopt;
        }
        node.kernel = table_kernel(node.module, func.attr("func"));
        py::object args = func.attr("args");
        py::object keywords = func.attr("keywords");
        if (node.kernel == nullptr || node.kernel->table.form != TableForm::Regressors ||
            !PyTuple_CheckExact(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 0 ||
            !PyDict_CheckExact(keywords.ptr()) ||
            !read_options(*node.kernel, args, keywords, node)) {
            return std::nullopt;
        }
        py::handle factors = (*attrs)["_factors"];
        if (!PyTuple_CheckExact(factors.ptr()) || PyTuple_GET_SIZE(factors.ptr()) == 0 ||
            (PyTuple_GET_SIZE(factors.ptr()) == 1 && !node.options.add_const)) {
            return std::nullopt;  // the table kernel's own error
        }
        return node;
    }
    py::handle args = (*attrs)["_args"];
    py::handle kwargs = (*attrs)["_kwargs"];
    node.kernel = table_kernel(node.module, func);
    if (node.kernel == nullptr || node.kernel->table.form == TableForm::Regressors ||
        !PyTuple_CheckExact(args.ptr()) || !PyDict_CheckExact(kwargs.ptr()) ||
        !read_options(*node.kernel, args, kwargs, node)) {
        return std::nullopt;
    }
    return node;
}

std::optional<py::object> run_cross_section(const CrossSection& node, const py::list& tables,
                                            Py_ssize_t ndays, Py_ssize_t n, py::handle mask,
                                            const std::function<py::object(py::handle)>& frame) {
    const Kernel& k = *node.kernel;
    std::vector<py::array> ins;
    for (py::handle table : tables) {
        std::optional<py::array> a = plain_matrix(table, ndays, n);
        if (!a) return std::nullopt;
        ins.push_back(*a);
    }
    // the run's table of the first input, as the walk would hold it: its index and columns
    // are those of every table
    const bool industries = k.option(OptionKind::IndustrySource) != nullptr;
    py::object first = !mask.is_none() || industries ? frame(ins[0]) : py::object(py::none());
    std::optional<py::array> keep;  // the universe mask as bytes, when there is one
    if (!mask.is_none()) {
        py::object aligned =
            mask.attr("reindex")("index"_a = first.attr("index"),
                                 "columns"_a = first.attr("columns"), "fill_value"_a = false);
        py::array m =
            py::module_::import("numpy").attr("asfortranarray")(aligned.attr("to_numpy")());
        if (!m.dtype().is(py::dtype::of<bool>()) || m.ndim() != 2 || m.shape(0) != ndays ||
            m.shape(1) != n) {
            return std::nullopt;  // pandas decides what a mask of another kind means
        }
        keep = m;
    }
    tavrik::IndustryGroups groups;
    if (industries) {
        groups = tavrik::industry_groups(Globals(py::reinterpret_borrow<py::module_>(node.module)),
                                         first, node.source, k.name.data());
    }
    // The kernels run on tables in the memory order they read fastest (most on row-major
    // tables, a row, one date, then one contiguous run) when their inputs are in it, else
    // on row-major ones, and their results are in the same order: inputs in the other order
    // are copied over, the universe mask applied on the way.  Rows are independent, so the
    // numbers do not depend on it.
    std::vector<Matrix> matrices;
    bool by_columns = k.table.layout == cs::Layout::col_major;
    for (const py::array& a : ins) {
        const bool column_major = (a.flags() & py::array::f_style) != 0;
        matrices.push_back({static_cast<const double*>(a.data()), column_major});
        by_columns = by_columns && column_major;
    }
    const auto rows = static_cast<std::size_t>(ndays);
    const auto cols = static_cast<std::size_t>(n);
    const cs::Table t{rows, cols, by_columns ? cs::Layout::col_major : cs::Layout::row_major};
    const bool integers = k.table.out == DType::Int64;
    py::array out = integers     ? py::array(tavrik::bind::recycled_c<std::int64_t>(ndays, n))
                    : by_columns ? py::array(tavrik::bind::recycled_f64_f(ndays, n))
                                 : py::array(tavrik::bind::recycled_c<double>(ndays, n));
    const std::uint8_t* m = keep ? static_cast<const std::uint8_t*>(keep->data()) : nullptr;
    void* dst = out.mutable_data();
    std::size_t bad = cs::no_row;
    {
        py::gil_scoped_release nogil;  // raw buffers only
        const KernelInputs in(matrices, t, m);
        std::vector<std::span<const double>> more(in.tables.begin() + 1, in.tables.end());
        TableCall call{in.tables[0], t, more, groups.group, groups.count, node.options};
        if (integers) {
            call.out_int = {static_cast<std::int64_t*>(dst), t.size()};
        } else {
            call.out = {static_cast<double*>(dst), t.size()};
        }
        bad = k.table.run(call);
    }
    if (bad != cs::no_row) {
        // repeated quantile edges: the walk's own road (mask and table kernel) on the
        // same values raises the error that names the date and the edges
        return std::nullopt;
    }
    return out;
}

}  // namespace tavrik::compiled
