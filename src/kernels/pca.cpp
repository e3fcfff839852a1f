#include "kernels/pca.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/blas.hpp"
#include "platform/failure.hpp"
#include "simd/state.hpp"

namespace varrow::kernels {

namespace {

// Lower triangle of the covariance in column-major storage: column j, rows j..d-1, comes from the
// contiguous upper-triangle row j of `gram`, so the matrix is formed in one pass and exactly symmetric.
std::vector<double> covariance_lower(std::span<const double> gram, std::span<const double> colsum,
                                     std::size_t d, double nf) {
    std::vector<double> cov(platform::checked_mul(d, d), 0.0);
    for (std::size_t j = 0; j < d; ++j) {
        const double* g = gram.data() + j * d;
        double* col = cov.data() + j * d;
        for (std::size_t i = j; i < d; ++i) col[i] = (g[i] - colsum[j] * colsum[i] / nf) / (nf - 1.0);
    }
    return cov;
}

bool lower_finite(const std::vector<double>& cov, std::size_t d) {
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t i = j; i < d; ++i)
            if (!std::isfinite(cov[j * d + i])) return false;
    return true;
}

// The first component of strictly largest magnitude is made positive (NaN never qualifies).
double sign_of_largest(const double* u, std::size_t d) {
    double f = 1.0, best = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
        double m = std::fabs(u[i]);
        if (m > best) {
            best = m;
            f = u[i] < 0 ? -1.0 : 1.0;
        }
    }
    return f;
}

}  // namespace

std::variant<Pca, std::string> pca_from_gram(std::span<const double> gram, std::span<const double> colsum,
                                             std::size_t n, std::size_t k) {
    std::size_t d = colsum.size();
    if (n < 2 || d == 0) return std::string("need at least 2 cells and 1 gene");
    VARROW_CHECK(gram.size() >= platform::checked_mul(d, d), "pca_from_gram: gram holds fewer than d * d elements");
    // NB: the results are taken before the covariance, so that sizes no memory can hold are refused before
    // any work; the resizes below fill the same buffers.
    Pca out;
    out.k = std::min(k, d);
    out.variance.reserve(out.k);
    out.loadings.reserve(platform::checked_mul(d, out.k));
    double nf = static_cast<double>(n);
    std::vector<double> cov = covariance_lower(gram, colsum, d, nf);
    for (std::size_t i = 0; i < d; ++i) out.total_variance += cov[i * d + i];

    // NB: LAPACK's symmetric solvers may loop forever or return garbage on NaN or infinity, so such a
    // covariance (a zero std with scaling, say) is reported as the solver's failure and never handed over;
    // the check also covers k = 0, where no eigenpair is computed.
    bool finite = lower_finite(cov, d);
    std::optional<platform::SymEigen> eig;
    if (finite && out.k > 0) eig = platform::sym_eigen(d, std::move(cov), out.k);
    simd::clean_simd_state();
    if (!finite || (out.k > 0 && !eig)) return std::string("NoConvergence");

    std::size_t kk = out.k;
    out.variance.resize(kk);
    out.loadings.resize(d * kk);
    for (std::size_t j = 0; j < kk; ++j) {
        // NB: the solver returns the kk largest eigenpairs in ascending order.
        std::size_t e = kk - 1 - j;
        double lambda = eig->values[e];
        out.variance[j] = lambda > 0 ? lambda : 0.0;
        const double* u = eig->vectors.data() + e * d;
        double f = sign_of_largest(u, d);
        for (std::size_t i = 0; i < d; ++i) out.loadings[i * kk + j] = u[i] * f;
    }
    return out;
}

}  // namespace varrow::kernels
