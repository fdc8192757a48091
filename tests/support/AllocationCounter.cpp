/*
 * Replaces the C allocation functions with versions that pass each request to glibc and add one to
 * a shared counter while counting is on. A caller brackets the code under test with start() and
 * stop(), which returns the total. The counters are atomic because the replacements run on
 * whichever thread allocates.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>

// glibc's own entry points, which our replacements forward to.
extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);
extern "C" void* __libc_memalign (std::size_t, std::size_t);

namespace
{
std::atomic<bool> counting { false };
std::atomic<std::size_t> allocations { 0 };

// Must not allocate: that would re-enter malloc and recurse.
inline void note() noexcept
{
    if (counting.load (std::memory_order_relaxed))
        allocations.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

void allocationCounter::start()
{
    // Zeroed before counting begins, so no allocation counted in this run is wiped.
    allocations.store (0);
    counting.store (true);
}

std::size_t allocationCounter::stop()
{
    counting.store (false);
    return allocations.load();
}

extern "C"
{
void* malloc (std::size_t size)
{
    note();
    return __libc_malloc (size);
}

void* calloc (std::size_t count, std::size_t size)
{
    note();
    return __libc_calloc (count, size);
}

void* realloc (void* pointer, std::size_t size)
{
    // Counts as one allocation even when the block is resized in place.
    note();
    return __libc_realloc (pointer, size);
}

void* memalign (std::size_t alignment, std::size_t size)
{
    note();
    return __libc_memalign (alignment, size);
}

void* aligned_alloc (std::size_t alignment, std::size_t size)
{
    note();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** result, std::size_t alignment, std::size_t size)
{
    note();
    *result = __libc_memalign (alignment, size);
    return *result != nullptr ? 0 : 12; // ENOMEM
}
}
