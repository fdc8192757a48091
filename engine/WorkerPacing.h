#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace pse
{

/** When the analysis worker looks for its next frame.

    Live, the audio callback queues a frame every hop (8 ms). With small device buffers the
    frames come at a steady pace, and the worker sleeps until the next one is due, the usual
    interval after the last one was queued: it wakes about once per frame, where a fixed poll
    woke it four times, and with dozens of instances those wake-ups cost a measurable share of
    the machine. Each due time is counted from when the audio thread queued the frame, not from
    when the worker found it, so a worker that wakes late never drifts later frame after frame.
    A frame that is due but not there yet is polled for at the shortest sleep.

    When the frames come irregularly (device buffers larger than a hop deliver them in bursts),
    or stop, the worker polls at a quarter of the usual interval within fixed bounds, as it did
    before; fed faster than real time, the interval shrinks and it polls at the shortest sleep.
    Not thread-safe: the worker alone uses it.
*/
class WorkerPacing
{
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    static constexpr Duration kShortestSleep = std::chrono::microseconds (200);
    static constexpr Duration kLongestPoll = std::chrono::milliseconds (2);
    static constexpr Duration kLongestSleep = std::chrono::milliseconds (20);
    static constexpr Duration kFinePollingFor = std::chrono::milliseconds (1); // past the due time
    static constexpr Duration kIrregular = std::chrono::milliseconds (1); // mean deviation
    static constexpr int kWindow = 8; // intervals the usual one is averaged over

    /** The worker has taken a frame that the audio thread queued at queuedAt. */
    void frameQueued (Clock::time_point queuedAt) noexcept
    {
        if (count > 0)
        {
            const auto previous = times[(count - 1) % times.size()];
            const auto intervals = std::min<std::uint64_t> (count, (std::uint64_t) kWindow);
            const auto oldest = times[(count - intervals) % times.size()];
            usualInterval = (queuedAt - oldest) / (Duration::rep) intervals;
            const auto deviation = (queuedAt - previous) - usualInterval;
            meanDeviation += ((deviation < Duration::zero() ? -deviation : deviation) - meanDeviation) / 8;
        }
        times[count % times.size()] = queuedAt;
        ++count;
    }

    /** No frame waits at now: how long the worker sleeps before it looks again. */
    Duration sleepFor (Clock::time_point now) const noexcept
    {
        if (count < 2)
            return kShortestSleep;

        const auto poll = std::clamp<Duration> (usualInterval / 4, kShortestSleep, kLongestPoll);
        if (meanDeviation > kIrregular)
            return poll;

        const Duration untilDue = times[(count - 1) % times.size()] + usualInterval - now;
        if (untilDue >= kShortestSleep)
            return std::min (untilDue, kLongestSleep);

        return -untilDue < kFinePollingFor ? kShortestSleep : poll;
    }

private:
    std::array<Clock::time_point, kWindow + 1> times {}; // the last frames' queue times, a ring
    std::uint64_t count = 0;
    Duration usualInterval {}, meanDeviation {};
};

} // namespace pse
