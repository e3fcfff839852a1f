// Entry routines whose engines are not built yet.
#include "py/entries.hpp"

namespace varrow::py {

Ref knn_graph(Call&) { not_implemented("knn_graph"); }
Ref knn_query(Call&) { not_implemented("knn_query"); }

}  // namespace varrow::py
