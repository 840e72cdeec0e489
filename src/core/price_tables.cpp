#include "core/price_tables.h"

#include <bit>
#include <cstdint>
#include <limits>

namespace tavrik::core {

namespace {

// numpy's nan_to_num(a, nan=1.0), written as selects so that the loop vectorises.
inline double factor_of(double a) {
    constexpr double kMax = std::numeric_limits<double>::max();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double finite = a == kInf ? kMax : a == -kInf ? -kMax : a;
    return a != a ? 1.0 : finite;
}

// out[d] = has[d] ? op(v[d], f[d]) : 0.  The choice is a bit mask over the value (all ones
// where the row exists, else zero: +0.0), so that the loop has no branch and vectorises;
// every operand is read whether the row exists or not.
template <class Op>
inline void cut_column(const double* __restrict v, const std::uint8_t* __restrict has,
                       const double* __restrict f, double* __restrict o, std::size_t n, Op op) {
    for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t keep = std::uint64_t{0} - static_cast<std::uint64_t>(has[d] != 0);
        o[d] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(op(v[d], f[d])) & keep);
    }
}

}  // namespace

void cut_price_tables(const PriceCut& cut, std::span<const PriceField> fields, std::size_t first,
                      std::size_t last, std::span<double> scratch) {
    const std::size_t ndays = cut.hi - cut.lo;
    bool scaled = false;
    for (const PriceField& field : fields) {
        scaled = scaled || (field.adjust != Adjustment::none && !cut.factor.empty());
    }
    double* f = scratch.data();
    for (std::size_t j = first; j < last; ++j) {
        const std::size_t base = static_cast<std::size_t>(cut.rows[j]) * cut.ncal + cut.lo;
        const std::uint8_t* has = cut.has_row.data() + base;
        if (scaled) {
            const double* a = cut.factor.data() + base;
            if (cut.latest.empty()) {
                for (std::size_t d = 0; d < ndays; ++d) f[d] = factor_of(a[d]);
            } else {
                const double latest = cut.latest[j];
                for (std::size_t d = 0; d < ndays; ++d) f[d] = factor_of(a[d]) / latest;
            }
        }
        for (const PriceField& field : fields) {
            const double* v = field.whole.data() + base;
            double* o = field.out.data() + j * ndays;
            const Adjustment adjust = cut.factor.empty() ? Adjustment::none : field.adjust;
            switch (adjust) {
                case Adjustment::none:
                    cut_column(v, has, f, o, ndays, [](double x, double) { return x; });
                    break;
                case Adjustment::times:
                    cut_column(v, has, f, o, ndays, [](double x, double y) { return x * y; });
                    break;
                case Adjustment::divided:
                    cut_column(v, has, f, o, ndays, [](double x, double y) { return x / y; });
                    break;
            }
        }
    }
}

}  // namespace tavrik::core
