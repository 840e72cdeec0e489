// Industries of a table's columns, as the cross-sectional industry kernels take them.
#pragma once

#include "common/pyclass.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrik {

namespace py = pybind11;

struct IndustryGroups {
    std::vector<std::int32_t> group;  // per column: industry number, or -1 for none
    std::size_t count = 0;            // industries met
};

// Each column's industry number, from one `korvane.get_instrument_industry(ids,
// source=source, date=<the table's last date>)` request, `korvane`, `pd` and `np` looked up
// in `g` (korvane imported when `g` has none).  The answer is matched to the columns by
// instrument id (its `order_book_id` column or index level, else its index), so its row
// order and length do not matter; the first row of an id wins and a missing name means no
// industry.  Numbers follow the columns' order of first meeting.  ValueError for a table
// without rows and for an empty or malformed answer, naming `kernel`.
IndustryGroups industry_groups(const Globals& g, py::handle frame, py::object source,
                               const char* kernel);

}  // namespace tavrik
