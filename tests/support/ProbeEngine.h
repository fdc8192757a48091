#pragma once

#include "SNPlaceholderEngine.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

/** A placeholder engine whose timing can be watched and whose worker can be stalled.

    Each result carries the newest sample of its frame, and so does every band of the display
    mask; the filter bank outputs the value
    carried by the result applied last (0 before the first). Fed with a ramp 1, 2, 3, ...,
    the output shows exactly which frame was analysed and at which sample its result took
    effect.
*/
class ProbeEngine : public pse::SNPlaceholderEngine
{
public:
    ProbeEngine() = default;
    ~ProbeEngine() override { stopWorker(); }

    /** A model with 48 kHz (and 44.1 kHz) configurations of the given geometry. */
    static std::vector<std::uint8_t> model (int frameLength = 64, int hop = 16)
    {
        return writeModel ({ { 44100, frameLength, hop }, { 48000, frameLength, hop } });
    }

    std::atomic<bool> stalled { false };
    std::atomic<int> framesAnalysed { 0 };
    std::atomic<float> lastOldestSample { 0.0f };
    bool failWorkerLaunch = false;

    /** Waits (bounded) until the worker has analysed this many frames since construction. */
    bool waitForFramesAnalysed (int count) const
    {
        for (int i = 0; i < 20000 && framesAnalysed.load() < count; ++i)
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        return framesAnalysed.load() >= count;
    }

protected:
    bool launchWorkerThread() override
    {
        return failWorkerLaunch ? false : SNPlaceholderEngine::launchWorkerThread();
    }

    void resetSignalState() override { heldValue = 0.0f; }

    void analyseFrame (const float* frame, float* record) override
    {
        while (stalled.load())
            std::this_thread::sleep_for (std::chrono::microseconds (50));

        record[0] = frame[getGeometry().frameLength - 1];
        lastOldestSample.store (frame[0]);
        framesAnalysed.fetch_add (1);
    }

    void applyResult (const float* record) override
    {
        // Every band shows the frame's newest sample, so a torn snapshot would show two values.
        heldValue = record[0];
        float mask[pse::SNDereverbEngine::kMaxMaskBands];
        for (int band = 0; band < getNumMaskBands(); ++band)
            mask[band] = heldValue;
        publishDisplayMask (mask);
    }

    void filterSamples (float* samples, int numSamples) override
    {
        for (int i = 0; i < numSamples; ++i)
            samples[i] = heldValue;
    }

private:
    float heldValue = 0.0f;
};
