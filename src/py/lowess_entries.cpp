// Entry routines whose engines are not built yet.
#include "py/entries.hpp"

namespace varrow::py {

Ref lowess(Call&) { not_implemented("lowess"); }

}  // namespace varrow::py
