// The analysis driver's result assembly: the quantile groups' compounded returns and
// turnover, the benchmark's return, the factor-weighted portfolio's figures, and the
// result's fields.
#include "common/pyerr.h"
#include "common/pyobj.h"
#include "common/pystmt.h"
#include "core/factor_analysis.h"
#include "tavrik/analysis/assay_phases.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace tavrik::assay::driver {

namespace {

// The rows of the quantile tables: the groups with members on some date (never more than
// the values), their numbers in ascending order to look a date's groups up, the rows in the
// text order of the labels.
struct QuantileRows {
    // Ascending and free of duplicates once the constructor is done; `row` depends on this for its
    // binary search.
    std::vector<long long> seen;
    std::vector<std::size_t> row_of;  // position in `seen` -> row
    py::list label_names;

    explicit QuantileRows(const std::vector<DateMeasures>& measures) {
        for (const DateMeasures& dm : measures) {
            seen.insert(seen.end(), dm.groups.begin(), dm.groups.end());
        }
        // The sort has to come first, since `std::unique` drops only neighbouring duplicates.
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        const std::size_t n_rows = seen.size();
        std::vector<std::size_t> text_order(n_rows);  // row -> position in `seen`
        std::iota(text_order.begin(), text_order.end(), std::size_t{0});
        // Compares the numbers as text, so q10 comes before q2. With groups 2, 10 and 11, `seen`
        // is {2, 10, 11} and `text_order` becomes {1, 2, 0}, giving the labels q10, q11, q2.
        std::sort(text_order.begin(), text_order.end(), [&](std::size_t x, std::size_t y) {
            return std::to_string(seen[x]) < std::to_string(seen[y]);
        });
        row_of.resize(n_rows);
        // Inverts the permutation so that a position in `seen` leads to its row: {1, 2, 0} turns
        // into {2, 0, 1}, and group 2 lands in the last row.
        for (std::size_t li = 0; li < n_rows; ++li) row_of[text_order[li]] = li;
        for (std::size_t li = 0; li < n_rows; ++li) {
            label_names.append(py::str("q{}").format(seen[text_order[li]]));
        }
    }
    std::size_t size() const { return seen.size(); }
    // The group must be one that was in the measures given to the constructor. The search does not
    // check for a match, so an unknown number would give another group's row or an index past the
    // end.
    std::size_t row(long long group) const {
        return row_of[static_cast<std::size_t>(std::lower_bound(seen.begin(), seen.end(), group) -
                                               seen.begin())];
    }
};

// quantile returns: per group and rebalancing date, moved one date later, compounded
py::object quantile_returns(const Globals& g, const QuantileRows& rows, std::size_t n_dates,
                            py::handle target_value, const std::vector<DateRecord>& records,
                            const std::vector<DateMeasures>& measures) {
    const std::size_t m = measures.size(), n_rows = rows.size();
    py::array_t<double> qret({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(n_dates)});
    {
        // NaN stands for "no return": it stays wherever a group has no members on a date, and on
        // dates without a record.
        std::vector<double> per_date(n_rows * n_dates, kNaN);  // row x date
        for (std::size_t r = 0; r < m; ++r) {
            const DateMeasures& dm = measures[r];
            for (std::size_t j = 0; j < dm.groups.size(); ++j) {
                // `records` and `measures` run in parallel, so entry r of both must describe the
                // same date. `position` is that date's column among all `n_dates`, which can
                // differ from r when some dates were not measured.
                per_date[rows.row(dm.groups[j]) * n_dates + records[r].position] = dm.group_mean[j];
            }
        }
        double* out = qret.mutable_data();
        for (std::size_t li = 0; li < n_rows; ++li) {
            double prod = 1.0;
            for (std::size_t d = 0; d < n_dates; ++d) {
                // Column d takes the return stored for column d - 1, because a forward return is
                // earned only by the next rebalancing date. Returns of 0.1 and 0.2 on the first
                // two dates give 0, 0.1 and 1.1 * 1.2 - 1 = 0.32. The return stored for the last
                // date is not used.
                const double v = (d == 0 ? 0.0 : per_date[li * n_dates + d - 1]) + 1.0;
                // A missing return leaves a gap in the output but keeps `prod`, so compounding
                // resumes after it: 0.1, NaN, 0.2 gives 0, 0.1, NaN, 0.32.
                if (std::isnan(v)) {
                    out[li * n_dates + d] = kNaN;
                    continue;
                }
                prod *= v;
                out[li * n_dates + d] = prod - 1.0;
            }
        }
    }
    return g["pd"].attr("DataFrame")(qret, py::arg("index") = rows.label_names,
                                     py::arg("columns") = target_value.attr("index"));
}

// turnover against the last measured date: the share of a group's members that were not in
// the same group then (dates in parallel; each thread marks the earlier date's groups by
// stock code)
py::object quantile_turnover(const Globals& g, const QuantileRows& rows, std::size_t n_codes,
                             const std::vector<DateMeasures>& measures, const PassResult& pass) {
    const std::size_t m = measures.size(), n_rows = rows.size();
    py::object pd = g["pd"];
    std::vector<std::size_t> turnover_dates;    // measured dates with an entry
    std::vector<std::vector<double>> turnover;  // per such date, per row (NaN: no entry)
    // Starts at 1 because the first measured date has nothing before it to compare with. With no
    // measured date or just one, the list stays empty.
    for (std::size_t r = 1; r < m; ++r) turnover_dates.push_back(r);
    // Every row is allocated before the threads start, and item t writes only to `turnover[t]`, so
    // the results need no lock.
    turnover.assign(turnover_dates.size(), std::vector<double>(n_rows, kNaN));
    {
        py::gil_scoped_release nogil;  // no Python object is touched below
        parallel_items(turnover.size(), [&](std::size_t t, Scratch& s) {
            const DateMeasures& now = measures[turnover_dates[t]];
            const DateMeasures& before = measures[turnover_dates[t] - 1];
            // `marks` holds the earlier group of each stock code, with -1 for none. It is filled
            // here only when its size is wrong; otherwise it relies on the previous item having
            // put back every -1.
            if (s.marks.size() != n_codes) s.marks.assign(n_codes, -1);
            for (std::size_t j = 0; j < before.groups.size(); ++j) {
                for (std::int32_t c : before.members[j]) s.marks[c] = before.groups[j];
            }
            for (std::size_t j = 0; j < now.groups.size(); ++j) {
                const auto& members = now.members[j];
                std::size_t fresh = 0;
                // A stock counts as fresh if it was in another group or in none. A group of four
                // with one member from another group and one newcomer has a turnover of 2 / 4 =
                // 0.5.
                for (std::int32_t c : members) fresh += s.marks[c] != now.groups[j];
                turnover[t][rows.row(now.groups[j])] =
                    static_cast<double>(fresh) / static_cast<double>(members.size());
            }
            // Clears only the entries this item marked, which costs less than refilling the array.
            // Without it, the next item on this thread would see stale groups for stocks missing
            // from its own earlier date.
            for (const auto& members : before.members) {
                for (std::int32_t c : members) s.marks[c] = -1;
            }
        });
    }
    py::object quantile_turnover;
    {
        std::vector<std::size_t> rows_used;  // in text order, as the rows are
        for (std::size_t li = 0; li < n_rows; ++li) {
            for (const auto& t : turnover) {
                // A row is kept if it has an entry on at least one date. A group seen only on the
                // first measured date has none, so it appears in the returns table but not in this
                // one.
                if (!std::isnan(t[li])) {
                    rows_used.push_back(li);
                    break;
                }
            }
        }
        if (turnover.empty()) {
            quantile_turnover = pd.attr("DataFrame")();
        } else {
            py::array_t<double> tv({static_cast<py::ssize_t>(rows_used.size()),
                                    static_cast<py::ssize_t>(turnover.size())});
            for (std::size_t li = 0; li < rows_used.size(); ++li) {
                for (std::size_t d = 0; d < turnover.size(); ++d) {
                    const double v = turnover[d][rows_used[li]];
                    // In a row that is kept, a date on which the group had no members shows as 0
                    // and not as a gap.
                    tv.mutable_data()[li * turnover.size() + d] = std::isnan(v) ? 0.0 : v;
                }
            }
            py::list row_names, col_dates;
            for (std::size_t li : rows_used) row_names.append(rows.label_names[li]);
            // `rec_dates` is indexed like `measures`, so each column carries the later date of the
            // pair it compares.
            for (std::size_t r : turnover_dates) col_dates.append(pass.rec_dates[r]);
            quantile_turnover =
                pd.attr("DataFrame")(tv, py::arg("index") = row_names,
                                     py::arg("columns") = pd.attr("DatetimeIndex")(col_dates));
        }
    }
    return quantile_turnover;
}

}  // namespace

QuantileTables quantile_tables(const Globals& g, const Settings& s, const Calendar& cal,
                               const std::vector<DateRecord>& records,
                               const std::vector<DateMeasures>& measures, const PassResult& pass) {
    // One set of rows serves both tables, so a group has the same label and relative order in
    // each.
    const QuantileRows rows(measures);
    QuantileTables out;
    out.returns = quantile_returns(g, rows, s.n_dates, cal.target_value, records, measures);
    out.turnover = quantile_turnover(g, rows, s.listing.size(), measures, pass);
    return out;
}

// benchmark: compounded over the daily calendar, read on the rebalancing dates
py::object benchmark_return(const Globals& g, const Args& a, const Calendar& cal) {
    py::object pd = g["pd"];
    py::object bench =
        g["load_returns_v2"](a.benchmark, a.start_date, cal.end_date, cal.ori_index,
                             py::arg("shift") = 0, py::arg("data_source") = a.data_source);
    // A table is reduced to one series: the column named after the benchmark if there is one,
    // otherwise the first column.
    if (py::isinstance(bench, pd.attr("DataFrame"))) {
        bench =
            contains(bench.attr("columns"), a.benchmark)
                ? get_item(bench, a.benchmark)
                : get_item(bench.attr("iloc"), py::make_tuple(py::slice(0, py::len(bench), 1), 0));
    }
    py::object benchmark_return = (bench + py::int_(1)).attr("cumprod")() - py::int_(1);
    // Selecting the dates must follow the compounding; done earlier, it would lose the returns of
    // the days between rebalancing dates. A rebalancing date missing from the loaded series
    // becomes NaN.
    benchmark_return = benchmark_return.attr("reindex")(cal.target_value.attr("index"));
    // Position 0 exists because the calendar phase reports an error when the target table has no
    // rows.
    benchmark_return.attr("iloc")[py::int_(0)] = 0.0;
    benchmark_return.attr("name") = a.benchmark;
    return benchmark_return;
}

py::dict result_fields(const Globals& g, const Args& a, const std::vector<DateMeasures>& measures,
                       const IcValues& ic, py::object ic_decay, py::object industry_ic,
                       const QuantileTables& quantiles, py::object benchmark) {
    const std::size_t m = measures.size();
    py::object pd = g["pd"];
    const py::object& date_index = ic.date_index;
    // factor-weighted portfolio
    std::vector<double> port(m);
    for (std::size_t r = 0; r < m; ++r) port[r] = measures[r].portfolio;
    const fa::PortfolioSummary ps = fa::summarize_portfolio(port);
    py::object total_return =
        pd.attr("Series")(to_array(ps.shifted), py::arg("index") = date_index);
    // A drawdown that could not be computed arrives as NaN and is reported as integer 0.
    py::object max_drawdown = std::isnan(ps.max_drawdown) ? py::object(py::int_(0))
                                                          : py::object(py::float_(ps.max_drawdown));
    // Trading days per rebalancing period, used to annualise the volatility. The default holds for
    // every frequency other than "D", which uses the interval itself, and "W", which uses 5
    // whatever the interval.
    double period = 22.0;
    if (is_text(a.frequency, "D")) {
        period = a.interval.cast<double>();
    } else if (is_text(a.frequency, "W")) {
        period = 5.0;
    }
    // Scales by the square root of the periods in a 252-day year. For a daily frequency with
    // interval 5 the factor is sqrt(252 / 5), about 7.1. A spread needs two dates, so fewer give
    // integer 0.
    py::object volatility = m > 1 ? py::object(py::float_(ps.std * std::pow(252.0 / period, 0.5)))
                                  : py::object(py::int_(0));

    // result fields
    py::object series_ic = pd.attr("Series")(ic.ic, py::arg("index") = date_index);
    py::object series_p = pd.attr("Series")(ic.p, py::arg("index") = date_index);
    // With nothing measured, the series are rebuilt with an explicit float type, so that the
    // rolling mean and the summary below still get numeric input.
    if (m == 0) {
        series_ic = pd.attr("Series")(py::arg("index") = date_index, py::arg("dtype") = "float64");
        series_p = pd.attr("Series")(py::arg("index") = date_index, py::arg("dtype") = "float64");
    }
    // The window must be full, so the first 11 entries are NaN, and so is every entry when there
    // are fewer than 12 dates.
    py::object rolling_ic = series_ic.attr("rolling")(12).attr("mean")();
    py::object summary = g["ic_summary"](series_ic, series_p);
    py::dict fields;
    fields["ic"] = series_ic;
    fields["ic_rolling"] = rolling_ic;
    fields["ic_summary"] = summary;
    fields["ic_decay"] = ic_decay;
    fields["quantile_factor_returns"] = quantiles.returns;
    fields["quantile_turnover"] = quantiles.turnover;
    fields["ic_industry_distribute"] = industry_ic;
    fields["benchmark_return"] = benchmark;
    fields["total_return"] = total_return;
    fields["max_drawdown"] = max_drawdown;
    fields["volatility"] = volatility;
    return fields;
}

}  // namespace tavrik::assay::driver
