// The execution context's phases (runframe.cpp) and what they hand one another:
//
//   loading    (runframe_loading.cpp)    the client's calls: the price allocation, a
//                                        field's table, the price calls and their long
//                                        results placed in date-by-instrument tables
//   price cut  (runframe_price_cut.cpp)  price tables cut from the client's whole columns
//                                        and kept across contexts; the column indexes the
//                                        context's tables share
//   universe   (runframe_universe.cpp)   the universe mask: listing days or index members
//   serving    (runframe_serving.cpp)    what the context hands out: trading-day masks,
//                                        node values, the compiled plans' typed view
//   module     (runframe.cpp)            construction, the loading pool, the bindings
//
// Every function takes the module's globals (`Globals`) and looks the module's names up
// at each call, so a test or a researcher may replace them.
#pragma once

#include "common/pyclass.h"

#include <pybind11/pybind11.h>

namespace tavrik::runframe {

namespace py = pybind11;

// "factor {}@{} not available", named by the node's `name` (its repr for nodes without
// one) and dated by the run's last trading date.
[[noreturn]] void raise_unavailable(const Globals& g, py::handle factor, py::handle last_date);

// ---- loading

py::tuple allocate_price_call(const Globals& g, py::object factors);

py::object ensure_data_frame_get_factor(const Globals& g, py::object order_book_ids,
                                        py::object factor, py::object start_date,
                                        py::object end_date, py::object universe);

struct PriceCall {
    py::list leaves;
    py::list fields;    // the names requested from the client, in the order of `leaves`
    py::object result;  // the long answer of `get_price`, when the client gave one
    // The parts of korvane's `price_tables` to cut the tables from, or None.
    py::object tables = py::none();
};

PriceCall fetch_prices(const Globals& g, py::list leaves, const char* adjust_type, bool mapped,
                       py::handle order_book_ids, py::handle start_date, py::handle end_date);

// Stores one date-by-instrument table per leaf of the call in `context`, on the run's
// dates `index`; `arrays` receives, per leaf, the array a table was cut into (serving).
void store_prices(const Globals& g, PriceCall& call, py::dict& context, py::dict& arrays,
                  py::handle index, py::handle order_book_ids, py::handle start_date,
                  py::handle end_date, const char* adjust_type);

// ---- price cut

// Stores one table per leaf of the call, cut from the client's whole columns; false
// (nothing stored) when they do not fit the run's dates.
bool store_price_tables(const Globals& g, const PriceCall& call, py::dict& context,
                        py::dict& arrays, py::handle index);

// `table` on a shared column index when one holds the same labels, else as it is.
py::object with_shared_columns(const Globals& g, py::object table);

// ---- universe

py::object listing_universe(const Globals& g, py::handle order_book_ids, py::handle index);

py::object index_universe(const Globals& g, py::handle universe, py::handle order_book_ids,
                          py::handle start_date, py::handle end_date, py::handle index);

// ---- serving

py::capsule plan_view(const Globals& g, py::object self);

py::object get_mask_for(const Globals& g, py::object self, py::object order_book_id);

py::object get_factor_value(const Globals& g, py::object self, py::object factor,
                            py::object order_book_id);

}  // namespace tavrik::runframe
