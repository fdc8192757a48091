/*
 * Runs audio blocks through a probe engine, a processor around such an engine and the shipped
 * engines, and expects no heap allocation while they run. Loading, preparing and sizing the
 * buffers come before start(), and stop() is read before the expectations, so that only the audio
 * calls are counted. Each case runs once with inline analysis and once with the worker thread. The
 * first test shows that the counter notices an allocation at all, without which a count of zero
 * would mean nothing.
 */
#include "AllocationCounter.h"
#include "ProcessorFixtures.h"
#include "SNEngineFactory.h"
#include "SNModelContainer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
// At 64 samples a block this is 128000 samples, about 2.7 s at 48 kHz.
constexpr int kBlocks = 2000;
} // namespace

TEST (AllocationCounter, SeesAllocations)
{
    // Through a volatile pointer, so the compiler cannot elide the allocation.
    void* (*volatile allocate) (std::size_t) = std::malloc;

    allocationCounter::start();
    void* block = allocate (64);
    // Read before free() and the expectation, so the counted span holds the one malloc and must
    // give exactly 1.
    const auto count = allocationCounter::stop();
    std::free (block);
    EXPECT_EQ (count, 1u);
}

TEST (AudioPathAllocations, EngineProcessAllocatesNothing)
{
    for (bool worker : { false, true })
    {
        ProbeEngine engine;
        engine.useWorkerThread = worker;
        const auto model = ProbeEngine::model (1536, 384);
        ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
        ASSERT_TRUE (engine.prepare (48000.0, 64));

        std::vector<float> block (64, 0.25f);
        // Sized from the engine once it is loaded and prepared, and outside the counted span,
        // since the vector itself allocates.
        std::vector<float> mask ((size_t) engine.getNumMaskBands());

        allocationCounter::start();
        for (int b = 0; b < kBlocks; ++b)
        {
            engine.process (block.data(), (int) block.size());
            engine.copyGainMask (mask.data());
        }
        const auto count = allocationCounter::stop();

        EXPECT_EQ (count, 0u) << (worker ? "worker" : "inline");
        // No allocations would prove little if nothing had been analysed, so at least one frame
        // must have gone through.
        EXPECT_TRUE (engine.waitForFramesAnalysed (1));
    }
}

TEST (AudioPathAllocations, ProcessBlockAllocatesNothing)
{
    for (bool worker : { false, true })
    {
        ProbedProcessor probed (worker, 1536, 384);
        auto& processor = probed.processor;
        processor.prepareToPlay (48000.0, 64);

        juce::AudioBuffer<float> buffer (1, 64);
        juce::MidiBuffer midi;
        std::vector<float> snapshot (SNAudioProcessor::kAnalysisLength);

        allocationCounter::start();
        for (int b = 0; b < kBlocks; ++b)
        {
            // A ramp from 0 to 0.99 that repeats every 100 samples and runs on across blocks:
            // block 1 starts at sample 64, so at 0.64.
            for (int i = 0; i < 64; ++i)
                buffer.setSample (0, i, (float) ((b * 64 + i) % 100) / 100.0f);
            processor.processBlock (buffer, midi);
            // The snapshot and the peak are read inside the counted span, so these getters must
            // not allocate either.
            processor.copyAnalysisSnapshot (snapshot.data());
            (void) processor.getInputPeak();
        }
        const auto count = allocationCounter::stop();

        EXPECT_EQ (count, 0u) << (worker ? "worker" : "inline");
        EXPECT_TRUE (probed.probe->waitForFramesAnalysed (1));
    }
}

TEST (AudioPathAllocations, ShippedEnginesAllocateNothingAtAnyRate)
{
    // 44.1 and 88.2 kHz frames have large prime factors, where a plain FFT would allocate.
    for (auto model : kDereverbModels)
    {
        for (double rate : { 44100.0, 48000.0, 88200.0 })
        {
            for (bool worker : { false, true })
            {
                auto engine = createEngine (model);
                engine->useWorkerThread = worker;
                ASSERT_TRUE (loadEmbeddedModel (*engine, model));
                ASSERT_TRUE (engine->prepare (rate, 64));

                std::vector<float> block (64);
                std::vector<float> mask ((std::size_t) engine->getNumMaskBands());
                // At 44.1 kHz this is 8820 / 64 = 137 whole blocks, at 48 kHz 150 and at 88.2 kHz
                // 275.
                const int blocks = (int) (rate * 0.2) / 64; // several hops

                allocationCounter::start();
                for (int b = 0; b < blocks; ++b)
                {
                    for (int i = 0; i < 64; ++i)
                        block[(std::size_t) i] = 0.1f * (float) ((b * 64 + i) % 97) / 97.0f;
                    engine->process (block.data(), 64);
                    engine->copyGainMask (mask.data());
                }
                // The wait comes before stop(), so what the worker allocates while it catches up
                // is counted too.
                if (worker)
                    std::this_thread::sleep_for (std::chrono::milliseconds (30)); // let the worker analyse
                const auto count = allocationCounter::stop();

                EXPECT_EQ (count, 0u) << getDereverbModelName (model) << " at " << rate << (worker ? " with worker" : " inline");
            }
        }
    }
}
