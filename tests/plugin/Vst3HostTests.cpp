// The built VST3 plugin in JUCE's own VST3 host, against an SNAudioProcessor in this process.
//
// Both sides analyse inline with each result applied one hop late (the plugin through
// SONOLVE_PLUGIN_INLINE_ANALYSIS=1, the processor through the same engine factory): the timing of
// a live run whose worker keeps up, the same on every run. With the worker thread, when a result
// arrives depends on the scheduler, so two runs of the same input need not agree; inline, they
// must agree to the bit, and any difference is the wrapper's.

#include "MessageDispatch.h"
#include "SonolveIdentity.h"
#include "Vst3TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Bool
#undef Status
#undef None

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
using vst3test::createInlineEngine;
using vst3test::parameterNamed;

/** A voice-like test signal: gliding harmonics in bursts over a noise floor. */
std::vector<float> testSignal (double rate, int length, unsigned seed)
{
    std::mt19937 random (seed);
    std::normal_distribution<float> gauss (0.0f, 1.0f);
    std::vector<float> samples ((size_t) length);
    double phase = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double t = i / rate;
        phase += 2.0 * juce::MathConstants<double>::pi * (150.0 + 30.0 * std::sin (4.4 * t)) / rate;
        double voice = 0.0;
        for (int k = 1; k <= 20; ++k)
            voice += std::sin (k * phase) / k;
        const double envelope = std::pow (std::max (0.0, std::sin (12.566 * t)), 2.0);
        samples[(size_t) i] = (float) (0.15 * envelope * voice) + 0.01f * gauss (random);
    }
    return samples;
}

/** Runs input through a processor in blocks of the given sizes, in turn. */
std::vector<float> run (juce::AudioProcessor& processor, const std::vector<float>& input, const std::vector<int>& blockSizes)
{
    std::vector<float> output (input.size());
    juce::AudioBuffer<float> buffer (1, *std::max_element (blockSizes.begin(), blockSizes.end()));
    juce::MidiBuffer midi;
    size_t position = 0;
    for (size_t b = 0; position < input.size(); ++b)
    {
        const int count = (int) std::min<size_t> ((size_t) blockSizes[b % blockSizes.size()], input.size() - position);
        buffer.setSize (1, count, false, false, true);
        buffer.copyFrom (0, 0, input.data() + position, count);
        processor.processBlock (buffer, midi);
        std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + count, output.begin() + (std::ptrdiff_t) position);
        midi.clear();
        position += (size_t) count;
    }
    return output;
}

float largestDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    float largest = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        largest = std::max (largest, std::abs (a[i] - b[i]));
    return largest;
}

/** Within the last bits: 2^-22 (about 2.4e-7, 2 steps of a float near 0.5 full scale). */
constexpr float kLastBits = 1.0f / (1 << 22);

/** The VST3 state a host would store for a given processor state (the component's state is the
    processor's bytes; JUCE's wrapper reads them with or without its private trailer). */
juce::MemoryBlock hostStateFor (const juce::MemoryBlock& processorState)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (processorState.toBase64Encoding());
    juce::MemoryBlock data;
    juce::AudioProcessor::copyXmlToBinary (state, data);
    return data;
}

/** The processor's own bytes inside the state a hosted instance saves. */
juce::MemoryBlock processorStateIn (juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock data;
    instance.getStateInformation (data);
    const auto xml = juce::AudioProcessor::getXmlFromBinary (data.getData(), (int) data.getSize());
    juce::MemoryBlock component;
    if (xml != nullptr && xml->getChildByName ("IComponent") != nullptr)
        component.fromBase64Encoding (xml->getChildByName ("IComponent")->getAllSubText());
    // SNAudioProcessor's state is nine bytes; JUCE's wrapper appends its trailer after them.
    if (component.getSize() > 9)
        component.setSize (9);
    return component;
}

juce::MemoryBlock processorStateOf (SNAudioProcessor& processor)
{
    juce::MemoryBlock data;
    processor.getStateInformation (data);
    return data;
}

struct Loaded
{
    Loaded (double rate, int blockSize, bool inlineAnalysis = true)
    {
        juce::String error;
        instance = vst3test::load (rate, blockSize, inlineAnalysis, error);
        EXPECT_NE (instance, nullptr) << error;
    }

    std::unique_ptr<juce::AudioPluginInstance> instance;
};
} // namespace

//==============================================================================================
TEST (Vst3Plugin, DescriptionBusesParametersAndLatency)
{
    const auto description = vst3test::describe();
    ASSERT_NE (description, nullptr) << vst3test::bundle().getFullPathName();
    EXPECT_EQ (description->name, "Sonolve");
    EXPECT_EQ (description->manufacturerName, "Brightfern");
    EXPECT_EQ (description->version, SonolveIdentity::version);
    EXPECT_EQ (description->pluginFormatName, "VST3");
    EXPECT_EQ (description->category, "Fx");
    EXPECT_FALSE (description->isInstrument);
    EXPECT_EQ (description->numInputChannels, 1);
    EXPECT_EQ (description->numOutputChannels, 1);

    Loaded loaded (48000.0, 512);
    ASSERT_NE (loaded.instance, nullptr);
    auto& plugin = *loaded.instance;
    EXPECT_EQ (plugin.getTotalNumInputChannels(), 1);
    EXPECT_EQ (plugin.getTotalNumOutputChannels(), 1);
    EXPECT_TRUE (plugin.hasEditor());

    ASSERT_EQ (plugin.getParameters().size(), 2);
    auto* bypass = parameterNamed (plugin, "Bypass");
    auto* amount = parameterNamed (plugin, "Amount");
    ASSERT_NE (bypass, nullptr);
    ASSERT_NE (amount, nullptr);
    EXPECT_EQ (plugin.getBypassParameter(), bypass) << "the plugin's Bypass is the host's bypass";
    EXPECT_EQ (bypass->getValue(), 0.0f);
    EXPECT_NEAR (amount->getValue(), 1.0f / SNAudioProcessor::kMaxAmount, 1e-6);
    EXPECT_EQ (amount->getText (amount->getValue(), 16), "100");
    EXPECT_EQ (amount->getLabel(), "%");

    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        plugin.prepareToPlay (rate, 512);
        EXPECT_EQ (plugin.getLatencySamples(), 0) << rate;
        plugin.releaseResources();
    }
}

TEST (Vst3Plugin, MatchesTheProcessorAtEveryRateAndBlockSize)
{
    const std::vector<int> blockSizes { 1, 2, 3, 16, 64, 100, 256, 441, 512, 1000, 1024, 2048 };
    std::ostringstream table;
    table << "  rate     block   samples  largest |plugin - processor|\n";
    float largestOverall = 0.0f;

    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        const auto input = testSignal (rate, (int) (rate * 0.15), 7); // some twenty hops
        Loaded loaded (rate, 2048);
        ASSERT_NE (loaded.instance, nullptr);
        auto& plugin = *loaded.instance;
        parameterNamed (plugin, "Amount")->setValueNotifyingHost (0.8f / SNAudioProcessor::kMaxAmount);

        // Every block size on its own, and all of them in turn (sizes changing every block).
        std::vector<std::vector<int>> rows;
        for (int size : blockSizes)
            rows.push_back ({ size });
        rows.push_back (blockSizes);

        for (const auto& row : rows)
        {
            const int maximum = *std::max_element (row.begin(), row.end());
            SNAudioProcessor reference (DereverbModel::Full, createInlineEngine);
            reference.amountParam->setValueNotifyingHost (0.8f / SNAudioProcessor::kMaxAmount);
            reference.prepareToPlay (rate, maximum);
            plugin.prepareToPlay (rate, maximum);

            const auto expected = run (reference, input, row);
            const auto actual = run (plugin, input, row);
            plugin.releaseResources();

            const float difference = largestDifference (actual, expected);
            largestOverall = std::max (largestOverall, difference);
            table << "  " << std::setw (6) << rate << "  " << std::setw (7) << (row.size() == 1 ? juce::String (row[0]) : juce::String ("1-2048")).toStdString()
                  << "  " << std::setw (7) << input.size() << "  " << difference << "\n";
            EXPECT_LE (difference, kLastBits) << rate << " Hz, blocks of " << row[0] << (row.size() > 1 ? " and more" : "");
            EXPECT_GT (largestDifference (actual, std::vector<float> (actual.size(), 0.0f)), 0.01f) << "the plugin passed no signal";
        }
    }

    std::cout << table.str() << "largest difference overall: " << largestOverall << std::endl;
}

// A host bouncing offline: the plugin, with its worker, analyses as sonolve-render does, so the
// bounce matches the inline processor at any block size.
TEST (Vst3Plugin, OfflineBounceMatchesTheRenderer)
{
    const auto input = testSignal (48000.0, 7200, 11);
    Loaded loaded (48000.0, 1024, false);
    ASSERT_NE (loaded.instance, nullptr);
    auto& plugin = *loaded.instance;
    plugin.setNonRealtime (true);

    for (const std::vector<int>& row : { std::vector<int> { 512 }, std::vector<int> { 100, 1024, 3 } })
    {
        SNAudioProcessor reference (DereverbModel::Full, createInlineEngine);
        reference.prepareToPlay (48000.0, 1024);
        plugin.prepareToPlay (48000.0, 1024);
        const auto expected = run (reference, input, row);
        const auto actual = run (plugin, input, row);
        plugin.releaseResources();
        EXPECT_LE (largestDifference (actual, expected), kLastBits) << "blocks of " << row[0];
    }
}

TEST (Vst3Plugin, SavesAndRestoresStateAsTheProcessorDoes)
{
    const double rate = 48000.0;
    const auto input = testSignal (rate, 24000, 11);

    // The host sets Amount, switches the model to Lite by restoring a state, and saves.
    juce::MemoryBlock saved;
    {
        Loaded loaded (rate, 512);
        ASSERT_NE (loaded.instance, nullptr);
        auto& plugin = *loaded.instance;

        SNAudioProcessor wanted (DereverbModel::Lite, createInlineEngine);
        wanted.amountParam->setValueNotifyingHost (wanted.amountParam->convertTo0to1 (0.55f));
        plugin.setStateInformation (hostStateFor (processorStateOf (wanted)).getData(), (int) hostStateFor (processorStateOf (wanted)).getSize());

        EXPECT_EQ (processorStateIn (plugin), processorStateOf (wanted));
        EXPECT_NEAR (parameterNamed (plugin, "Amount")->getValue(), 0.55f / SNAudioProcessor::kMaxAmount, 1e-6);

        parameterNamed (plugin, "Amount")->setValueNotifyingHost (0.7f / SNAudioProcessor::kMaxAmount);
        plugin.prepareToPlay (rate, 512);
        run (plugin, input, { 512 }); // the parameter reaches the plugin with the next block
        plugin.getStateInformation (saved);
    }

    // A new instance restores it: Lite, Amount 70 %, and the processor's own output.
    Loaded restored (rate, 512);
    ASSERT_NE (restored.instance, nullptr);
    auto& plugin = *restored.instance;
    plugin.setStateInformation (saved.getData(), (int) saved.getSize());
    EXPECT_NEAR (parameterNamed (plugin, "Amount")->getValue(), 0.7f / SNAudioProcessor::kMaxAmount, 1e-6);

    SNAudioProcessor reference (DereverbModel::Full, createInlineEngine);
    const auto processorState = processorStateIn (plugin);
    reference.setStateInformation (processorState.getData(), (int) processorState.getSize());
    EXPECT_EQ (reference.getModel(), DereverbModel::Lite);
    EXPECT_FLOAT_EQ (reference.amountParam->get(), 0.7f);
    EXPECT_FALSE (reference.bypassParam->get());

    reference.prepareToPlay (rate, 256);
    plugin.prepareToPlay (rate, 256);
    const float difference = largestDifference (run (plugin, input, { 256 }), run (reference, input, { 256 }));
    std::cout << "restored state, Lite at 70 %: largest difference " << difference << std::endl;
    EXPECT_LE (difference, kLastBits);

    // The host's bypass is the plugin's Bypass: the dry signal, and saved with the state.
    plugin.getBypassParameter()->setValueNotifyingHost (1.0f);
    const auto bypassed = run (plugin, input, { 256 });
    EXPECT_EQ (largestDifference (bypassed, input), 0.0f);
    EXPECT_EQ (processorStateIn (plugin)[0], 1);
}

TEST (Vst3Plugin, SwitchesModelBetweenBlocksAsTheProcessorDoes)
{
    // The host restores states with another model between two blocks, audio running.
    for (double rate : { 44100.0, 96000.0 })
    {
        const auto input = testSignal (rate, (int) (rate * 0.4), 5);
        Loaded loaded (rate, 333);
        ASSERT_NE (loaded.instance, nullptr);
        auto& plugin = *loaded.instance;
        SNAudioProcessor reference (DereverbModel::Full, createInlineEngine);
        plugin.prepareToPlay (rate, 333);
        reference.prepareToPlay (rate, 333);

        std::vector<float> actual, expected;
        const int blocks = (int) input.size() / 333;
        for (int b = 0; b < blocks; ++b)
        {
            if (b % 40 == 20)
            {
                SNAudioProcessor wanted (b % 80 == 20 ? DereverbModel::Lite : DereverbModel::Full, nullptr);
                const auto state = processorStateOf (wanted);
                const auto hostState = hostStateFor (state);
                plugin.setStateInformation (hostState.getData(), (int) hostState.getSize());
                reference.setStateInformation (state.getData(), (int) state.getSize());
                ASSERT_EQ (processorStateIn (plugin), processorStateOf (reference));
            }

            const std::vector<float> block (input.begin() + b * 333, input.begin() + (b + 1) * 333);
            const auto a = run (plugin, block, { 333 });
            const auto e = run (reference, block, { 333 });
            actual.insert (actual.end(), a.begin(), a.end());
            expected.insert (expected.end(), e.begin(), e.end());
        }

        const float difference = largestDifference (actual, expected);
        std::cout << rate << " Hz, model switched " << (blocks - 21) / 40 + 1 << " times: largest difference " << difference << std::endl;
        EXPECT_LE (difference, kLastBits) << rate;
        EXPECT_EQ (reference.getModel(), processorStateIn (plugin)[5] == 1 ? DereverbModel::Lite : DereverbModel::Full);
    }
}

TEST (Vst3Plugin, SwitchesModelWhileAnAudioThreadProcesses)
{
    // As in a host: the worker threads on, audio on its own thread, state restored on the
    // message thread meanwhile. Every block stays finite and the last model wins.
    const double rate = 48000.0;
    Loaded loaded (rate, 128, false);
    ASSERT_NE (loaded.instance, nullptr);
    auto& plugin = *loaded.instance;
    plugin.prepareToPlay (rate, 128);

    std::atomic<bool> running { true };
    std::atomic<int> blocksDone { 0 };
    std::atomic<bool> allFinite { true };
    std::thread audio ([&] {
        const auto input = testSignal (rate, 128 * 64, 3);
        juce::AudioBuffer<float> buffer (1, 128);
        juce::MidiBuffer midi;
        for (int b = 0; running.load(); ++b)
        {
            buffer.copyFrom (0, 0, input.data() + (b % 64) * 128, 128);
            plugin.processBlock (buffer, midi);
            for (int i = 0; i < 128; ++i)
                if (! std::isfinite (buffer.getSample (0, i)))
                    allFinite = false;
            ++blocksDone;
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    for (int i = 0; i < 4; ++i)
    {
        SNAudioProcessor wanted (i % 2 == 0 ? DereverbModel::Lite : DereverbModel::Full, nullptr);
        const auto state = hostStateFor (processorStateOf (wanted));
        const int before = blocksDone.load();
        plugin.setStateInformation (state.getData(), (int) state.getSize());
        while (blocksDone.load() < before + 20)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        EXPECT_EQ (processorStateIn (plugin)[5], i % 2 == 0 ? 1 : 0);
    }

    running = false;
    audio.join();
    plugin.releaseResources();
    EXPECT_TRUE (allFinite.load());
    EXPECT_GT (blocksDone.load(), 80);
}

//==============================================================================================
// Needs a window system; ctest runs it once more under a virtual display.
TEST (Vst3PluginEditor, OpensInTheHostsWindow)
{
    // A bare X server has no window manager, hence none of the window-manager atoms, and JUCE
    // sets and reads those properties with atom 0 then. Either copy of JUCE (the host's here, the plugin's) would catch
    // the error, but each installs and removes the process's one Xlib error handler, so the
    // other's removal can leave Xlib's default one, which ends the process. On a desktop the
    // window manager has made the atoms; make them here as well, and keep this connection open
    // meanwhile (the X server forgets its atoms when its last client leaves).
    // (JUCE reads them once, when it first meets the display: before anything asks for it.)
    auto* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        GTEST_SKIP() << "no display";
    {
        for (const char* name : { "KWM_WIN_DECORATION", "WM_CHANGE_STATE", "WM_DELETE_WINDOW", "WM_PROTOCOLS",
                                  "WM_STATE", "WM_TAKE_FOCUS", "_KDE_NET_WM_WINDOW_TYPE_OVERRIDE", "_MOTIF_WM_HINTS",
                                  "_NET_FRAME_EXTENTS", "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_PING", "_NET_WM_STATE",
                                  "_NET_WM_STATE_FULLSCREEN", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE",
                                  "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WORKAREA", "_WIN_HINTS" })
            XInternAtom (display, name, 0);
        XSync (display, 0);
    }

    Loaded loaded (48000.0, 256);
    ASSERT_NE (loaded.instance, nullptr);
    auto& plugin = *loaded.instance;
    plugin.prepareToPlay (48000.0, 256);

    std::unique_ptr<juce::AudioProcessorEditor> editor (plugin.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    editor->addToDesktop (0);
    editor->setVisible (true);
    for (int i = 0; i < 20; ++i)
    {
        dispatchPendingMessages();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    // The plugin's own editor (SNEditor, 420 x 380) inside the host's window, not a placeholder.
    std::cout << "editor " << editor->getWidth() << " x " << editor->getHeight() << std::endl;
    EXPECT_EQ (editor->getWidth(), 420);
    EXPECT_EQ (editor->getHeight(), 380);

    editor.reset();
    dispatchPendingMessages();
    plugin.releaseResources();
    XCloseDisplay (display);
}
