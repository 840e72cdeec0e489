// The analysis driver's industries: each pool stock's industry code on a date (from the
// data source's window of category positions or from its tag Series), each industry's
// pairs pooled over the run, and the industries' IC over them.
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/factor_analysis.h"
#include "tavrik/analysis/assay_phases.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrik::assay::driver {

// the code of an industry name, registered when first met; -1 for no name
std::int32_t Industries::code_of(PyObject* name) {
    if (name == Py_None || (PyFloat_Check(name) && std::isnan(PyFloat_AS_DOUBLE(name)))) return -1;
    // A null result means either an unknown name or a failed lookup, such as an unhashable name;
    // only the error indicator tells them apart, so it is tested before a new code is handed out.
    PyObject* code = PyDict_GetItemWithError(code_.ptr(), name);
    if (code != nullptr) return static_cast<std::int32_t>(PyLong_AsSsize_t(code));
    if (PyErr_Occurred()) throw py::error_already_set();
    // Codes are dense and follow the order of first meeting: the first name gets 0, the next 1.
    // `names_`, `f_` and `r_` grow together, so one code indexes all three, and `gather` takes the
    // number of industries from `f_`.
    const std::size_t c = py::len(names_);
    code_[py::handle(name)] = py::int_(c);
    names_.append(py::handle(name));
    f_.emplace_back();
    r_.emplace_back();
    return static_cast<std::int32_t>(c);
}

std::vector<std::int32_t> Industries::codes(const Listing& listing,
                                            const std::vector<std::int32_t>& pool,
                                            const std::vector<std::int32_t>& first_rows,
                                            const std::int32_t* categories, const py::tuple& names,
                                            py::handle industry_tag) {
    // `pos_of_row_` is a scratch map with one entry per listing row, -1 meaning not set. Each road
    // fills the entries it needs and puts them back to -1 before it returns, which spares clearing
    // the whole map on every date.
    if (pos_of_row_.size() != listing.size()) pos_of_row_.assign(listing.size(), -1);
    std::vector<std::int32_t> ind(pool.size(), -1);
    if (categories != nullptr) {
        from_categories(ind, pool, first_rows, categories, names);
    } else {
        from_tag(ind, listing, pool, industry_tag);
    }
    return ind;
}

// per candidate, the position of its industry's name in a tuple of names
void Industries::from_categories(std::vector<std::int32_t>& ind,
                                 const std::vector<std::int32_t>& pool,
                                 const std::vector<std::int32_t>& first_rows,
                                 const std::int32_t* categories, const py::tuple& names) {
    // The cache is keyed on the tuple's identity, and the reference held here keeps that identity
    // from passing to a new object. -2 marks a category not looked up yet, as distinct from -1, a
    // category without a name.
    if (!names.is(category_names_)) {
        category_code_.assign(py::len(names), -2);
        category_names_ = names;
    }
    const std::int32_t* c = categories;
    // `categories[t]` belongs to listing row `first_rows[t]`. With first_rows {7, 3, 9} and pool
    // {9, 7}, row 9 maps to 2, so the first stock reads c[2] and the second c[0]. Every pool row
    // must be among `first_rows`, otherwise the -1 in the map would serve as an index.
    for (std::size_t t = 0; t < first_rows.size(); ++t) {
        pos_of_row_[first_rows[t]] = static_cast<std::int32_t>(t);
    }
    for (std::size_t s = 0; s < pool.size(); ++s) {
        const std::int32_t cat = c[pos_of_row_[pool[s]]];
        if (cat < 0) continue;
        if (static_cast<std::size_t>(cat) >= category_code_.size()) {
            raise_with(
                PyExc_IndexError,
                py::str("industry category {} of {} names").format(cat, category_code_.size()));
        }
        std::int32_t& code = category_code_[static_cast<std::size_t>(cat)];
        // Going through the name keeps an industry's code the same when another tuple orders its
        // names differently. Only categories that a pool stock holds are registered on this road.
        if (code == -2) code = code_of(PyTuple_GET_ITEM(names.ptr(), cat));
        ind[s] = code;
    }
    for (std::int32_t row : first_rows) pos_of_row_[row] = -1;
}

// each tagged id's listing row and industry code (kept while the data source hands back the
// very same Series)
void Industries::from_tag(std::vector<std::int32_t>& ind, const Listing& listing,
                          const std::vector<std::int32_t>& pool, py::handle industry_tag) {
    if (!industry_tag.is(last_tag_)) {
        py::object tag_index = industry_tag.attr("index");
        py::array tag_names =
            py::array::ensure(industry_tag.attr("to_numpy")(py::arg("dtype") = "object"));
        if (!tag_names) throw py::error_already_set();
        // A new Series on the same index object keeps the id-to-row step and recodes just the
        // names. The rows hold for the listing they were looked up in, so one Industries object
        // must stay with one listing.
        if (!tag_index.is(last_tag_index_)) {
            py::array tag_ids =
                py::array::ensure(tag_index.attr("to_numpy")(py::arg("dtype") = "object"));
            if (!tag_ids) throw py::error_already_set();
            PyObject* const* id_ptr = static_cast<PyObject* const*>(tag_ids.data());
            tag_rows_.assign(static_cast<std::size_t>(tag_ids.size()), -1);
            for (std::size_t t = 0; t < tag_rows_.size(); ++t) {
                PyObject* r = PyDict_GetItemWithError(listing.row_of.ptr(), id_ptr[t]);
                if (r == nullptr) {
                    if (PyErr_Occurred()) PyErr_Clear();
                    continue;
                }
                tag_rows_[t] = static_cast<std::int32_t>(PyLong_AsSsize_t(r));
            }
            last_tag_index_ = tag_index;
        }
        PyObject* const* name_ptr = static_cast<PyObject* const*>(tag_names.data());
        tag_codes_.assign(tag_rows_.size(), -1);
        // Each name in the Series is registered, even when its id is outside the pool or the
        // listing, so an industry can reach the end of the run without a single pair.
        for (std::size_t t = 0; t < tag_rows_.size(); ++t) tag_codes_[t] = code_of(name_ptr[t]);
        last_tag_ = py::reinterpret_borrow<py::object>(industry_tag);
    }
    for (std::size_t s = 0; s < pool.size(); ++s)
        pos_of_row_[pool[s]] = static_cast<std::int32_t>(s);
    for (std::size_t t = 0; t < tag_rows_.size(); ++t) {
        if (tag_rows_[t] < 0 || tag_codes_[t] < 0) continue;
        // The map holds pool positions here, not candidate positions as in `from_categories`; a
        // listed stock outside the pool finds -1. When an id is tagged twice, the later tag with a
        // name wins.
        const std::int32_t s = pos_of_row_[tag_rows_[t]];
        if (s >= 0) ind[s] = tag_codes_[t];
    }
    for (std::size_t s = 0; s < pool.size(); ++s) pos_of_row_[pool[s]] = -1;
}

// counted per date, then copied into place, dates in parallel
void Industries::gather(const std::vector<DateRecord>& recs, std::size_t dates_kept) {
    const std::size_t n_ind = f_.size();
    std::vector<std::size_t> at(dates_kept * n_ind, 0);
    py::gil_scoped_release nogil;  // no Python object is touched below
    parallel_items(dates_kept, [&](std::size_t r, Scratch&) {
        for (std::int32_t u : recs[r].industry) {
            if (u >= 0) ++at[r * n_ind + static_cast<std::size_t>(u)];
        }
    });
    // Turns the counts into start offsets: an industry with 2, 0 and 3 pairs on three dates gets
    // offsets 0, 2, 2 and a total of 5. Each date then writes only its own ranges, so the second
    // pass needs no lock and its result does not depend on thread timing.
    for (std::size_t u = 0; u < n_ind; ++u) {
        std::size_t total = 0;
        for (std::size_t r = 0; r < dates_kept; ++r) {
            const std::size_t c = at[r * n_ind + u];
            at[r * n_ind + u] = total;
            total += c;
        }
        f_[u].resize(total);
        r_[u].resize(total);
    }
    parallel_items(dates_kept, [&](std::size_t r, Scratch&) {
        const DateRecord& rec = recs[r];
        std::size_t* next = at.data() + r * n_ind;
        for (std::size_t s = 0; s < rec.industry.size(); ++s) {
            const std::int32_t u = rec.industry[s];
            if (u < 0) continue;
            const std::size_t pos = next[u]++;
            f_[u][pos] = rec.f[s];
            r_[u][pos] = rec.r[s];
        }
    });
}

void Industries::measure(const Kernels& k, bool native) {
    order_ =
        py::module_::import("builtins")
            .attr("sorted")(names_, py::arg("key") = py::module_::import("builtins").attr("str"));
    // Sized before the early return below, because `series` loops over `values_` even when the ICs
    // come from a routine that is not native.
    values_.assign(py::len(order_), kNaN);
    pairs_.assign(py::len(order_), 0);
    std::vector<std::size_t> codes;
    for (py::handle name : order_) codes.push_back(code_[name].cast<std::size_t>());
    if (!native) return;
    py::gil_scoped_release nogil;  // no Python object is touched below
    parallel_items(codes.size(), [&](std::size_t u, Scratch& s) {
        // the factor values' pairs of the industry, missing factor values left out
        const std::vector<double>& f = f_[codes[u]];
        const std::vector<double>& r = r_[codes[u]];
        s.x.clear();
        s.y.clear();
        for (std::size_t t = 0; t < f.size(); ++t) {
            if (std::isnan(f[t])) continue;
            s.x.push_back(f[t]);
            s.y.push_back(r[t]);
        }
        const std::size_t n = s.x.size();
        pairs_[u] = n;
        if (n < 2) return;  // one pair has no correlation: NaN, as Spearman gives it
        s.xr.resize(n);
        const bool xc = fa::all_equal(s.x);
        if (k.spearman && !xc) fa::average_ranks(s.x, s.xr, s.idx);
        values_[u] = correlation(k, s.x, s.xr, xc, s.y, s);
    });
}

// industry IC objects, names in string order
py::object Industries::series(const Globals& g, py::handle ic_func, bool native,
                              std::size_t dates) const {
    py::object pd = g["pd"];
    py::list industry_ic_names, industry_ic_values;
    for (std::size_t u = 0; u < values_.size(); ++u) {
        py::object value;
        if (!native) {
            // This road hands over the pooled pairs with missing factor values still among them,
            // unlike `measure`; dealing with them is left to `ic_func`, whose first item is taken
            // as the IC.
            const std::size_t c = code_[order_[u]].cast<std::size_t>();
            value = get_item(ic_func(to_array(f_[c]), to_array(r_[c])), py::int_(0));
        } else if (pairs_[u] == 0) {
            // The same integer zero that `wrapped_ic_func` gives as the IC of an empty
            // cross-section.
            value = py::int_(0);
        } else {
            value = py::float_(values_[u]);
        }
        industry_ic_names.append(order_[u]);
        industry_ic_values.append(value);
    }
    return dates == 0 || py::len(industry_ic_names) == 0
               ? pd.attr("Series")(py::arg("dtype") = "float64")
               : pd.attr("Series")(industry_ic_values, py::arg("index") = industry_ic_names);
}

}  // namespace tavrik::assay::driver
