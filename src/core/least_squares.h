// Least-squares residuals that tolerate rank-deficient designs.
//
// The design x (n rows by m regressors) is reduced by Householder QR, x = Q R; the
// singular directions of R come from one-sided Jacobi rotations of its columns.  The
// residual is y minus its projection on the directions whose singular value exceeds
// sqrt(1e-15) of the largest: the same space that a pseudo-inverse of x'x with relative
// cut-off 1e-15 spans, but without squaring the condition number by forming x'x.  Zero
// columns, repeated columns and more regressors than rows are all fine: the residual is
// that of any least-squares solution.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavrik::core {

// Scratch space of one fit, reusable from fit to fit.  Fill `a` (n x m, column-major) and
// `y` (n values), then solve(n) leaves the residuals in `y`; `a` is overwritten.
struct LeastSquaresFit {
    std::size_t m = 0;
    std::vector<double> a;      // n x m design, column-major; reflectors below the diagonal
    std::vector<double> y;      // target, then Q'y, then the residual
    std::vector<double> diag;   // R's diagonal
    std::vector<double> scale;  // reflector weights: H = I - v v' / scale (0: no reflection)
    std::vector<double> w;      // R's columns, rotated to orthogonal
    std::vector<double> c;

    void solve(std::size_t n);

private:
    void reflect(std::size_t j, std::size_t n, double* z) const;
    void orthogonalise(std::size_t p);
};

// Residuals of y (n values) on the m columns of x (n x m, column-major).  A row whose y
// or any regressor is not finite is left out of the fit and gets NaN; so do all rows
// when m is 0 or no row is left.
void least_squares_residuals(std::span<const double> y, std::span<const double> x, std::size_t m,
                             std::span<double> out);

}  // namespace tavrik::core
