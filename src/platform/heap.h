#pragma once
// The memory allocator's hold on memory that threads have freed.
//  - limit_heaps(count): threads that first allocate after this call share at most count heaps,
//    the main one included, rather than each taking one of its own (Linux: glibc's arenas,
//    M_ARENA_MAX; glibc keeps the top of every arena but the main one resident after its
//    threads have ended, and no trim reaches it). Call before starting the threads it
//    concerns. Windows: no-op, its heap has no per-thread parts.
//  - give_back_free_memory(): hands the free pages the heaps hold back to the system (Linux:
//    malloc_trim; Windows: no-op, the heap decommits large free blocks by itself). It walks
//    the heaps, so it is for moments when no work runs. Never fails.
namespace qvk::platform {

void limit_heaps(int count);
void give_back_free_memory();

}  // namespace qvk::platform
