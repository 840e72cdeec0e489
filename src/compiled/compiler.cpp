// The compiler's entry (compiler.h): a factor's per-instrument walk as a native plan run
// over every instrument, its phases in compiler_phases.h.  The floating-point flags of
// numpy's loops and the kernels' notes become the warnings the walk would have given
// (numpy's error state 'ignore' or 'warn'; any other state keeps the walk).
#include "compiled/compiler_phases.h"

#include "common/pyobj.h"
#include "common/recycled.h"
#include "core/parallel.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>

namespace tavrik::compiled {

std::optional<DType> dtype_of(const py::dtype& dt) {
    if (!py::bool_(dt.attr("isnative"))) {
        return std::nullopt;
    }
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'b' && size == 1) return DType::Bool;
    if (kind == 'i' && size == 8) return DType::Int64;
    if (kind == 'f' && size == 8) return DType::Float64;
    return std::nullopt;
}

py::dtype numpy_dtype(DType t) {
    switch (t) {
        case DType::Bool: return py::dtype("?");
        case DType::Int64: return py::dtype("int64");
        case DType::Float64: return py::dtype("float64");
        case DType::UInt64: return py::dtype("uint64");
    }
    return py::dtype("float64");
}

namespace {

std::string fpe_message(unsigned flag, const std::string& name) {
    switch (flag) {
        case kDivideByZero: return "divide by zero encountered in " + name;
        case kOverflow: return "overflow encountered in " + name;
        case kUnderflow: return "underflow encountered in " + name;
        default: return "invalid value encountered in " + name;
    }
}

void warn(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) {
        throw py::error_already_set();
    }
}

// The floating-point conditions to warn about, from numpy's error state: 'ignore' and
// 'warn' are honoured, any other mode (raise, call, print, log) keeps the walk.
unsigned warning_mask() {
    py::dict err = py::module_::import("numpy").attr("geterr")();
    unsigned warn_mask = 0;
    constexpr std::pair<const char*, unsigned> kModes[] = {{"divide", kDivideByZero},
                                                           {"over", kOverflow},
                                                           {"under", kUnderflow},
                                                           {"invalid", kInvalid}};
    for (auto [key, flag] : kModes) {
        const std::string mode = py::str(err[key]);
        if (mode == "warn") {
            warn_mask |= flag;
        } else if (mode != "ignore") {
            no_plan(std::string("numpy's error state ") + key + "='" + mode + "'");
        }
    }
    return warn_mask;
}

// The warnings the walk would have given: floating-point conditions of numpy's loops
// (those the error state asks to warn about) and the kernels' notes.
void report_warnings(const Lowered& low, const Report& report, unsigned warn_mask) {
    for (std::size_t k = 0; k < low.plan.steps.size(); ++k) {
        const Step& s = low.plan.steps[k];
        if (s.op == Op::Loop) {
            for (unsigned flag : {kDivideByZero, kOverflow, kUnderflow, kInvalid}) {
                if ((report.fpe[k] & flag) && (warn_mask & flag)) {
                    warn(fpe_message(flag, low.loop_names[s.index]));
                }
            }
        }
        if (report.notes[k] & kMeanOfEmptySlice) {
            warn(note_text(kMeanOfEmptySlice));
        }
        if ((report.notes[k] & kInvalidDivide) && (warn_mask & kInvalid)) {
            warn(note_text(kInvalidDivide));
        }
    }
}

using Clock = std::chrono::steady_clock;

// Appends the run's timings to the engine's `_compiled_profile` list, when it has one.
void record_profile(const Globals& g, Clock::time_point started, Clock::time_point prepared,
                    Clock::time_point ran, const Report& report, std::size_t steps) {
    py::object profile = g.value_or("_compiled_profile", py::none());
    if (!PyList_Check(profile.ptr())) return;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    py::dict entry;
    entry["prepare"] = seconds(prepared - started);
    entry["run"] = seconds(ran - prepared);
    entry["step_cpu"] = report.step_seconds;
    entry["data_cpu"] = report.data_seconds;
    entry["threads"] = report.threads;
    entry["instruments"] = report.evaluated;
    entry["steps"] = steps;
    profile.attr("append")(entry);
}

py::object run_compiled(const Globals& g, py::handle expr, Py_ssize_t shift, py::handle ids,
                        Py_ssize_t ndays, py::handle runframe, Session* session, bool row_major,
                        const std::function<void(py::handle)>& alongside) {
    const auto started = Clock::now();
    tavrik::core::wake_helpers();  // awake by the time the plan runs
    // a negative shift (a node built with a window below 1 or a negative count) is the
    // walk's to evaluate or refuse
    if (shift < 0) {
        no_plan("a negative shift");
    }
    // the context must be the package's own: it hands out the view of its tables
    if (!py::type::handle_of(runframe).is(g["ThreadingRunframe"])) {
        no_plan("the execution context is not a ThreadingRunframe");
    }
    const HeldView view = view_of(runframe);
    if (view.view == nullptr) no_plan("the execution context hands out no view of its tables");
    const unsigned warn_mask = warning_mask();

    const Skeleton sk = read_skeleton(g, expr);

    Buffers buf;
    buf.source = py::reinterpret_borrow<py::object>(ids);
    buf.make_index = g["pd"].attr("Index");
    context_memo(*view.view, buf);
    const auto n = static_cast<std::size_t>(py::len(buf.id_list));
    const auto days = static_cast<std::size_t>(ndays);
    bind_volume(g, *view.view, days, buf, session);

    Run run;
    run.ndays = days;
    run.instruments = n;
    run.shift = static_cast<std::size_t>(shift);
    run.volume = buf.volume;
    if (buf.valid_bits != nullptr) {
        run.valid_bits = buf.valid_bits;
        run.valid_words = (days + 63) / 64;
    }
    std::size_t first = 0;
    while (first < n && valid_days(run, first) <= run.shift) ++first;
    // every item is written: NaN below, or by the run (a run that bails is thrown away)
    const auto cols = static_cast<Py_ssize_t>(n);
    py::array result = row_major ? py::array(tavrik::bind::recycled_c<double>(ndays, cols))
                                 : py::array(tavrik::bind::recycled_f64_f(ndays, cols));
    double* data = static_cast<double*>(result.mutable_data());
    if (first == n) {  // no instrument has more valid days than the shift
        std::fill(data, data + days * n, std::numeric_limits<double>::quiet_NaN());
        return result;
    }
    bind_inputs(g, sk, runframe, *view.view, buf.id_list[py::int_(first)], run, run.shift, buf,
                session);

    py::object loops = g.value_or("_ufunc_loops", py::none());
    if (!PyDict_Check(loops.ptr())) {
        loops = py::dict();
        g.dict()["_ufunc_loops"] = loops;
    }
    const Lowered low = lower(sk, buf.dtypes, loops);

    run.inputs = buf.blocks;
    run.result = data;
    run.row_major = row_major;
    run.timed = PyList_Check(g.value_or("_compiled_profile", py::none()).ptr());
    py::object threads = g.value_or("_compiled_threads", py::none());
    run.threads = threads.is_none() ? 0u : threads.cast<unsigned>();
    // declared before the GIL is let go, so that it is destroyed holding it
    std::exception_ptr alongside_error;
    if (alongside) {
        run.alongside = [&] {
            py::gil_scoped_acquire gil;  // the plan's other threads touch no Python object
            try {
                alongside(result);
            } catch (...) {
                alongside_error = std::current_exception();
            }
        };
    }
    Report report;
    const auto prepared = Clock::now();
    {
        py::gil_scoped_release nogil;  // buffers and numpy's inner loops only
        report = execute(low.plan, run);
    }
    const auto ran = Clock::now();
    if (alongside_error) {
        std::rethrow_exception(alongside_error);
    }
    if (report.bailed) {
        no_plan(report.reason);
    }
    report_warnings(low, report, warn_mask);
    record_profile(g, started, prepared, ran, report, low.plan.steps.size());
    return result;
}

}  // namespace

py::object evaluate_columns(const Engine& engine, py::handle expr, Py_ssize_t shift, py::handle ids,
                            Py_ssize_t ndays, py::handle runframe, bool row_major,
                            const std::function<void(py::handle)>& alongside) {
    const Globals& g = engine.g;
    py::object mode = g.value_or("_compiled", py::bool_(true));
    const bool require = py::isinstance<py::str>(mode) && mode.cast<std::string>() == "require";
    if (!require && !py::bool_(mode)) {
        return py::none();
    }
    try {
        return run_compiled(g, expr, shift, ids, ndays, runframe, engine.session, row_major,
                            alongside);
    } catch (const NoPlan& e) {
        if (require) {
            PyErr_SetString(PyExc_RuntimeError, ("no compiled plan: " + e.reason).c_str());
            throw py::error_already_set();
        }
        return py::none();
    }
}

py::object describe(const Engine& engine, py::handle expr) {
    try {
        const Skeleton sk = read_skeleton(engine.g, expr);
        const Lowered low = lower(sk, std::vector<DType>(py::len(sk.inputs), DType::Float64));
        return py::str(low.plan.describe());
    } catch (const NoPlan&) {
        return py::none();
    }
}

}  // namespace tavrik::compiled
