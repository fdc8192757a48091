// How long the gain-mask display's tick keeps the engine lock, the one lock the audio thread
// waits for, with the shipped engines at 48 kHz. Each hold is timed on the thread that holds it,
// from the moment the mutex is taken to the moment it is given back: this program defines the
// mutex's lock and unlock itself, notes the time when the mutex is the watched one, and passes
// on to the C library's. (A second thread watching the lock would measure its own wake-ups and
// the cache line's trips between the cores as much as the hold.) A hold that the machine
// preempts is kept, as the audio thread would wait through it too: on a busy machine the
// longest holds are the scheduler's, and the high percentiles say more. Figures in ns.

#include "SNAudioProcessor.h"
#include "SNGainMaskDisplay.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <pthread.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace
{
// Only one thread takes the watched lock here (the benchmark's, standing for the message
// thread; no audio runs), so the figures need no lock of their own.
std::atomic<pthread_mutex_t*> watchedMutex { nullptr };
int watchedDepth = 0; // a CriticalSection may be taken again by the thread that holds it
std::uint64_t heldSinceTicks = 0;
std::vector<std::uint64_t> holdTicks;

using MutexCall = int (*) (pthread_mutex_t*);

MutexCall cLibrary (const char* name)
{
    return reinterpret_cast<MutexCall> (dlsym (RTLD_NEXT, name));
}

// Found on first use: a mutex may be taken before this file's globals are initialised.
std::atomic<MutexCall> cLock { nullptr };
std::atomic<MutexCall> cUnlock { nullptr };
} // namespace

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    auto lock = cLock.load (std::memory_order_relaxed);
    if (lock == nullptr)
        cLock.store (lock = cLibrary ("pthread_mutex_lock"), std::memory_order_relaxed);

    const int result = lock (mutex);
    if (result == 0 && mutex == watchedMutex.load (std::memory_order_relaxed) && watchedDepth++ == 0)
        heldSinceTicks = __rdtsc();
    return result;
}

extern "C" int pthread_mutex_unlock (pthread_mutex_t* mutex)
{
    auto unlock = cUnlock.load (std::memory_order_relaxed);
    if (unlock == nullptr)
        cUnlock.store (unlock = cLibrary ("pthread_mutex_unlock"), std::memory_order_relaxed);

    if (mutex == watchedMutex.load (std::memory_order_relaxed) && watchedDepth > 0 && --watchedDepth == 0
        && holdTicks.size() < holdTicks.capacity())
        holdTicks.push_back (__rdtsc() - heldSinceTicks);
    return unlock (mutex);
}

namespace
{
void gainMaskDisplayLockHold (benchmark::State& state)
{
    const auto model = kDereverbModels[(std::size_t) state.range (0)];
    const juce::ScopedJuceInitialiser_GUI juce;
    SNAudioProcessor processor (model);
    processor.prepareToPlay (48000.0, 64);
    SNGainMaskDisplay display (processor);
    display.stopTimer(); // the loop below is the timer

    // A CriticalSection here is one pthread mutex and nothing else.
    static_assert (sizeof (juce::CriticalSection) == sizeof (pthread_mutex_t));
    holdTicks.clear();
    holdTicks.reserve (1 << 22);
    const auto startTicks = __rdtsc();
    const auto startTime = std::chrono::steady_clock::now();
    watchedMutex = reinterpret_cast<pthread_mutex_t*> (&processor.getEngineLock());

    for (auto _ : state)
        display.timerCallback();

    watchedMutex = nullptr;
    const double nsPerTick = (double) std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - startTime).count()
                           / (double) (__rdtsc() - startTicks);

    std::sort (holdTicks.begin(), holdTicks.end());
    const auto at = [&] (double share) {
        return holdTicks.empty() ? 0.0 : nsPerTick * (double) holdTicks[(std::size_t) (share * (double) (holdTicks.size() - 1))];
    };
    state.counters["holds"] = (double) holdTicks.size();
    state.counters["hold_median_ns"] = at (0.5);
    state.counters["hold_p99_ns"] = at (0.99);
    state.counters["hold_p999_ns"] = at (0.999);
    state.counters["hold_max_ns"] = at (1.0);
    state.SetLabel (getDereverbModelName (model));
}
} // namespace

BENCHMARK (gainMaskDisplayLockHold)->DenseRange (0, (int) kDereverbModels.size() - 1)->Unit (benchmark::kMicrosecond)->MinTime (3.0);
