#pragma once

#include "PassThroughEngine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

/** A placeholder engine whose timing can be watched and whose worker can be stalled.

    Each result carries the newest sample of its frame, and so does every band of the display
    mask; the filter bank outputs the value
    carried by the result applied last (0 before the first). Fed with a ramp 1, 2, 3, ...,
    the output shows exactly which frame was analysed and at which sample its result took
    effect.
*/
class ProbeEngine : public PassThroughEngine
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

    /** Waits (bounded) until this many frames have been analysed since construction and the
        worker has published the results of all it analysed, so that the next hop can apply them. */
    bool waitForFramesAnalysed (int count) const
    {
        for (int i = 0; i < 20000 && ! analysedAndPublished (count); ++i)
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        return analysedAndPublished (count);
    }

protected:
    bool launchWorkerThread() override
    {
        return failWorkerLaunch ? false : PassThroughEngine::launchWorkerThread();
    }

    void resetSignalState() override { heldValue = 0.0f; }

    void analyseFrame (const float* frame, float* record) override
    {
        while (stalled.load())
            std::this_thread::sleep_for (std::chrono::microseconds (50));

        record[0] = frame[getGeometry().frameLength - 1];
        lastOldestSample.store (frame[0]);
        if (std::this_thread::get_id() != ownerThread)
            framesAnalysedByWorker.fetch_add (1);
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
    // The worker publishes a result just after analysing its frame: until then the frame counts
    // as analysed but its result cannot take effect yet.
    bool analysedAndPublished (int count) const
    {
        if (framesAnalysed.load() < count)
            return false;
        const auto byWorker = (std::uint64_t) framesAnalysedByWorker.load();
        return resultsPublished.load() >= byWorker;
    }

    // The tests process on the thread that built the engine; any other caller is the worker.
    const std::thread::id ownerThread = std::this_thread::get_id();
    std::atomic<int> framesAnalysedByWorker { 0 };
    float heldValue = 0.0f;
};
