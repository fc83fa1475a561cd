// Replaces the global allocation functions of a test binary to count allocations per
// thread. Kept in its own file so that the compiler never sees new and free together.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vek::revocation::testing {
namespace {
thread_local std::size_t g_allocations = 0;
}  // namespace
std::size_t ThreadAllocations() { return g_allocations; }
}  // namespace vek::revocation::testing

void* operator new(std::size_t n) {
  ++vek::revocation::testing::g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
