#include "core/price_tables.h"

#include <cmath>
#include <limits>

namespace tavrik::core {

namespace {

double factor_of(double a) {
    if (std::isnan(a)) return 1.0;
    if (std::isinf(a)) {
        return a > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    }
    return a;
}

}  // namespace

void cut_price_table(const PriceCut& cut, std::span<const double> whole, Adjustment adjust,
                     std::size_t first, std::size_t last, std::span<double> out) {
    const std::size_t ndays = cut.hi - cut.lo;
    const bool scaled = adjust != Adjustment::none && !cut.factor.empty();
    for (std::size_t j = first; j < last; ++j) {
        const std::size_t base = static_cast<std::size_t>(cut.rows[j]) * cut.ncal + cut.lo;
        const double* v = whole.data() + base;
        const std::uint8_t* has = cut.has_row.data() + base;
        double* o = out.data() + j * ndays;
        if (!scaled) {
            for (std::size_t d = 0; d < ndays; ++d) o[d] = has[d] ? v[d] : 0.0;
            continue;
        }
        const double* a = cut.factor.data() + base;
        const bool rescaled = !cut.latest.empty();
        const double latest = rescaled ? cut.latest[j] : 1.0;
        for (std::size_t d = 0; d < ndays; ++d) {
            if (!has[d]) {
                o[d] = 0.0;
                continue;
            }
            double f = factor_of(a[d]);
            if (rescaled) f /= latest;
            o[d] = adjust == Adjustment::times ? v[d] * f : v[d] / f;
        }
    }
}

}  // namespace tavrik::core
