#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pse
{

/** Single-producer single-consumer queue of analysis frames, audio thread to worker.

    Eight fixed slots of kMaxFrameLength floats, each with the stamp of its frame and the time
    it was queued (the worker paces itself by it). One slot always stays empty, so at most seven
    frames wait. Nothing here allocates or blocks.
*/
class FrameQueue
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kNumSlots = 8;
    static constexpr int kMaxFrameLength = 3072;

    /** Empties the queue. Only while neither side is running. */
    void clear() noexcept
    {
        for (auto& slot : slots)
            slot.fill (0.0f);
        frameStamps.fill (0);
        queuedTimes.fill ({});
        readIndex.store (0, std::memory_order_relaxed);
        writeIndex.store (0, std::memory_order_relaxed);
    }

    // audio thread ----------------------------------------------------------------------------

    /** Copies the frame into the next free slot and publishes it; false when the queue is full. */
    bool push (const float* frame, int frameLength, std::uint64_t stamp, Clock::time_point queuedAt) noexcept
    {
        const int write = writeIndex.load (std::memory_order_relaxed);
        const int next = (write + 1) % kNumSlots;

        if (next == readIndex.load (std::memory_order_acquire))
            return false;

        const int count = frameLength < kMaxFrameLength ? frameLength : kMaxFrameLength;
        auto& slot = slots[(size_t) write];
        for (int i = 0; i < count; ++i)
            slot[(size_t) i] = frame[i];

        frameStamps[(size_t) write] = stamp;
        queuedTimes[(size_t) write] = queuedAt;
        writeIndex.store (next, std::memory_order_release);
        return true;
    }

    // worker thread ---------------------------------------------------------------------------

    /** True when a frame waits. */
    bool hasFrame() const noexcept
    {
        return readIndex.load (std::memory_order_relaxed) != writeIndex.load (std::memory_order_acquire);
    }

    /** The oldest waiting frame, or nullptr when none waits. It stays valid until pop(). */
    const float* front (std::uint64_t& stamp, Clock::time_point& queuedAt) const noexcept
    {
        const int read = readIndex.load (std::memory_order_relaxed);
        if (read == writeIndex.load (std::memory_order_acquire))
            return nullptr;

        stamp = frameStamps[(size_t) read];
        queuedAt = queuedTimes[(size_t) read];
        return slots[(size_t) read].data();
    }

    /** Hands the oldest slot back to the producer once the worker has finished with it. */
    void pop() noexcept
    {
        const int read = readIndex.load (std::memory_order_relaxed);
        readIndex.store ((read + 1) % kNumSlots, std::memory_order_release);
    }

private:
    std::array<std::array<float, kMaxFrameLength>, kNumSlots> slots {};
    std::array<std::uint64_t, kNumSlots> frameStamps {};
    std::array<Clock::time_point, kNumSlots> queuedTimes {};
    std::atomic<int> readIndex { 0 };
    std::atomic<int> writeIndex { 0 };
};

} // namespace pse
