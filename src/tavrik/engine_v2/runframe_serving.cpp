// What the context hands out (runframe_phases.h): an instrument's trading-day mask (its
// volume above 0, the last one cached), a node's values on the instrument's trading days
// (a pending load collected first, a loaded table checked once and served on the run's
// dates), and the typed view compiled plans read the tables through
// (compiled/context_view.h).  A table the context cut itself is read straight from its
// array while the table in the context still holds it.
#include "common/ndarray.h"
#include "common/pyint.h"
#include "common/pyobj.h"
#include "compiled/context_view.h"
#include "core/day_masks.h"
#include "tavrik/engine_v2/runframe_phases.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavrik::runframe {

using namespace pybind11::literals;

using tavrik::contains;
using tavrik::get_item;
using tavrik::slice_from;
using tavrik::bind::f64array;
using tavrik::bind::out_span_as;
using tavrik::bind::span_of;

namespace {

// dict[key] (borrowed), or null when absent.  The key object itself is looked for among the
// keys first: the context's dicts are small and mostly asked for the very nodes they hold,
// whose hash (a call into the node's __hash__) is then not needed.
PyObject* find_item(PyObject* dict, py::handle key) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (k == key.ptr()) return v;
    }
    PyObject* value = PyDict_GetItemWithError(dict, key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The array the context cut its stored table of `factor` into, while `frame` (that stored
// table) still holds it, and the trading-day bits kept with it (None when there are none);
// nothing when the table is not one the context made or no longer holds that array.
struct OwnArray {
    py::array array;
    py::object days;
};

std::optional<OwnArray> own_array(py::handle self, py::handle factor, py::handle frame) {
    py::object arrays = py::getattr(self, "_arrays", py::none());
    if (!PyDict_Check(arrays.ptr())) return std::nullopt;
    PyObject* entry = find_item(arrays.ptr(), factor);
    if (entry == nullptr) return std::nullopt;
    py::tuple made = py::reinterpret_borrow<py::tuple>(entry);
    if (!frame.is(py::object(made[0]))) return std::nullopt;
    py::array own = made[1];
    py::array values = frame.attr("to_numpy")();  // a view of its one block, or a copy
    if (values.data() != own.data() || values.ndim() != 2 || values.shape(0) != own.shape(0) ||
        values.shape(1) != own.shape(1) || values.strides(0) != own.strides(0) ||
        values.strides(1) != own.strides(1)) {
        return std::nullopt;
    }
    return OwnArray{own, made.size() == 4 ? py::object(made[3]) : py::object(py::none())};
}

// Column `order_book_id` of `frame`, the context's stored table of `factor`, as a view of
// the array the context cut it into; nothing when the table is not one the context made
// (or no longer holds that array), or the id is not a single plain label of its columns.
// Spares pandas' column lookup, which the first time on each table indexes its blocks.
py::object own_column(py::handle self, py::handle factor, py::handle frame,
                      py::handle order_book_id) {
    if (!PyUnicode_CheckExact(order_book_id.ptr())) return {};
    const std::optional<OwnArray> made = own_array(self, factor, frame);
    if (!made) return {};
    const py::array& own = made->array;
    py::object position;
    try {
        position = frame.attr("columns").attr("get_loc")(order_book_id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        return {};
    }
    if (!PyLong_CheckExact(position.ptr())) return {};  // a repeated label
    const py::ssize_t j = position.cast<py::ssize_t>();
    if (j < 0 || j >= own.shape(1)) return {};
    const auto* base = static_cast<const char*>(own.data()) + j * own.strides(1);
    py::array column(own.dtype(), {own.shape(0)}, {own.strides(0)}, base, own);
    column.attr("setflags")("write"_a = false);  // as pandas hands its columns out
    return column;
}

// The typed view compiled plans read the context through (compiled/context_view.h).
class PlanView final : public tavrik::compiled::ContextView {
public:
    PlanView(Globals g, py::object self) : g_(std::move(g)), self_(std::move(self)) {}

    py::object dates() const override { return self_.attr("index"); }

    tavrik::compiled::TableView volume() const override {
        return table(self_.attr("_volume_factor"));
    }

    tavrik::compiled::TableView stored(py::handle node) const override {
        tavrik::compiled::TableView v;
        py::object context = self_.attr("_context");
        if (!PyDict_Check(context.ptr())) return v;
        PyObject* value = find_item(context.ptr(), node);
        if (value == nullptr) return v;
        v.value = py::reinterpret_borrow<py::object>(value);
        if (py::type::handle_of(v.value).is(g_["pd"].attr("DataFrame"))) {
            py::object index = self_.attr("index");
            v.settled = py::len(index) > 0 && py::object(v.value.attr("index")).is(index) &&
                        py::len(v.value.attr("columns")) > 0;
        }
        return v;
    }

    tavrik::compiled::TableView table(py::handle node) const override {
        tavrik::compiled::TableView v = stored(node);
        if (!v.value) return v;
        if (const std::optional<OwnArray> own = own_array(self_, node, v.value)) {
            v.values = own->array;
            if (!own->days.is_none()) v.valid_bits = own->days;
        }
        return v;
    }

    // made on first use: a context built another way has none yet
    py::dict memo() const override {
        py::object memo = py::getattr(self_, "_plan_memo", py::none());
        if (!PyDict_CheckExact(memo.ptr())) {
            memo = py::dict();
            self_.attr("_plan_memo") = memo;
        }
        return py::reinterpret_borrow<py::dict>(memo);
    }

private:
    Globals g_;
    py::object self_;
};

}  // namespace

py::capsule plan_view(const Globals& g, py::object self) {
    return py::capsule(static_cast<tavrik::compiled::ContextView*>(new PlanView(g, self)),
                       tavrik::compiled::kContextViewCapsule, [](PyObject* capsule) {
                           delete static_cast<tavrik::compiled::ContextView*>(PyCapsule_GetPointer(
                               capsule, tavrik::compiled::kContextViewCapsule));
                       });
}

py::object get_mask_for(const Globals& g, py::object self, py::object order_book_id) {
    if (py::object(self.attr("_mask_ob")).equal(order_book_id)) {
        return self.attr("_mask");
    }
    py::object volume_factor = self.attr("_volume_factor");
    py::object frame = get_item(self.attr("_context"), volume_factor);
    py::object column;
    py::object values = own_column(self, volume_factor, frame, order_book_id);
    if (!values) {
        try {
            column = get_item(frame, order_book_id);
            values = column.attr("values");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) {
                throw;
            }
        }
    }
    py::object mask;
    if (!values) {
        mask = g["np"].attr("repeat")(false, py::len(frame.attr("index")));
    } else {
        f64array volume = g["np"].attr("asarray")(values, "dtype"_a = "float64");
        py::array out(py::dtype::of<bool>(), std::vector<py::ssize_t>{volume.size()});
        std::span<std::uint8_t> bytes = out_span_as<std::uint8_t>(out);
        std::span<const double> values = span_of(volume);
        {
            py::gil_scoped_release nogil;  // raw buffers only
            tavrik::core::traded_mask(values, bytes);
        }
        mask = out;
    }
    self.attr("_mask_ob") = order_book_id;
    self.attr("_mask") = mask;
    return mask;
}

py::object get_factor_value(const Globals& g, py::object self, py::object factor,
                            py::object order_book_id) {
    py::object pd = g["pd"];
    py::object np = g["np"];
    py::object context = self.attr("_context");
    py::object value = get_item(context, factor);
    if (py::isinstance(value, g["AsyncResult"])) {
        value = value.attr("get")();
        context[factor] = value;
    }
    py::object index = self.attr("index");
    const bool is_frame = py::isinstance(value, pd.attr("DataFrame"));
    if (value.is_none()) {
        raise_unavailable(g, factor, index[py::int_(-1)]);
    }
    if (is_frame) {
        py::object frame_index = value.attr("index");
        // A table already on the run's own dates (the context's price tables, and every
        // table once served) has nothing to compare but its size.
        const bool own_dates = frame_index.is(index) && !py::bool_(index.attr("hasnans"));
        if (py::bool_(value.attr("empty")) ||
            (!own_dates && py::bool_(frame_index[py::int_(-1)].not_equal(index[py::int_(-1)])))) {
            raise_unavailable(g, factor, index[py::int_(-1)]);
        }
        if (!frame_index.is(index)) {
            // A date the client left out becomes NaN instead of shifting later values.  The
            // stored table then carries the run's own index, so later requests skip this.
            value = py::bool_(frame_index.attr("equals")(index))
                        ? value.attr("set_axis")(index, "axis"_a = 0)
                        : value.attr("reindex")(index);
            value = with_shared_columns(g, value);
            context[factor] = value;
        }
    }

    py::object mask = self.attr("get_mask_for")(order_book_id);
    py::object v;
    const bool series_value = py::isinstance(value, pd.attr("Series"));
    py::object own;
    if (py::isinstance(factor, g["FixedFactor"])) {
        v = get_item(value, mask);
    } else if (is_frame && (own = own_column(self, factor, value, order_book_id))) {
        v = get_item(own, mask);
    } else if (contains(value, order_book_id)) {
        v = get_item(get_item(value, order_book_id).attr("values"), mask);
    } else {
        v = np.attr("full")(np.attr("sum")(mask), np.attr("nan"));
    }
    const Py_ssize_t shift = tavrik::index_saturated(factor.attr("shift"));
    if (shift == 0) {
        return v;
    }
    if (series_value && py::isinstance(v, pd.attr("Series"))) {
        return slice_from(v.attr("iloc"), shift);
    }
    return slice_from(v, shift);
}

}  // namespace tavrik::runframe
