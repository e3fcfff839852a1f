#include "deseq/design.hpp"

#include "linalg/linalg.hpp"
#include "platform/failure.hpp"

namespace varrow::deseq {

namespace {

// Samples with element-wise equal design rows share a cell. NB: floating-point equality on purpose, so
// −0.0 matches +0.0 and a row holding NaN matches no other row.
void assign_cells(Design& d) {
    const std::size_t m = d.n_samples, p = d.n_coefs;
    constexpr std::size_t unassigned = static_cast<std::size_t>(-1);
    d.cell_id.assign(m, unassigned);
    std::vector<std::size_t> counts;
    for (std::size_t j = 0; j < m; ++j) {
        if (d.cell_id[j] != unassigned) continue;
        const std::size_t id = counts.size();
        d.cell_id[j] = id;
        counts.push_back(1);
        for (std::size_t k = j + 1; k < m; ++k) {
            if (d.cell_id[k] != unassigned) continue;
            bool same = true;
            for (std::size_t c = 0; c < p && same; ++c) same = d.x[j * p + c] == d.x[k * p + c];
            if (same) {
                d.cell_id[k] = id;
                ++counts[id];
            }
        }
    }
    d.n_cells = counts.size();
    d.cell_size.resize(m);
    for (std::size_t j = 0; j < m; ++j) d.cell_size[j] = counts[d.cell_id[j]];
}

}  // namespace

Outcome<Design> Design::make(std::vector<double> x, std::size_t n_samples, std::size_t n_coefs) {
    if (n_coefs == 0 || x.size() / n_coefs != n_samples || x.size() % n_coefs != 0)
        return Outcome<Design>::fail("model matrix must be (n_samples, n_coefs)");
    const std::size_t m = n_samples, p = n_coefs;
    const std::vector<double> ones(m, 1.0);
    auto lu = linalg::Lu::factorize(linalg::xtwx(x, m, p, ones), p);
    if (!lu) return Outcome<Design>::fail("the model matrix is not full rank, so the model cannot be fit as specified");
    const std::vector<double> inv = lu->inverse();

    Design d;
    d.n_samples = m;
    d.n_coefs = p;
    d.xtx_inv_xt.resize(platform::checked_mul(p, m));
    for (std::size_t c = 0; c < p; ++c)
        for (std::size_t j = 0; j < m; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < p; ++k) s += inv[c * p + k] * x[j * p + k];
            d.xtx_inv_xt[c * m + j] = s;
        }
    d.hat.resize(platform::checked_mul(m, m));
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            double s = 0.0;
            for (std::size_t c = 0; c < p; ++c) s += x[i * p + c] * d.xtx_inv_xt[c * m + j];
            d.hat[i * m + j] = s;
        }
    d.x = std::move(x);
    assign_cells(d);
    return Outcome<Design>::ok(std::move(d));
}

std::vector<bool> Design::n_or_more(double threshold) const {
    std::vector<bool> out(n_samples);
    for (std::size_t j = 0; j < n_samples; ++j) out[j] = static_cast<double>(cell_size[j]) >= threshold;
    return out;
}

}  // namespace varrow::deseq
