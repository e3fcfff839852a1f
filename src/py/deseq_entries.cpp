// Entry routines whose engines are not built yet.
#include "py/entries.hpp"

namespace varrow::py {

Ref deseq2_fit(Call&) { not_implemented("deseq2_fit"); }

}  // namespace varrow::py
