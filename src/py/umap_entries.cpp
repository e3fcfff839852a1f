// Entry routines whose engines are not built yet.
#include "py/entries.hpp"

namespace varrow::py {

Ref connectivities(Call&) { not_implemented("connectivities"); }
Ref umap(Call&) { not_implemented("umap"); }

}  // namespace varrow::py
