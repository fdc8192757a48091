// The plugin wrapper's process path must not touch the heap either: the built VST3, driven
// through JUCE's VST3 host in this process, while every allocation of the process is counted
// (the host's side of the call, JUCE's VST3 wrapper inside the plugin, the processor, the engine
// and its worker thread alike: the plugin's allocations reach the malloc of this program).
// JUCE 7.0.5's VST3 wrapper allocated on every process call; plugin/CMakeLists.txt compiles it
// with a corrected copy of juce_VST3Common.h, and this test keeps it so.
// The LV2 is driven through the plain LV2 C interface (our shared JUCE library hosts VST3 only);
// parameter messages on its atom port are not sent there.

#include "AllocationCounter.h"
#include "Vst3TestSupport.h"

#include <gtest/gtest.h>
#include <lv2/core/lv2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <thread>
#include <vector>

namespace
{
// With a display, the plugin's message thread polls the X server, and X11's client library
// allocates as it reads events: that thread is the host's GUI side, not the audio path, and
// counting it would make the result depend on whether the tests run under a display. The
// plugin reads DISPLAY when it starts its message thread, so this comes before it is loaded.
void withoutDisplay()
{
    unsetenv ("DISPLAY");
}
} // namespace

TEST (PluginAudioPathAllocations, HostedVst3ProcessAllocatesNothing)
{
    withoutDisplay();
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

//==============================================================================================
// The built LV2, driven through the plain LV2 C interface (dlopen, lv2_descriptor), as a minimal
// host does: its entry point supplies the features and atom buffers such a host leaves out.
// Audio, latency, free-wheeling and enabled ports are ours; the enabled port toggles so that the
// host-side bypass path runs as well.

TEST (PluginAudioPathAllocations, Lv2RunAllocatesNothingAndReportsNoLatency)
{
    withoutDisplay();
    const auto library = juce::File (SONOLVE_LV2_BUNDLE_DIR).getChildFile ("libSonolve.so");
    void* handle = dlopen (library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (handle, nullptr) << dlerror();
    auto* getDescriptor = reinterpret_cast<const LV2_Descriptor* (*) (uint32_t)> (dlsym (handle, "lv2_descriptor"));
    ASSERT_NE (getDescriptor, nullptr);
    const LV2_Descriptor* descriptor = getDescriptor (0);
    ASSERT_NE (descriptor, nullptr);
    EXPECT_STREQ (descriptor->URI, "https://sonolve.example/plugins/sonolve");

    for (bool inlineAnalysis : { true, false })
    {
        for (double rate : { 44100.0, 48000.0, 96000.0 })
        {
            if (inlineAnalysis)
                setenv ("SONOLVE_PLUGIN_INLINE_ANALYSIS", "1", 1);
            const auto bundlePath = juce::File (SONOLVE_LV2_BUNDLE_DIR).getFullPathName() + "/";
            LV2_Handle instance = descriptor->instantiate (descriptor, rate, bundlePath.toRawUTF8(), nullptr);
            unsetenv ("SONOLVE_PLUGIN_INLINE_ANALYSIS");
            ASSERT_NE (instance, nullptr);

            constexpr uint32_t blockSize = 256;
            std::vector<float> input (blockSize), output (blockSize);
            float latency = -1.0f, freeWheeling = 0.0f, enabled = 1.0f;
            descriptor->connect_port (instance, 0, input.data());
            descriptor->connect_port (instance, 1, output.data());
            descriptor->connect_port (instance, 4, &latency);
            descriptor->connect_port (instance, 5, &freeWheeling);
            descriptor->connect_port (instance, 6, &enabled);
            descriptor->activate (instance);

            // The first run, uncounted, as for the VST3. No record acts before the second hop of
            // a stream has begun, so this block comes out as it went in, sample for sample: a
            // delay anywhere on the path would shift it.
            for (uint32_t i = 0; i < blockSize; ++i)
                input[i] = 0.1f * (float) (i % 89) / 89.0f - 0.05f;
            descriptor->run (instance, blockSize);
            EXPECT_EQ (output, input) << rate << " Hz: the first block is not passed as it is";

            std::size_t count = 0;
            const int segments = (int) (rate * 0.4) / (int) (blockSize * 25);
            for (int segment = 0; segment < segments; ++segment)
            {
                enabled = segment % 7 == 3 ? 0.0f : 1.0f;
                allocationCounter::start();
                for (int b = 0; b < 25; ++b)
                {
                    for (uint32_t i = 0; i < blockSize; ++i)
                        input[i] = 0.1f * (float) (((segment * 25 + b) * (int) blockSize + (int) i) % 97) / 97.0f;
                    descriptor->run (instance, blockSize);
                }
                if (! inlineAnalysis)
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
                count += allocationCounter::stop();
            }

            EXPECT_EQ (count, 0u) << rate << " Hz, " << (inlineAnalysis ? "inline analysis" : "worker thread");
            EXPECT_EQ (latency, 0.0f);
            EXPECT_TRUE (std::all_of (output.begin(), output.end(), [] (float x) { return std::isfinite (x); }));
            EXPECT_TRUE (std::any_of (output.begin(), output.end(), [] (float x) { return x != 0.0f; }))
                << "the audio path went silent";
            descriptor->deactivate (instance);
            descriptor->cleanup (instance);
        }
    }
    // The library stays loaded: JUCE's message thread inside it outlives the last instance.
}
