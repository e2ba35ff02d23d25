/*
 * Both heap calls do nothing here: the limit is ignored.
 */
#include "platform/heap.h"

namespace qvk::platform {

void limit_heaps(int) {}

void give_back_free_memory() {}

}  // namespace qvk::platform
