// The analysis driver's tables as arrays: a table's values row by row, the listing table
// (ids, listing and delisting dates, ids' codes in ascending order), the columns of the
// listing's ids in a table, the data source's flags, and the pool's id lists.
#include "common/ndarray.h"
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/parallel.h"
#include "tavrik/analysis/assay_phases.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tavrik::assay::driver {

namespace {

std::string utf8(py::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) {
        PyErr_Format(PyExc_TypeError, "instrument ids must be strings, got %R", obj.ptr());
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (s == nullptr) throw py::error_already_set();
    return std::string(s, static_cast<std::size_t>(size));
}

// int(text.replace("-", "")) for a date text: digits parsed here when the text is plain
// ASCII digits and dashes, otherwise by Python (with its errors).
std::int64_t date_number(py::handle text, py::handle int_type) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t size = 0;
        const char* c = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (c == nullptr) throw py::error_already_set();
        std::int64_t v = 0;
        int digits = 0;
        bool plain = true;
        for (Py_ssize_t i = 0; i < size && plain; ++i) {
            if (c[i] == '-') continue;
            if (c[i] < '0' || c[i] > '9') plain = false;
            v = v * 10 + (c[i] - '0');
            ++digits;
        }
        if (plain && digits > 0 && digits <= 18) return v;
    }
    return int_type(text.attr("replace")(py::str("-"), py::str(""))).cast<std::int64_t>();
}

}  // namespace

// Threads for the native steps: the machine's, at most eight.
unsigned worker_threads() {
    return std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
}

// A table's values (dates x columns) as float64, row by row.  A one-block table comes
// from pandas as a column-major view; it is transposed here in cache-sized tiles, bands of
// rows in parallel (the per-date steps read whole rows).
Grid table_values(py::handle table) {
    Grid g;
    py::array_t<double> a =
        py::array_t<double>::ensure(table.attr("to_numpy")(py::arg("dtype") = "float64"));
    if (!a) throw py::error_already_set();
    if (a.ndim() != 2) raise_with(PyExc_ValueError, py::str("expected a two-dimensional table"));
    const std::size_t rows = static_cast<std::size_t>(a.shape(0));
    g.cols = static_cast<std::size_t>(a.shape(1));
    const std::ptrdiff_t rs = a.strides(0) / static_cast<std::ptrdiff_t>(sizeof(double));
    const std::ptrdiff_t cs = a.strides(1) / static_cast<std::ptrdiff_t>(sizeof(double));
    if (a.strides(0) % sizeof(double) == 0 && a.strides(1) % sizeof(double) == 0 &&
        (cs == 1 || g.cols <= 1) && (rs == static_cast<std::ptrdiff_t>(g.cols) || rows <= 1)) {
        g.array = a;
        g.data = a.data();
        return g;
    }
    if (a.strides(0) % sizeof(double) != 0 || a.strides(1) % sizeof(double) != 0) {
        bind::f64array c = bind::as_f64(a);  // odd strides: a plain copy
        g.array = c;
        g.data = c.data();
        return g;
    }
    g.own.resize(rows * g.cols);
    const double* src = a.data();
    {
        py::gil_scoped_release nogil;  // plain copy
        constexpr std::size_t kTile = 64;
        const std::size_t bands = (rows + kTile - 1) / kTile;
        const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
            {worker_threads(), std::max<std::size_t>(1, rows * g.cols / (1 << 18)), bands}));
        tavrik::core::parallel_for(bands, std::max(1u, threads), [&](auto& claim) {
            std::size_t band;
            while (claim(band)) {
                const std::size_t i0 = band * kTile;
                for (std::size_t c0 = 0; c0 < g.cols; c0 += kTile) {
                    const std::size_t i1 = std::min(rows, i0 + kTile),
                                      c1 = std::min(g.cols, c0 + kTile);
                    for (std::size_t c = c0; c < c1; ++c) {
                        for (std::size_t i = i0; i < i1; ++i) {
                            g.own[i * g.cols + c] = src[static_cast<std::ptrdiff_t>(i) * rs +
                                                        static_cast<std::ptrdiff_t>(c) * cs];
                        }
                    }
                }
            }
        });
    }
    g.data = g.own.data();
    return g;
}

// list(items), through the object's own tolist() where it has one (pandas and numpy
// objects: one vectorised conversion instead of iterating an Arrow-backed array).
py::list items_of(py::handle items) {
    if (PyList_Check(items.ptr())) return to_list(items);
    if (py::hasattr(items, "tolist")) {
        py::object out = items.attr("tolist")();
        if (PyList_Check(out.ptr())) return py::reinterpret_steal<py::list>(out.release());
    }
    return to_list(items);
}

Listing load_listing(const Globals& g) {
    Listing out;
    py::object table = g["korvane"].attr("all_instruments")("CS");
    py::object listed_col = get_item(table, py::str("listed_date"));
    table = get_item(table, compare(listed_col, Py_NE, py::str("2999-12-31")));
    py::object listed = get_item(table, py::str("listed_date")).attr("astype")("datetime64[ns]");
    py::array_t<std::int64_t> listed_ns =
        py::array_t<std::int64_t>::ensure(listed.attr("to_numpy")().attr("view")("int64"));
    if (!listed_ns) throw py::error_already_set();
    py::list delisted = items_of(get_item(table, py::str("de_listed_date")));
    out.ids = items_of(get_item(table, py::str("order_book_id")));
    const std::size_t n = py::len(out.ids);
    out.listed.assign(listed_ns.data(), listed_ns.data() + n);
    out.delisted_int.resize(n);
    out.living.resize(n);
    py::str not_delisted("0000-00-00");
    py::object int_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    for (std::size_t j = 0; j < n; ++j) {
        py::handle text = delisted[j];
        out.delisted_int[j] = date_number(text, int_type);
        out.living[j] = text.equal(not_delisted) ? 1 : 0;
    }
    std::vector<std::string> names(n);
    for (std::size_t j = 0; j < n; ++j) names[j] = utf8(out.ids[j]);
    std::vector<std::int32_t> order(n);
    for (std::size_t j = 0; j < n; ++j) order[j] = static_cast<std::int32_t>(j);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return names[a] < names[b]; });
    out.code.resize(n);
    for (std::size_t k = 0; k < n; ++k) out.code[order[k]] = static_cast<std::int32_t>(k);
    for (std::size_t j = n; j-- > 0;) out.row_of[out.ids[j]] = py::int_(j);  // first row wins
    return out;
}

// Position of each listing row's id among `labels` (-1 when absent; the first wins).
std::vector<std::int32_t> columns_of(const Listing& listing, py::handle labels) {
    std::vector<std::int32_t> col(listing.size(), -1);
    py::list items = items_of(labels);
    for (std::size_t c = 0; c < items.size(); ++c) {
        PyObject* row = PyDict_GetItemWithError(listing.row_of.ptr(), items[c].ptr());
        if (row == nullptr) {
            if (PyErr_Occurred()) PyErr_Clear();  // unhashable label: not an id
            continue;
        }
        const std::size_t j = PyLong_AsSize_t(row);
        if (col[j] < 0) col[j] = static_cast<std::int32_t>(c);
    }
    return col;
}

// Booleans (one per pooled id) from a data source answer.
std::vector<char> flags_of(const Globals& g, py::handle answer, std::size_t n, const char* what) {
    py::array_t<bool> arr =
        py::array_t<bool>::ensure(g["np"].attr("asarray")(answer, py::arg("dtype") = "bool"));
    if (!arr) throw py::error_already_set();
    if (arr.ndim() != 1 || static_cast<std::size_t>(arr.size()) != n) {
        raise_with(PyExc_ValueError,
                   py::str("{} answered {} flags for {} stocks").format(what, arr.size(), n));
    }
    std::vector<char> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = arr.data()[i] ? 1 : 0;
    return out;
}

namespace {

py::list ids_list(const Listing& listing, const std::vector<std::int32_t>& rows) {
    py::list out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = listing.ids[rows[i]];
    return out;
}

}  // namespace

py::list IdLists::operator()(const std::vector<std::int32_t>& rows) {
    if (last_ && rows == rows_ && holds(rows)) return last_;
    last_ = ids_list(listing_, rows);
    rows_ = rows;
    return last_;
}

bool IdLists::holds(const std::vector<std::int32_t>& rows) const {
    if (static_cast<std::size_t>(PyList_GET_SIZE(last_.ptr())) != rows.size()) return false;
    PyObject* const* items = reinterpret_cast<PyListObject*>(last_.ptr())->ob_item;
    PyObject* const* ids = reinterpret_cast<PyListObject*>(listing_.ids.ptr())->ob_item;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (items[i] != ids[rows[i]]) return false;
    }
    return true;
}

std::vector<double> as_double_vector(const Globals& g, py::handle obj) {
    bind::f64array a = bind::as_f64(g["np"].attr("asarray")(obj, py::arg("dtype") = "float64"));
    return std::vector<double>(a.data(), a.data() + a.size());
}

py::array_t<double> to_array(std::span<const double> v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

}  // namespace tavrik::assay::driver
