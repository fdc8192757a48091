// The plugin wrapper's process path must not touch the heap either: the built VST3, driven
// through JUCE's VST3 host in this process, while every allocation of the process is counted
// (the host's side of the call, JUCE's VST3 wrapper inside the plugin, the processor, the engine
// and its worker thread alike: the plugin's allocations reach the malloc of this program).
// JUCE 7.0.5's VST3 wrapper allocated on every process call; plugin/CMakeLists.txt compiles it
// with a corrected copy of juce_VST3Common.h, and this test keeps it so.
//
// The LV2 wrapper's run() is not driven here: our shared JUCE library hosts VST3 only (hosting LV2
// would compile lilv, serd and sord into it as well). Its path through the processor and the
// engine is the same code as the VST3's; what differs is JUCE's LV2 glue (atom ports and
// parameter messages).

#include "AllocationCounter.h"
#include "Vst3TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST (PluginAudioPathAllocations, HostedVst3ProcessAllocatesNothing)
{
    for (bool inlineAnalysis : { true, false })
    {
        for (double rate : { 44100.0, 48000.0, 96000.0 })
        {
            constexpr int blockSize = 256;
            juce::String error;
            auto plugin = vst3test::load (rate, blockSize, inlineAnalysis, error);
            ASSERT_NE (plugin, nullptr) << error;
            plugin->prepareToPlay (rate, blockSize);
            auto* amount = vst3test::parameterNamed (*plugin, "Amount");
            auto* bypass = plugin->getBypassParameter();
            ASSERT_NE (amount, nullptr);
            ASSERT_NE (bypass, nullptr);

            juce::AudioBuffer<float> buffer (1, blockSize);
            juce::MidiBuffer midi;
            // One block first, uncounted: JUCE's VST3 host (this program's side) fills its
            // channel-pointer vectors for the plugin's buses on the first call after prepare
            // (HostBufferMapper::associateBufferTo, two small allocations), and keeps them.
            buffer.clear();
            plugin->processBlock (buffer, midi);
            std::size_t count = 0;
            const int segments = (int) (rate * 0.4) / (blockSize * 25); // several hops each

            for (int segment = 0; segment < segments; ++segment)
            {
                // A parameter change from the host for every segment, delivered to the plugin
                // inside the next process call; the host's own bookkeeping for it stays outside
                // the count.
                amount->setValueNotifyingHost ((float) (segment % 5) / 5.0f);
                bypass->setValueNotifyingHost (segment % 7 == 3 ? 1.0f : 0.0f);

                allocationCounter::start();
                for (int b = 0; b < 25; ++b)
                {
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (0, i, 0.1f * (float) (((segment * 25 + b) * blockSize + i) % 97) / 97.0f);
                    plugin->processBlock (buffer, midi);
                }
                if (! inlineAnalysis)
                    std::this_thread::sleep_for (std::chrono::milliseconds (5)); // the worker analyses meanwhile
                count += allocationCounter::stop();
            }

            EXPECT_EQ (count, 0u) << rate << " Hz, " << (inlineAnalysis ? "inline analysis" : "worker thread");
            EXPECT_EQ (plugin->getLatencySamples(), 0);
            plugin->releaseResources();
        }
    }
}
