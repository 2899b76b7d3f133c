#include "vectors.h"

#include <cstdlib>

namespace storage {

static AllocFailHook g_alloc_fail_hook = nullptr;

void SetAllocFailHook(AllocFailHook hook) { g_alloc_fail_hook = hook; }

void* AllocateZeroed(size_t count, size_t element_size) {
  if (count == 0) return nullptr;
  if (g_alloc_fail_hook != nullptr && g_alloc_fail_hook(count * element_size)) {
    throw std::bad_alloc();
  }
  // calloc leaves untouched pages unmapped, so a large model costs memory only
  // where it learns.
  void* p = std::calloc(count, element_size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p) { std::free(p); }

}  // namespace storage
