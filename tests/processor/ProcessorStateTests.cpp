#include "MessageDispatch.h"
#include "ProcessorFixtures.h"

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace
{
/** Counts the parameter changes a processor reports to its host. */
struct HostListener : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { ++changes[index]; }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.nonParameterStateChanged)
            ++stateChanges;
    }

    int changes[2] = { 0, 0 };
    int stateChanges = 0;
};

struct ChangeCounter : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++messages; }
    int messages = 0;
};

void dispatchMessages()
{
    dispatchPendingMessages();
}

std::vector<std::uint8_t> stateOf (SNAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    const auto* bytes = static_cast<const std::uint8_t*> (block.getData());
    return { bytes, bytes + block.getSize() };
}

/** A factory of probe engines for both variants, with a Lite engine that fails to load on demand
    and a pause that stands for decrypting and parsing a model. */
struct ProbeFactory
{
    EngineFactory make()
    {
        return [this] (DereverbModel model) {
            if (onBuild)
                onBuild();
            std::this_thread::sleep_for (buildTime);
            auto engine = std::make_unique<NotifyingProbeEngine>();
            engine->onDestroy = onDestroy;
            engine->useWorkerThread = true;
            if (! (model == DereverbModel::Lite && liteFails))
            {
                const auto bytes = ProbeEngine::model (64, 16);
                engine->loadModel (bytes.data(), bytes.size());
            }
            built.push_back (engine.get());
            return std::unique_ptr<pse::SNDereverbEngine> (std::move (engine));
        };
    }

    /** A probe engine that reports its end. */
    struct NotifyingProbeEngine : ProbeEngine
    {
        ~NotifyingProbeEngine() override
        {
            stopWorker(); // before this class's part goes: the worker calls virtual hooks
            if (onDestroy)
                onDestroy();
        }
        std::function<void()> onDestroy;
    };

    bool liteFails = false;
    std::chrono::milliseconds buildTime { 0 };
    std::vector<ProbeEngine*> built;
    std::function<void()> onBuild, onDestroy; // called while a switch holds the audio dry
};
} // namespace

//==============================================================================================
TEST (ProcessorState, BlobRoundTripsBypassAmountAndModel)
{
    SNAudioProcessor source (DereverbModel::Full);
    source.bypassParam->setValueNotifyingHost (1.0f);
    source.amountParam->setValueNotifyingHost (source.amountParam->convertTo0to1 (0.853f));
    ASSERT_TRUE (source.setModel (DereverbModel::Lite, false));

    const auto blob = stateOf (source);
    ASSERT_EQ (blob.size(), 9u);
    EXPECT_EQ (blob[0], 1);
    float amount;
    std::memcpy (&amount, blob.data() + 1, 4);
    EXPECT_EQ (amount, source.amountParam->get());
    EXPECT_EQ (blob[5], 1); // Lite, little-endian
    EXPECT_EQ (blob[8], 0);

    SNAudioProcessor restored (DereverbModel::Full);
    restored.setStateInformation (blob.data(), (int) blob.size());
    EXPECT_TRUE (restored.bypassParam->get());
    EXPECT_EQ (restored.amountParam->get(), source.amountParam->get());
    EXPECT_EQ (restored.getModel(), DereverbModel::Lite);
    EXPECT_EQ (stateOf (restored), blob);
}

TEST (ProcessorState, ShortOddAndRepeatedBlobs)
{
    SNAudioProcessor processor (DereverbModel::Lite);
    HostListener host;
    processor.addListener (&host);

    auto blob = stateOf (processor);

    // Shorter than five bytes, or no data: ignored.
    processor.setStateInformation (blob.data(), 4);
    processor.setStateInformation (nullptr, 9);
    EXPECT_EQ (host.changes[0] + host.changes[1], 0);

    // The values the processor already has: nothing to tell the host.
    processor.setStateInformation (blob.data(), (int) blob.size());
    EXPECT_EQ (host.changes[0], 0);
    EXPECT_EQ (host.changes[1], 0);

    // Five bytes: bypass and amount only, the model stays.
    blob[0] = 1;
    const float half = 0.5f;
    std::memcpy (blob.data() + 1, &half, 4);
    blob[5] = 0;
    processor.setStateInformation (blob.data(), 5);
    EXPECT_TRUE (processor.bypassParam->get());
    EXPECT_FLOAT_EQ (processor.amountParam->get(), 0.5f);
    EXPECT_EQ (processor.getModel(), DereverbModel::Lite);
    EXPECT_EQ (host.changes[0], 1);
    EXPECT_EQ (host.changes[1], 1);

    // An unknown model number restores Full; an amount beyond the range is clamped; an amount
    // that is no number leaves the current one.
    blob[5] = 7;
    const float tooMuch = 5.0f;
    std::memcpy (blob.data() + 1, &tooMuch, 4);
    processor.setStateInformation (blob.data(), 9);
    EXPECT_EQ (processor.getModel(), DereverbModel::Full);
    EXPECT_FLOAT_EQ (processor.amountParam->get(), 1.2f);

    const float notANumber = std::numeric_limits<float>::quiet_NaN();
    std::memcpy (blob.data() + 1, &notANumber, 4);
    processor.setStateInformation (blob.data(), 9);
    EXPECT_FLOAT_EQ (processor.amountParam->get(), 1.2f);

    processor.removeListener (&host);
}

//==============================================================================================
TEST (ProcessorModelSwitch, SwitchesNotifiesAndKeepsWhatSurvives)
{
    ProbeFactory factory;
    SNAudioProcessor processor (DereverbModel::Full, factory.make());
    ChangeCounter editor;
    HostListener host;
    processor.addChangeListener (&editor);
    processor.addListener (&host);

    processor.prepareToPlay (48000.0, 64);
    processor.inputChannelName = "In 3";
    processor.amountParam->setValueNotifyingHost (processor.amountParam->convertTo0to1 (0.7f));
    dispatchMessages();
    editor.messages = 0;

    // The variant already running: true at once, nothing built, nothing sent.
    EXPECT_TRUE (processor.setModel (DereverbModel::Full, true));
    dispatchMessages();
    EXPECT_EQ (editor.messages, 0);
    EXPECT_EQ (factory.built.size(), 1u);

    EXPECT_TRUE (processor.setModel (DereverbModel::Lite, true));
    dispatchMessages();
    EXPECT_EQ (processor.getModel(), DereverbModel::Lite);
    EXPECT_EQ (editor.messages, 1);
    EXPECT_EQ (host.stateChanges, 1);
    ASSERT_EQ (factory.built.size(), 2u);
    EXPECT_TRUE (factory.built[1]->isPrepared());
    EXPECT_FLOAT_EQ (factory.built[1]->amount, 0.7f);
    EXPECT_EQ (processor.inputChannelName, "In 3");
    EXPECT_FLOAT_EQ (processor.amountParam->get(), 0.7f);
    {
        const juce::ScopedLock lock (processor.getEngineLock());
        EXPECT_EQ (&processor.getEngine(), factory.built[1]);
    }

    processor.removeChangeListener (&editor);
    processor.removeListener (&host);
}

TEST (ProcessorModelSwitch, FailedSwitchKeepsTheOldEngineSilently)
{
    ProbeFactory factory;
    factory.liteFails = true;
    SNAudioProcessor processor (DereverbModel::Full, factory.make());
    ChangeCounter editor;
    processor.addChangeListener (&editor);
    processor.prepareToPlay (48000.0, 64);

    EXPECT_FALSE (processor.setModel (DereverbModel::Lite, true));
    dispatchMessages();
    EXPECT_EQ (processor.getModel(), DereverbModel::Full);
    EXPECT_EQ (editor.messages, 0);
    {
        const juce::ScopedLock lock (processor.getEngineLock());
        EXPECT_EQ (&processor.getEngine(), factory.built[0]);
        EXPECT_TRUE (processor.getEngine().isPrepared());
    }

    // A rate the new engine cannot run fails the switch too.
    factory.liteFails = false;
    processor.prepareToPlay (22050.0, 64);
    EXPECT_FALSE (processor.setModel (DereverbModel::Lite, false));
    EXPECT_EQ (processor.getModel(), DereverbModel::Full);
    processor.removeChangeListener (&editor);
}

TEST (ProcessorModelSwitch, BeforeTheFirstPrepareTheNewEngineWaitsForIt)
{
    ProbeFactory factory;
    SNAudioProcessor processor (DereverbModel::Full, factory.make());
    EXPECT_TRUE (processor.setModel (DereverbModel::Lite, false));
    ASSERT_EQ (factory.built.size(), 2u);
    EXPECT_FALSE (factory.built[1]->isPrepared());

    processor.prepareToPlay (48000.0, 64);
    EXPECT_TRUE (factory.built[1]->isPrepared());
}

TEST (ProcessorModelSwitch, AudioRunsDryDuringSwitchesAndNeverFails)
{
    // The probe engines (worker mode) output a value held from an earlier hop, so on a rising
    // ramp an engine block lies wholly below its input and a dry block equals it.
    // "switching" spans from the new engine's construction to the old one's end: both happen
    // while the processor holds the audio dry, so every block wholly inside must be dry.
    std::atomic<bool> switching { false }, done { false };
    ProbeFactory factory;
    factory.buildTime = std::chrono::milliseconds (3);
    factory.onBuild = [&] { switching = true; };
    factory.onDestroy = [&] { switching = false; };
    SNAudioProcessor processor (DereverbModel::Full, factory.make());
    processor.prepareToPlay (48000.0, 64);
    switching = false;

    std::atomic<int> dryBlocks { 0 }, engineBlocks { 0 }, mixedBlocks { 0 }, wetDuringSwitch { 0 };

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (1, 64);
        juce::MidiBuffer midi;
        float next = 1.0f;
        while (! done.load())
        {
            for (int i = 0; i < 64; ++i)
                buffer.setSample (0, i, next + (float) i);

            const bool switchingBefore = switching.load();
            processor.processBlock (buffer, midi);
            const bool switchingAfter = switching.load();

            int equal = 0;
            for (int i = 0; i < 64; ++i)
                equal += buffer.getSample (0, i) == next + (float) i ? 1 : 0;

            if (equal == 64)
                ++dryBlocks;
            else if (equal == 0)
                ++engineBlocks;
            else
                ++mixedBlocks;

            if (switchingBefore && switchingAfter && equal != 64)
                ++wetDuringSwitch;

            next = next >= 1.0e6f ? 1.0f : next + 64.0f;
            std::this_thread::sleep_for (std::chrono::microseconds (100));
        }
    });

    for (int i = 0; i < 20; ++i)
    {
        const auto target = i % 2 == 0 ? DereverbModel::Lite : DereverbModel::Full;
        EXPECT_TRUE (processor.setModel (target, true));
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    done = true;
    audio.join();

    EXPECT_EQ (processor.getModel(), DereverbModel::Full);
    EXPECT_EQ (wetDuringSwitch.load(), 0);
    EXPECT_EQ (mixedBlocks.load(), 0);
    EXPECT_GT (dryBlocks.load(), 0);
    EXPECT_GT (engineBlocks.load(), 0);
}
