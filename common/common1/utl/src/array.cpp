// Pointer array trace helper and the owned string array.
#include "utl/array.h"

#include "tlog/zktr.h"

void array_ct_bad_index(size_t last, size_t index) {
  ZKTR_ENTRY("array_ct<TP>::at");
  ZKTR_PRINT(TR_ERROR, "array_ct(last = %d), received index %d\n", static_cast<int>(last),
             static_cast<int>(index));
}
