// Principal components from an accumulated Gram matrix: the covariance implied by XᵀX, the column sums
// and the cell count, its leading eigenpairs with a fixed sign rule, and the total variance.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace varrow::kernels {

struct Pca {
    std::vector<double> variance;  // k' eigenvalues, largest first, negative or NaN ones as +0.0
    std::vector<double> loadings;  // d x k' row-major, column j the unit eigenvector of variance[j]
    std::size_t k = 0;             // k' = min(k, d)
    double total_variance = 0;     // trace of the covariance, over all d columns
};

// Reads only the upper triangle (with the diagonal) of the d x d row-major `gram`, d = colsum.size().
// Returns the components, or the failure text: "need at least 2 cells and 1 gene", or the eigensolver's
// "NoConvergence" (also for a covariance holding NaN or infinity, which the solver is never given).
std::variant<Pca, std::string> pca_from_gram(std::span<const double> gram, std::span<const double> colsum,
                                             std::size_t n, std::size_t k);

}  // namespace varrow::kernels
