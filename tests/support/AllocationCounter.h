#pragma once

#include <cstddef>

/** Counts heap allocations made by any thread of the test program while counting is on.
    Linking AllocationCounter.cpp replaces malloc and its relatives for the whole program.
*/
namespace allocationCounter
{
void start();
std::size_t stop(); ///< the number of allocations since start()
} // namespace allocationCounter
