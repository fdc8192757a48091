#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace pse
{

/** Triple buffer of analysis results, worker to audio thread.

    Three records live here; the writer owns one, the reader owns one, and the third sits in
    the middle. One atomic word names the middle record (bits 0 and 1) and carries the fresh
    flag (value 4), so either side swaps its record with the middle one in a single exchange
    and neither ever waits. A result overtaken before the reader looks is never seen.
*/
class ResultExchange
{
public:
    static constexpr int kMaxRecordSize = 128;
    static constexpr int kFreshFlag = 4;

    /** Back to the initial state. Only while neither side is running. */
    void clear() noexcept
    {
        for (auto& record : records)
            record.fill (0.0f);
        frameStamps.fill (0);
        indexWord.store (0);
        writerSlot = 1;
        readerSlot = 2;
    }

    // worker thread ---------------------------------------------------------------------------

    /** The record the writer fills next. */
    float* writerRecord() noexcept { return records[(size_t) writerSlot].data(); }

    /** Publishes the writer's record as the freshest result and takes the middle one back. */
    void publish (std::uint64_t stamp) noexcept
    {
        frameStamps[(size_t) writerSlot] = stamp;
        writerSlot = indexWord.exchange (writerSlot + kFreshFlag) & 3;
    }

    // audio thread ----------------------------------------------------------------------------

    /** When a result has been published since the last call, takes it and returns its record
        (valid until the next call); otherwise nullptr.
    */
    const float* takeFresh (std::uint64_t& stamp) noexcept
    {
        if ((indexWord.load() & kFreshFlag) == 0)
            return nullptr;

        readerSlot = indexWord.exchange (readerSlot) & 3;
        stamp = frameStamps[(size_t) readerSlot];
        return records[(size_t) readerSlot].data();
    }

private:
    std::array<std::array<float, kMaxRecordSize>, 3> records {};
    std::array<std::uint64_t, 3> frameStamps {};
    std::atomic<int> indexWord { 0 };
    int writerSlot = 1;
    int readerSlot = 2;
};

} // namespace pse
