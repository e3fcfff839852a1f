// Entry routines whose engines are not built yet.
#include "py/entries.hpp"

namespace varrow::py {

Ref leiden(Call&) { not_implemented("leiden"); }
Ref leiden_sweep(Call&) { not_implemented("leiden_sweep"); }

}  // namespace varrow::py
