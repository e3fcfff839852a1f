// How the searches place the rows of a matrix before they measure them, and where they place them: a
// column whose values sit far from 0 against their spread is translated by its mean, and rows whose placed
// entries are all tiny or all huge are scaled by a power of two to unit magnitude. Data already centred at
// an ordinary magnitude are left as they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace varrow::knn {

struct RowMatrix;

// out = (row - centre) * scale, entry by entry. Translation and scaling by a power of two leave every
// distance as it is, but the norm trick (|x|² + |y|² - 2 x·y) cancels in proportion to the squared norms,
// and squares of tiny entries underflow; placed rows sit near the origin at unit magnitude. The identity
// (no centre, scale 1) is skipped outright, so rows that need no placing are read in place with the same
// bits as ever.
struct Centring {
    std::vector<float> centre;  // one value per column, 0 for a column left where it is; empty: none moved
    float scale = 1.0f;         // a power of two

    bool identity() const { return centre.empty() && scale == 1.0f; }
    // The scale the reported distances give the differences of the caller's rows: only rows scaled up
    // (tiny values) need it, where their squared differences would underflow.
    float rerank_scale() const { return std::max(scale, 1.0f); }
    void place(const float* row, float* out, std::size_t d) const {
        if (identity())
            std::copy_n(row, d, out);
        else if (centre.empty())
            for (std::size_t j = 0; j < d; ++j) out[j] = row[j] * scale;
        else
            for (std::size_t j = 0; j < d; ++j) out[j] = (row[j] - centre[j]) * scale;
    }
};
// Rows measured as they are stored (the inverted file's stored rows, which were placed when copied).
inline const Centring unplaced{};

// The centring of the rows of m.
Centring centring_of(const RowMatrix& m);

// The centring of a reference matrix, applied to the queries alike: the reference's column means, and a
// scale from the placed extent of both matrices (so that neither overflows once placed).
Centring centring_of(const RowMatrix& ref, const RowMatrix& query);

}  // namespace varrow::knn
