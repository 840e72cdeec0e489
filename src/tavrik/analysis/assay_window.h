// The data source's roads to the status and industry questions of many dates at once, for
// the analysis driver's date pass.
#pragma once

#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrik::assay::driver {

namespace py = pybind11;

// What a data source's road answers for the candidates of a date on a window of dates at
// once: `road(data_source, ids, dates)` gives a table of one row per date and one column
// per id (status bits as uint8; industries as int32 positions, paired with a tuple of
// names), or None when the data source cannot answer so; the driver then asks it date by
// date for the rest of the run.
template <typename T>
class Window {
public:
    static constexpr std::size_t kDates = 64;

    void set_road(py::object road) { road_ = std::move(road); }

    // The row of date `i` of `dates` for the candidates of listing rows `ids_rows` (their
    // ids a list that `ids()` makes), from a table asked for when the last one does not hold
    // it; null when the road does not answer.
    template <typename Ids>
    const T* row(py::handle data_source, Ids&& ids, const std::vector<std::int32_t>& ids_rows,
                 const py::list& dates, std::size_t i) {
        if (road_.is_none()) return nullptr;
        if (!(i >= first_ && i < first_ + count_ && rows_ == ids_rows)) {
            count_ = 0;  // nothing held until the road has answered
            first_ = i;
            const std::size_t count = std::min(kDates, py::len(dates) - i);
            py::list window(count);
            for (std::size_t d = 0; d < count; ++d) window[d] = dates[first_ + d];
            py::object got = road_(data_source, ids(), window);
            if (got.is_none()) {
                road_ = py::none();
                return nullptr;
            }
            py::object values = got;
            if (py::isinstance<py::tuple>(got)) {
                auto parts = unpack<2>(got);
                values = parts[0];
                names_ = py::tuple(parts[1]);
            }
            auto table = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
            if (!table) throw py::error_already_set();
            if (table.ndim() != 2 || static_cast<std::size_t>(table.shape(0)) != count ||
                static_cast<std::size_t>(table.shape(1)) != ids_rows.size()) {
                raise_with(PyExc_ValueError,
                           py::str("the data source answered a {} table for {} dates and {} stocks")
                               .format(table.attr("shape"), count, ids_rows.size()));
            }
            table_ = table;
            rows_ = ids_rows;
            count_ = static_cast<std::size_t>(table.shape(0));
        }
        return table_.data() + (i - first_) * rows_.size();
    }
    // The names the positions of the last table point into.
    const py::tuple& names() const { return names_; }

private:
    py::object road_ = py::none();
    py::array_t<T, py::array::c_style> table_;
    std::vector<std::int32_t> rows_;     // the candidates the table is for
    std::size_t first_ = 0, count_ = 0;  // its dates: [first, first + count) of the run's
    py::tuple names_;
};

}  // namespace tavrik::assay::driver
