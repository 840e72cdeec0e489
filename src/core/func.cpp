#include "core/func.h"

#include "core/compensated_sum.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tavrik::core {

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        throw std::invalid_argument(what);
    }
}

// Mean of the non-NaN values of w: a Neumaier-compensated sum of the finite
// values, with infinities counted rather than summed.
struct WindowMean {
    std::size_t count = 0;
    std::size_t pos_inf = 0;
    std::size_t neg_inf = 0;
    CompensatedSum total;

    void add(double x) {
        if (std::isnan(x)) {
            return;
        }
        ++count;
        if (std::isinf(x)) {
            ++(x > 0 ? pos_inf : neg_inf);
            return;
        }
        total.add(x);
    }

    double value() const {
        if (pos_inf > 0 && neg_inf > 0) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (pos_inf > 0) {
            return std::numeric_limits<double>::infinity();
        }
        if (neg_inf > 0) {
            return -std::numeric_limits<double>::infinity();
        }
        // An overflowed sum keeps its infinity; 0 / 0 gives NaN for an empty window.
        const double mean_sum = std::isfinite(total.sum) ? total.value() : total.sum;
        return mean_sum / static_cast<double>(count);
    }
};

template <class L, class R>
void cross_loop(const L& left, const R& right, std::size_t n, std::span<bool> out) {
    require(out.size() == cross_size(n), "cross: output must be one shorter than the inputs");
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // & rather than &&: no branch, so the loop vectorises
        out[i] = static_cast<bool>((left(i) <= right(i)) & (left(i + 1) > right(i + 1)));
    }
}

}  // namespace

std::span<const double> ref(std::span<const double> s, std::size_t n) {
    return n >= s.size() ? s.first(0) : s.first(s.size() - n);
}

std::size_t first_nan(std::span<const double> s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::isnan(s[i])) {
            return i;
        }
    }
    return s.size();
}

std::size_t cross_size(std::size_t n) { return n == 0 ? 0 : n - 1; }

void cross(std::span<const double> s1, std::span<const double> s2, std::span<bool> out) {
    require(s1.size() == s2.size(), "cross: both series must have the same length");
    cross_loop([&](std::size_t i) { return s1[i]; }, [&](std::size_t i) { return s2[i]; },
               s1.size(), out);
}

void cross(std::span<const double> s1, double s2, std::span<bool> out) {
    cross_loop([&](std::size_t i) { return s1[i]; }, [=](std::size_t) { return s2; }, s1.size(),
               out);
}

void cross(double s1, std::span<const double> s2, std::span<bool> out) {
    cross_loop([=](std::size_t) { return s1; }, [&](std::size_t i) { return s2[i]; }, s2.size(),
               out);
}

void fillna_value(std::span<const double> s, double v, std::span<double> out) {
    require(out.size() == s.size(), "fillna_value: output must be as long as the series");
    for (std::size_t i = 0; i < s.size(); ++i) {
        out[i] = std::isnan(s[i]) ? v : s[i];
    }
}

std::size_t fillna_mean(std::span<const double> s, std::size_t n, std::span<double> out) {
    require(n >= 1, "fillna_mean: window must be at least 1");
    require(out.size() == s.size(), "fillna_mean: output must be as long as the series");
    std::size_t empty = 0;
    for (std::size_t j = 0; j < s.size(); ++j) {
        out[j] = s[j];
        if (j + 1 < n || !std::isnan(s[j])) {
            continue;
        }
        // Only NaN days need their window; each is summed afresh from the input,
        // which keeps the mean exact to rounding whatever came before.
        WindowMean mean;
        for (std::size_t k = j + 1 - n; k <= j; ++k) {
            mean.add(s[k]);
        }
        empty += mean.count == 0;
        out[j] = mean.value();
    }
    return empty;
}

void fillna_forward(std::span<const double> s, std::int64_t n, std::span<double> out) {
    require(out.size() == s.size(), "fillna_forward: output must be as long as the series");
    std::size_t last = 0;  // latest non-NaN position so far (0 before any)
    for (std::size_t j = 0; j < s.size(); ++j) {
        if (!std::isnan(s[j])) {
            last = j;
            out[j] = s[j];
        } else if (n > 0 && j - last <= static_cast<std::uint64_t>(n)) {
            out[j] = s[last];  // NaN again while no value has been seen
        } else {
            out[j] = s[j];
        }
    }
}

}  // namespace tavrik::core
