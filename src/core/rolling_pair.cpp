// Rolling kernels over two aligned series: covariance, correlation and the
// least-squares slope regression.
//
// Finite windows use the centred co-moments of detail::CoMoments.  A window in
// which a series or one of the element-wise products that the raw formulas use
// is NaN or infinite instead evaluates those raw formulas in IEEE arithmetic,
// with each plain sum replaced by what it would be (NaN, +inf or -inf) and the
// finite means taken from the state; so NaN, +inf and -inf land where the
// formulas put them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/rolling.h"
#include "core/rolling_detail.h"
#include "core/rolling_pair_short.h"

namespace tavrik::core::ts {

using detail::CoMoments;
using detail::kNaN;
using detail::SlidingNonFinite;

namespace {

#ifdef TAVRIK_AVX2_ROAD

// CoMoments of four runs of equally many values, one run per lane.
struct CoMomentLanes {
    __m256d mx, my, m2x, m2y, cxy;
};

// A state kept in (and read back from) 20 doubles at p.
TAVRIK_AVX2 inline void keep_lanes(const CoMomentLanes& m, double* p) {
    _mm256_storeu_pd(p, m.mx);
    _mm256_storeu_pd(p + 4, m.my);
    _mm256_storeu_pd(p + 8, m.m2x);
    _mm256_storeu_pd(p + 12, m.m2y);
    _mm256_storeu_pd(p + 16, m.cxy);
}
TAVRIK_AVX2 inline CoMomentLanes kept_lanes(const double* p) {
    return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4), _mm256_loadu_pd(p + 8),
            _mm256_loadu_pd(p + 12), _mm256_loadu_pd(p + 16)};
}

// Four values `lane` apart from p, less the origin.
TAVRIK_AVX2 inline __m256d lanes_of(const double* p, std::size_t lane, __m256d origin) {
    return _mm256_sub_pd(_mm256_set_pd(p[3 * lane], p[2 * lane], p[lane], p[0]), origin);
}

// CoMoments::push of (x, y) onto states of `count` values (the sums of squares only
// where kSquares: covariance reads neither).
template <bool kSquares>
TAVRIK_AVX2 inline void push_lanes(CoMomentLanes& m, __m256d x, __m256d y, double count) {
    const double n = count + 1;
    const __m256d f = _mm256_set1_pd(count / n);
    const __m256d vn = _mm256_set1_pd(n);
    const __m256d dx = _mm256_sub_pd(x, m.mx);
    const __m256d dy = _mm256_sub_pd(y, m.my);
    m.mx = _mm256_add_pd(m.mx, _mm256_div_pd(dx, vn));
    m.my = _mm256_add_pd(m.my, _mm256_div_pd(dy, vn));
    if constexpr (kSquares) {
        m.m2x = _mm256_add_pd(m.m2x, _mm256_mul_pd(_mm256_mul_pd(dx, dx), f));
        m.m2y = _mm256_add_pd(m.m2y, _mm256_mul_pd(_mm256_mul_pd(dy, dy), f));
    }
    m.cxy = _mm256_add_pd(m.cxy, _mm256_mul_pd(_mm256_mul_pd(dx, dy), f));
}

// CoMoments::merge of states of na and nb values.
template <bool kSquares>
TAVRIK_AVX2 inline CoMomentLanes merge_lanes(const CoMomentLanes& a, double na,
                                             const CoMomentLanes& b, double nb) {
    const double n = na + nb;
    const __m256d f = _mm256_set1_pd((na * nb) / n);
    const __m256d share = _mm256_set1_pd(nb / n);
    const __m256d dx = _mm256_sub_pd(b.mx, a.mx);
    const __m256d dy = _mm256_sub_pd(b.my, a.my);
    CoMomentLanes r;
    r.mx = _mm256_add_pd(a.mx, _mm256_mul_pd(dx, share));
    r.my = _mm256_add_pd(a.my, _mm256_mul_pd(dy, share));
    if constexpr (kSquares) {
        r.m2x = _mm256_add_pd(_mm256_add_pd(a.m2x, b.m2x), _mm256_mul_pd(_mm256_mul_pd(dx, dx), f));
        r.m2y = _mm256_add_pd(_mm256_add_pd(a.m2y, b.m2y), _mm256_mul_pd(_mm256_mul_pd(dy, dy), f));
    } else {
        r.m2x = r.m2y = _mm256_setzero_pd();
    }
    r.cxy = _mm256_add_pd(_mm256_add_pd(a.cxy, b.cxy), _mm256_mul_pd(_mm256_mul_pd(dx, dy), f));
    return r;
}

// The windows i + l * lane (l < 4) of a state: the correlation, or the covariance (and,
// where `means` is given, each window's means at 2 * i and 2 * i + 1).
template <bool kCorrelation>
TAVRIK_AVX2 inline void emit_lanes(const CoMomentLanes& m, std::size_t i, std::size_t lane,
                                   __m256d w, double* out, double* means) {
    double v[4];
    if constexpr (kCorrelation) {
        _mm256_storeu_pd(v, short_window::correlation_lanes(m.m2x, m.m2y, m.cxy));
    } else {
        _mm256_storeu_pd(v, _mm256_div_pd(m.cxy, w));
    }
    for (std::size_t l = 0; l < 4; ++l) out[i + l * lane] = v[l];
    if (means != nullptr) {
        double mx[4], my[4];
        _mm256_storeu_pd(mx, m.mx);
        _mm256_storeu_pd(my, m.my);
        for (std::size_t l = 0; l < 4; ++l) {
            means[2 * (i + l * lane)] = mx[l];
            means[2 * (i + l * lane) + 1] = my[l];
        }
    }
}

// The windows [0, 4 * window * groups) by the block-merged co-moment states
// (detail::for_each_window_state, CoMoments), four blocks side by side in the lanes of a
// vector: lane l holds block l of a group of four, and every push, merge and the final
// quotient run the scalar road's operations in its order; the divisions, which bound the
// scalar road, are then four at a time.  Windows holding a non-finite value are not told
// apart here.  Returns the windows written.
template <bool kCorrelation>
TAVRIK_AVX2 std::size_t comoment_windows_avx2(const double* a, const double* b, std::size_t n,
                                              std::size_t window, double ca, double cb, double* out,
                                              double* means) {
    const std::size_t windows = n - window + 1;
    const std::size_t group = 4 * window;
    const std::size_t groups = windows / group;
    std::vector<double> suffix(20 * window);  // the suffix states, by position
    const __m256d oa = _mm256_set1_pd(ca), ob = _mm256_set1_pd(cb);
    const __m256d w = _mm256_set1_pd(static_cast<double>(window));
    const __m256d zero = _mm256_setzero_pd();
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t start = g * group;
        CoMomentLanes s{zero, zero, zero, zero, zero};
        for (std::size_t q = window; q-- > 0;) {
            push_lanes<kCorrelation>(s, lanes_of(a + start + q, window, oa),
                                     lanes_of(b + start + q, window, ob),
                                     static_cast<double>(window - 1 - q));
            keep_lanes(s, &suffix[20 * q]);
        }
        emit_lanes<kCorrelation>(s, start, window, w, out, means);
        CoMomentLanes p{zero, zero, zero, zero, zero};
        for (std::size_t q = 1; q < window; ++q) {
            const std::size_t k = start + q + window - 1;
            push_lanes<kCorrelation>(p, lanes_of(a + k, window, oa), lanes_of(b + k, window, ob),
                                     static_cast<double>(q - 1));
            emit_lanes<kCorrelation>(merge_lanes<kCorrelation>(kept_lanes(&suffix[20 * q]),
                                                               static_cast<double>(window - q), p,
                                                               static_cast<double>(q)),
                                     start + q, window, w, out, means);
        }
    }
    return groups * group;
}

#endif

// The windows comoment_windows_avx2 wrote, where the processor has it (every window: the
// last ones as one more group over a copy of the rest of the series, padded with the
// origins; a window's state reads its own values only); else none.
template <bool kCorrelation>
std::size_t comoment_leading(const double* a, const double* b, std::size_t n, std::size_t window,
                             double ca, double cb, double* out, double* means) {
#ifdef TAVRIK_AVX2_ROAD
    if (!avx2_available()) {
        return 0;
    }
    const std::size_t windows = n - window + 1;
    const std::size_t done =
        comoment_windows_avx2<kCorrelation>(a, b, n, window, ca, cb, out, means);
    const std::size_t rest = windows - done;
    if (rest == 0) {
        return done;
    }
    const std::size_t group = 4 * window;
    std::vector<double> pa(group + window - 1, ca), pb(group + window - 1, cb);
    std::copy(a + done, a + n, pa.begin());
    std::copy(b + done, b + n, pb.begin());
    std::vector<double> o(group), m(means != nullptr ? 2 * group : 0);
    comoment_windows_avx2<kCorrelation>(pa.data(), pb.data(), pa.size(), window, ca, cb, o.data(),
                                        means != nullptr ? m.data() : nullptr);
    std::copy_n(o.begin(), rest, out + done);
    if (means != nullptr) std::copy_n(m.begin(), 2 * rest, means + 2 * done);
    return windows;
#else
    return 0;
#endif
}

// Every window's co-moment state, `done` onwards (blocks start at multiples of the
// window from `done` as from 0), given to emit(i, state).
template <class Emit>
void comoments_from(std::size_t done, std::size_t window, std::span<const double> a,
                    std::span<const double> b, double ca, double cb, Emit&& emit) {
    detail::for_each_window_state<CoMoments>(
        a.size() - done, window,
        [&](CoMoments& m, std::size_t k) { m.push(a[done + k] - ca, b[done + k] - cb); },
        [&](std::size_t j, const CoMoments& m) { emit(done + j, m); });
}

}  // namespace

void covariance(std::size_t window, std::span<const double> a, std::span<const double> b,
                std::span<double> out) {
    if (window <= short_window::kMaxWindow && short_window::covariance(window, a, b, out)) {
        return;
    }
    const std::size_t n = a.size();
    if (n < window) {
        return;
    }
    const std::size_t windows = n - window + 1;
    const double w = static_cast<double>(window);
    auto product = [&](std::size_t k) { return a[k] * b[k]; };
    // a * b is finite only where a and b are
    const bool finite = detail::all_finite_of(n, product);
    std::vector<double> means(finite ? 0 : 2 * windows);  // of the windows with a non-finite
    double* m = finite ? nullptr : means.data();
    const double ca = detail::origin_of(a.data(), n);
    const double cb = detail::origin_of(b.data(), n);
    const std::size_t done =
        comoment_leading<false>(a.data(), b.data(), n, window, ca, cb, out.data(), m);
    comoments_from(done, window, a, b, ca, cb, [&](std::size_t i, const CoMoments& s) {
        out[i] = s.cxy / w;
        if (m != nullptr) {
            m[2 * i] = s.mx;
            m[2 * i + 1] = s.my;
        }
    });
    if (finite) {
        return;
    }
    // Windows where a, b or a * b is NaN or infinite: mean(ab) - mean(a) * mean(b), with
    // each plain sum what it would be (NaN, +inf or -inf) and the finite means from the
    // state; so NaN, +inf and -inf land where the formula puts them.  mean(ab) is
    // non-finite here whenever it decides, so its finite value is never read.
    const auto bad =
        detail::nonfinite_before(n, [&](std::size_t k) { return std::isfinite(product(k)); });
    auto value = [&](std::size_t j, std::size_t k) {
        return j == 0 ? a[k] : j == 1 ? b[k] : product(k);
    };
    SlidingNonFinite<3, decltype(value)> nf(window, value);
    for (std::size_t i = 0; i < windows; ++i) {
        if (bad[i + window] == bad[i]) continue;
        nf.advance(i);
        const double ma = nf[0].sum((m[2 * i] + ca) * w) / w;
        const double mb = nf[1].sum((m[2 * i + 1] + cb) * w) / w;
        const double mab = nf[2].sum(0.0) / w;
        out[i] = mab - ma * mb;
    }
}

void correlation(std::size_t window, std::span<const double> a, std::span<const double> b,
                 std::span<double> out) {
    if (window <= short_window::kMaxWindow) {
        short_window::correlation(window, a, b, out);
        return;
    }
    const std::size_t n = a.size();
    if (n < window) {
        return;
    }
    const double ca = detail::origin_of(a.data(), n);
    const double cb = detail::origin_of(b.data(), n);
    const std::size_t done =
        comoment_leading<true>(a.data(), b.data(), n, window, ca, cb, out.data(), nullptr);
    comoments_from(done, window, a, b, ca, cb, [&](std::size_t i, const CoMoments& s) {
        out[i] = short_window::correlation_of(s.m2x, s.m2y, s.cxy);
    });
    // A constant series keeps cxy == 0 exactly: 0 / 0.  A window holding a non-finite
    // value gives NaN.
    if (!detail::all_finite(a.data(), n) || !detail::all_finite(b.data(), n)) {
        const auto bad = detail::nonfinite_before(
            n, [&](std::size_t k) { return std::isfinite(a[k]) && std::isfinite(b[k]); });
        for (std::size_t i = 0; i + window <= n; ++i) {
            if (bad[i + window] != bad[i]) out[i] = kNaN;
        }
    }
}

void regression(std::size_t window, std::span<const double> x, std::span<const double> y,
                std::span<double> out) {
    const double w = static_cast<double>(window);
    auto value = [&](std::size_t j, std::size_t k) {
        switch (j) {
            case 0: return x[k];
            case 1: return y[k];
            case 2: return x[k] * y[k];
            default: return x[k] * x[k];
        }
    };
    SlidingNonFinite<4, decltype(value)> nf(window, value);
    const double cx = detail::origin_of(x.data(), x.size());
    const double cy = detail::origin_of(y.data(), y.size());
    detail::for_each_window_state<CoMoments>(
        x.size(), window, [&](CoMoments& m, std::size_t k) { m.push(x[k] - cx, y[k] - cy); },
        [&](std::size_t i, const CoMoments& m) {
            nf.advance(i);
            if (!nf.any()) {
                out[i] = m.cxy / m.m2x;  // constant x: 0 / 0
                return;
            }
            // (sum xy - 2 mean(x) sum y + mean(x) mean(y) w)
            //   / (sum xx - 2 mean(x) sum x + mean(x)^2 w), each part centred
            // when its inputs are finite.
            const double sx = nf[0].sum((m.mx + cx) * w);
            const double sy = nf[1].sum((m.my + cy) * w);
            const double mx = sx / w, my = sy / w;
            const bool num_finite = !nf[0].any() && !nf[1].any() && !nf[2].any();
            const bool den_finite = !nf[0].any() && !nf[3].any();
            const double num =
                num_finite ? m.cxy : (nf[2].sum(0.0) - (2 * mx) * sy) + (mx * my) * w;
            const double den =
                den_finite ? m.m2x : (nf[3].sum(0.0) - (2 * mx) * sx) + (mx * mx) * w;
            out[i] = num / den;
        });
}

}  // namespace tavrik::core::ts
