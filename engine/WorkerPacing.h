#pragma once

#include <algorithm>
#include <chrono>

namespace pse
{

/** How long the analysis worker sleeps when no frame waits for it.

    Live, frames come once per hop (8 ms), pushed by the audio callback. The worker sleeps until
    the next frame is due, the usual interval after it took the last one, so it wakes about once
    per frame: with dozens of instances the wake-ups themselves cost a measurable share of the
    machine. A frame that is due but not there yet is polled for at the shortest sleep, so it waits
    at most that long. When frames have stopped (no frame for two intervals) or come faster than
    real time, the worker polls at a quarter of the interval within fixed bounds.

    sinceLastFrame: time since the worker took its last frame; usualInterval: the smoothed time
    between frames, zero while unknown. */
struct WorkerPacing
{
    using Duration = std::chrono::steady_clock::duration;

    static constexpr Duration kShortestSleep = std::chrono::microseconds (200);
    static constexpr Duration kLongestPoll = std::chrono::milliseconds (2);
    static constexpr Duration kLongestSleep = std::chrono::milliseconds (20);

    static Duration sleepFor (Duration sinceLastFrame, Duration usualInterval) noexcept
    {
        if (usualInterval <= Duration::zero())
            return kShortestSleep;

        const Duration untilDue = usualInterval - sinceLastFrame;
        if (untilDue >= kShortestSleep)
            return std::min (untilDue, kLongestSleep);

        if (sinceLastFrame < 2 * usualInterval)
            return kShortestSleep;

        return std::clamp<Duration> (usualInterval / 4, kShortestSleep, kLongestPoll);
    }
};

} // namespace pse
