// Entry routines whose engines are not built yet.
#include "py/entries.hpp"

namespace varrow::py {

Ref harmony(Call&) { not_implemented("harmony"); }

}  // namespace varrow::py
