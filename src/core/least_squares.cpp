// Least-squares residuals: see least_squares.h.
#include "core/least_squares.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tavrik::core {

namespace {

// sqrt of the relative cut-off (1e-15) applied to the normal matrix's spectrum.
const double rank_cutoff = std::sqrt(1e-15);

// 2-norm without overflow or underflow in the squares.
double norm2(const double* v, std::size_t n) {
    double scale = 0.0;
    double ssq = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = std::abs(v[i]);
        if (a == 0.0) continue;
        if (scale < a) {
            ssq = 1.0 + ssq * (scale / a) * (scale / a);
            scale = a;
        } else {
            ssq += (a / scale) * (a / scale);
        }
    }
    return scale * std::sqrt(ssq);
}

double dot(const double* a, const double* b, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

// Residuals of y (n values) on the design in `a`; written back into y.
void LeastSquaresFit::solve(std::size_t n) {
    const std::size_t p = std::min(n, m);
    // Each column to a norm in [0.5, 1) by a power of two (exact): the column space, and
    // so the residual, stays the same, while the rank decision below no longer depends on
    // the regressors' units and no square underflows or overflows.
    for (std::size_t k = 0; k < m; ++k) {
        double* col = a.data() + k * n;
        const double nrm = norm2(col, n);
        if (!(nrm > 0.0) || !std::isfinite(nrm)) continue;
        int e = 0;
        std::frexp(nrm, &e);
        for (std::size_t i = 0; i < n; ++i) col[i] = std::ldexp(col[i], -e);
    }
    diag.assign(p, 0.0);
    scale.assign(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        double* col = a.data() + j * n;
        const double alpha = norm2(col + j, n - j);
        const double x0 = col[j];
        const double weight = alpha * (alpha + std::abs(x0));  // v'v / 2
        // Nothing to reflect, or a remainder so small (far below the rank cut-off of unit
        // columns) that its weight underflows: R's diagonal entry is 0.
        if (!(weight >= std::numeric_limits<double>::min())) continue;
        diag[j] = x0 >= 0.0 ? -alpha : alpha;
        col[j] = x0 - diag[j];
        scale[j] = weight;
        for (std::size_t k = j + 1; k < m; ++k) reflect(j, n, a.data() + k * n);
        reflect(j, n, y.data());
    }
    // R (p x m, upper trapezoidal) into w, column by column.
    w.assign(p * m, 0.0);
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t i = 0; i < std::min(k, p); ++i) w[k * p + i] = a[k * n + i];
        if (k < p) w[k * p + k] = diag[k];
    }
    orthogonalise(p);
    // Take from Q'y's first p entries their projection on the kept directions.
    double smax = 0.0;
    for (std::size_t k = 0; k < m; ++k) smax = std::max(smax, norm2(w.data() + k * p, p));
    c.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(p));
    if (smax > 0.0) {
        for (std::size_t k = 0; k < m; ++k) {
            const double* wk = w.data() + k * p;
            const double s = norm2(wk, p);
            if (!(s > rank_cutoff * smax)) continue;
            const double coef = dot(wk, c.data(), p) / s / s;
            for (std::size_t i = 0; i < p; ++i) y[i] -= coef * wk[i];
        }
    }
    // Back to the original coordinates: Q r = H_0 (H_1 (... H_{p-1} r)).
    for (std::size_t j = p; j-- > 0;) {
        if (scale[j] != 0.0) reflect(j, n, y.data());
    }
}

// z[j:] -= v (v'z[j:]) / (v'v / 2) / 2, v being reflector j.
void LeastSquaresFit::reflect(std::size_t j, std::size_t n, double* z) const {
    const double* v = a.data() + j * n;
    const double s = dot(v + j, z + j, n - j) / scale[j];
    for (std::size_t i = j; i < n; ++i) z[i] -= s * v[i];
}

// One-sided Jacobi: rotate pairs of R's m columns (p entries each) until
// all are mutually orthogonal; their norms are then R's singular values.
void LeastSquaresFit::orthogonalise(std::size_t p) {
    constexpr double tol = 1e-15;
    for (int sweep = 0; sweep < 60; ++sweep) {
        bool rotated = false;
        for (std::size_t i = 0; i + 1 < m; ++i) {
            for (std::size_t k = i + 1; k < m; ++k) {
                double* wi = w.data() + i * p;
                double* wk = w.data() + k * p;
                const double alpha = dot(wi, wi, p);
                const double beta = dot(wk, wk, p);
                const double gamma = dot(wi, wk, p);
                if (alpha == 0.0 || beta == 0.0 ||
                    std::abs(gamma) <= tol * std::sqrt(alpha * beta)) {
                    continue;
                }
                rotated = true;
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double tn =
                    std::copysign(1.0, zeta) / (std::abs(zeta) + std::hypot(1.0, zeta));
                const double cs = 1.0 / std::hypot(1.0, tn);
                const double sn = cs * tn;
                for (std::size_t r = 0; r < p; ++r) {
                    const double u = wi[r];
                    const double v = wk[r];
                    wi[r] = cs * u - sn * v;
                    wk[r] = sn * u + cs * v;
                }
            }
        }
        if (!rotated) break;
    }
}

void least_squares_residuals(std::span<const double> y, std::span<const double> x, std::size_t m,
                             std::span<double> out) {
    const std::size_t rows = y.size();
    if (x.size() != rows * m || out.size() != rows) {
        throw std::invalid_argument("least_squares_residuals: design and target sizes differ");
    }
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    if (m == 0) return;
    std::vector<std::size_t> kept;
    kept.reserve(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        bool ok = std::isfinite(y[r]);
        for (std::size_t j = 0; ok && j < m; ++j) ok = std::isfinite(x[j * rows + r]);
        if (ok) kept.push_back(r);
    }
    const std::size_t n = kept.size();
    if (n == 0) return;
    LeastSquaresFit fit;
    fit.m = m;
    fit.a.resize(n * m);
    fit.y.resize(n);
    for (std::size_t q = 0; q < n; ++q) {
        fit.y[q] = y[kept[q]];
        for (std::size_t j = 0; j < m; ++j) fit.a[j * n + q] = x[j * rows + kept[q]];
    }
    fit.solve(n);
    for (std::size_t q = 0; q < n; ++q) out[kept[q]] = fit.y[q];
}

}  // namespace tavrik::core
