#pragma once

#include <array>
#include <atomic>
#include <thread>

namespace pse
{

/** A fixed array of floats that one thread rewrites while any number of threads copy it.

    The writer makes the sequence count odd, writes, and makes it even again; a reader retries
    while the count was odd or changed during its copy. The writer never waits and every access
    is atomic, so no access is a data race. Each value is stored with release order so that no
    reader can see a new value without also seeing the odd count that came before it.
*/
template <int Capacity>
class SequencedFloats
{
public:
    SequencedFloats() noexcept { fill (0.0f); }

    /** Sets every value and the count back to 0. Not while readers run concurrently with
        writers (the owner's reset).
    */
    void reset (float value) noexcept
    {
        fill (value);
        sequence.store (0, std::memory_order_release);
    }

    // writer ----------------------------------------------------------------------------------

    void beginWrite() noexcept { sequence.store (sequence.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void set (int index, float value) noexcept { values[(size_t) index].store (value, std::memory_order_release); }
    void endWrite() noexcept { sequence.store (sequence.load (std::memory_order_relaxed) + 1, std::memory_order_release); }

    void write (const float* source, int count) noexcept
    {
        beginWrite();
        for (int i = 0; i < count; ++i)
            set (i, source[i]);
        endWrite();
    }

    // any thread ------------------------------------------------------------------------------

    /** Copies the first count values as one consistent snapshot. */
    void read (float* destination, int count) const noexcept
    {
        for (;;)
        {
            const int before = sequence.load (std::memory_order_acquire);

            for (int i = 0; i < count; ++i)
                destination[i] = values[(size_t) i].load (std::memory_order_acquire);

            if ((before & 1) == 0 && before == sequence.load (std::memory_order_relaxed))
                return;

            std::this_thread::yield();
        }
    }

private:
    void fill (float value) noexcept
    {
        for (auto& v : values)
            v.store (value, std::memory_order_relaxed);
    }

    std::array<std::atomic<float>, Capacity> values;
    std::atomic<int> sequence { 0 };
};

} // namespace pse
