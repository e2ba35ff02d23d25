/*
 * Caps glibc malloc's arena count and trims free heap memory back.
 */
#include "platform/heap.h"

#include <malloc.h>

namespace qvk::platform {

void limit_heaps(int count) { (void)::mallopt(M_ARENA_MAX, count); }

void give_back_free_memory() { (void)::malloc_trim(0); }

}  // namespace qvk::platform
