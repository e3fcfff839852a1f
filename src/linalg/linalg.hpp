// Small dense double-precision linear algebra for the differential-expression fit and the batch-integration
// ridge correction: matrices of a handful of rows (the number of model coefficients, a ridge system).
//
// All matrices are flat row-major arrays. Every sum runs sequentially in a fixed order and every product is
// rounded on its own before it is added (the build forbids FMA contraction), so the results are the same on
// every processor and for every worker count. The routines keep no state and may run concurrently.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace varrow::linalg {

// P·A = L·U of a square matrix A of order n, by Doolittle elimination with partial pivoting.
struct Lu {
    std::vector<double> lu;        // below the diagonal: multipliers of L (unit diagonal, not stored); on and above: U
    std::vector<std::size_t> perm;  // perm[i]: the row of A that ended at row i of P·A
    std::size_t n = 0;

    // Factorises `a` (n × n, row-major; taken over and overwritten by the factors). Returns none when A is
    // reported singular: n = 0, an all-zero or non-finite scale, or a pivot at most 1e-14 × max|a|.
    static std::optional<Lu> factorize(std::vector<double> a, std::size_t n);

    // x with A·x = b; `b` holds at least n values (the excess is ignored).
    std::vector<double> solve(std::span<const double> b) const;
    // A⁻¹, n × n row-major.
    std::vector<double> inverse() const;
    // ln|det A|, as the sum of ln|u_ii| in ascending order (0 for n = 0).
    double log_abs_det() const;
};

// Xᵀ·diag(w)·X (p × p, full symmetric) for X of n × p.
std::vector<double> xtwx(std::span<const double> x, std::size_t n, std::size_t p, std::span<const double> w);
// Xᵀ·(w ∘ z) (p values).
std::vector<double> xtwz(std::span<const double> x, std::size_t n, std::size_t p, std::span<const double> w,
                         std::span<const double> z);
// out[i] = row i of X · v for i < n, summed from −0.0 over k < min(p, len v); out[n…] untouched.
void matvec(std::span<const double> x, std::size_t n, std::size_t p, std::span<const double> v,
            std::span<double> out);
// A·B for n × n matrices.
std::vector<double> matmul(std::span<const double> a, std::span<const double> b, std::size_t n);

}  // namespace varrow::linalg
