#include "AllocationCounter.h"
#include "ProcessorFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace
{
constexpr int kBlocks = 2000;
} // namespace

TEST (AllocationCounter, SeesAllocations)
{
    // Through a volatile pointer, so the compiler cannot elide the allocation.
    void* (*volatile allocate) (std::size_t) = std::malloc;

    allocationCounter::start();
    void* block = allocate (64);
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
        std::vector<float> mask ((size_t) engine.getNumMaskBands());

        allocationCounter::start();
        for (int b = 0; b < kBlocks; ++b)
        {
            engine.process (block.data(), (int) block.size());
            engine.copyGainMask (mask.data());
        }
        const auto count = allocationCounter::stop();

        EXPECT_EQ (count, 0u) << (worker ? "worker" : "inline");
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
            for (int i = 0; i < 64; ++i)
                buffer.setSample (0, i, (float) ((b * 64 + i) % 100) / 100.0f);
            processor.processBlock (buffer, midi);
            processor.copyAnalysisSnapshot (snapshot.data());
            (void) processor.getInputPeak();
        }
        const auto count = allocationCounter::stop();

        EXPECT_EQ (count, 0u) << (worker ? "worker" : "inline");
        EXPECT_TRUE (probed.probe->waitForFramesAnalysed (1));
    }
}
