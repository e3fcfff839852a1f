// Where the searches place the rows (see Centring): a column whose values sit far from 0 against their
// spread is translated by its mean, and rows whose placed entries are all tiny or all huge are scaled by a
// power of two to unit magnitude. Data already centred at an ordinary magnitude are left as they are.
#pragma once

#include "knn/search.hpp"

namespace varrow::knn {

// The centring of the rows of m.
Centring centring_of(const RowMatrix& m);

// The centring of a reference matrix, applied to the queries alike: the reference's column means, and a
// scale from the placed extent of both matrices (so that neither overflows once placed).
Centring centring_of(const RowMatrix& ref, const RowMatrix& query);

}  // namespace varrow::knn
