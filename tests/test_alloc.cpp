#include "test_alloc.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_on{false};
// The window of Start a block was counted in (0: none): a block of an earlier
// window leaves the counts of this one alone when it is freed.
std::atomic<long> g_window{0};
std::atomic<long> g_seen{0};
std::atomic<long> g_fail_at{0};
std::atomic<long> g_blocks{0};
std::atomic<size_t> g_bytes{0};
std::atomic<size_t> g_peak{0};

// Each block carries its size and its window ahead of what the caller gets.
struct Header {
  size_t size;
  long window;
};
constexpr size_t kHeader = 16;
static_assert(sizeof(Header) <= kHeader, "the header fits ahead of an aligned block");

}  // namespace

namespace testalloc {

void Start(long fail_at) {
  g_on = false;
  ++g_window;
  g_seen = 0;
  g_fail_at = fail_at;
  g_blocks = 0;
  g_bytes = 0;
  g_peak = 0;
  g_on = true;
}
void Stop() { g_on = false; }
long Seen() { return g_seen.load(); }
long LiveBlocks() { return g_blocks.load(); }
size_t LiveBytes() { return g_bytes.load(); }
size_t PeakBytes() { return g_peak.load(); }

}  // namespace testalloc

void* operator new(size_t n) {
  const bool on = g_on.load();
  if (on && ++g_seen == g_fail_at.load()) throw std::bad_alloc();
  char* block = static_cast<char*>(std::malloc(n + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  Header* header = reinterpret_cast<Header*>(block);
  header->size = n;
  header->window = on ? g_window.load() : 0;
  if (on) {
    ++g_blocks;
    const size_t bytes = g_bytes += n;
    size_t peak = g_peak.load();
    while (bytes > peak && !g_peak.compare_exchange_weak(peak, bytes)) {
    }
  }
  return block + kHeader;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  const Header* header = reinterpret_cast<const Header*>(block);
  if (header->window != 0 && header->window == g_window.load()) {
    --g_blocks;
    g_bytes -= header->size;
  }
  std::free(block);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
