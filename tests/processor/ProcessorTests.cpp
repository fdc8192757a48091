/*
 * Drives the processor through processBlock and checks its description, sound, peak meters and
 * analysis snapshot. Samples go from a vector into a one-channel buffer, are processed in place
 * and come back as a vector, so output and input can be compared to the bit. Some tests use a
 * probe engine whose output can be worked out by hand, others the program's own engines or engines
 * without a model. Engine, peaks and snapshot live on in the processor between blocks, so the
 * order of calls within a test matters.
 */
#include "ProcessorFixtures.h"
#include "SNEngineFactory.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace
{
// Copies the samples, so the caller's vector keeps the input after processBlock has overwritten
// the buffer. An empty vector gives one channel of no samples.
juce::AudioBuffer<float> monoBuffer (const std::vector<float>& samples)
{
    juce::AudioBuffer<float> buffer (1, (int) samples.size());
    for (int i = 0; i < (int) samples.size(); ++i)
        buffer.setSample (0, i, samples[(size_t) i]);
    return buffer;
}

// Reads channel 0 without a check, so the buffer must have at least one channel.
std::vector<float> channelOf (const juce::AudioBuffer<float>& buffer)
{
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
}

// The same seed gives the same samples on every run, which makes exact comparisons repeatable.
// Values lie between -scale and scale.
std::vector<float> noise (int length, unsigned seed, float scale = 1.0f)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-scale, scale);
    std::vector<float> samples ((size_t) length);
    for (auto& s : samples)
        s = uniform (random);
    return samples;
}

// Sends the whole input as one block, whatever size prepareToPlay was given. Callers that need
// several blocks cut the input themselves.
std::vector<float> process (SNAudioProcessor& processor, const std::vector<float>& input)
{
    auto buffer = monoBuffer (input);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    return channelOf (buffer);
}

// copyAnalysisSnapshot gets only a pointer, so the vector must already hold kAnalysisLength
// floats.
std::vector<float> snapshotOf (const SNAudioProcessor& processor)
{
    std::vector<float> snapshot (SNAudioProcessor::kAnalysisLength);
    processor.copyAnalysisSnapshot (snapshot.data());
    return snapshot;
}
} // namespace

//==============================================================================================
TEST (ProcessorDescription, BusesParametersAndFixedAnswers)
{
    SNAudioProcessor processor (DereverbModel::Lite);

    EXPECT_EQ (processor.getName(), "Sonolve");
    EXPECT_EQ (processor.getModel(), DereverbModel::Lite);
    EXPECT_EQ (processor.getTotalNumInputChannels(), 1);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");

    const auto& parameters = processor.getParameters();
    ASSERT_EQ (parameters.size(), 2);
    // The order is part of the contract: listeners get parameter changes by index, 0 for bypass
    // and 1 for amount.
    EXPECT_EQ (parameters[0], processor.bypassParam);
    EXPECT_EQ (parameters[1], processor.amountParam);
    EXPECT_EQ (processor.bypassParam->getParameterID(), "bypass");
    // The ID differs from the shown name "Amount". Hosts tie automation to the ID, so the name can
    // change freely but the ID cannot.
    EXPECT_EQ (processor.amountParam->getParameterID(), "isolation");
    EXPECT_EQ (processor.bypassParam->getName (100), "Bypass");
    EXPECT_EQ (processor.amountParam->getName (100), "Amount");
    EXPECT_EQ (processor.amountParam->getLabel(), "%");
    EXPECT_FALSE (processor.bypassParam->get());
    EXPECT_FLOAT_EQ (processor.amountParam->get(), 1.0f);
    EXPECT_FLOAT_EQ (processor.amountParam->range.start, 0.0f);
    EXPECT_FLOAT_EQ (processor.amountParam->range.end, 1.2f);
    EXPECT_EQ (processor.getBypassParameter(), nullptr);
    EXPECT_EQ (processor.getLatencySamples(), 0);
}

TEST (ProcessorDescription, AmountTextConversions)
{
    SNAudioProcessor processor (DereverbModel::Full);
    auto& amount = *processor.amountParam;
    // Text conversion is called through the base class and works on normalised values, while the
    // derived type converts to and from the range 0 to 1.2.
    juce::AudioProcessorParameter& parameter = amount;

    // 0.853 is normalised to about 0.711 and must still read "85". 0.126 shows rounding to the
    // nearest whole percent, since cutting off would give "12".
    const struct
    {
        float value;
        const char* text;
    } toText[] = { { 0.853f, "85" }, { 1.0f, "100" }, { 1.2f, "120" }, { 0.0f, "0" }, { 0.126f, "13" } };

    // The length limit passed is 2, yet "100" and "120" are expected whole: the text is not cut to
    // the limit.
    for (const auto& c : toText)
        EXPECT_EQ (parameter.getText (amount.convertTo0to1 (c.value), 2), c.text) << c.value;

    // Typed text is in percent: "85.3" keeps its fraction and "500" stops at the range end, 1.2.
    // The comparison allows a small error because the value passes through the normalised form and
    // back.
    const struct
    {
        const char* text;
        float value;
    } toValue[] = { { "75", 0.75f }, { "120", 1.2f }, { "0", 0.0f }, { "85.3", 0.853f }, { "500", 1.2f } };

    for (const auto& c : toValue)
        EXPECT_NEAR (amount.convertFrom0to1 (parameter.getValueForText (c.text)), c.value, 1.0e-6f) << c.text;
}

TEST (ProcessorDescription, OnlyMonoInAndMonoOutIsSupported)
{
    using Set = juce::AudioChannelSet;
    const struct
    {
        Set input, output;
        bool supported;
    } cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::mono(), false },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::stereo(), false },
        { Set::disabled(), Set::mono(), false },
        { Set::mono(), Set::disabled(), false },
    };

    SNAudioProcessor processor (DereverbModel::Full);
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.supported)
            << c.input.getDescription() << " -> " << c.output.getDescription();
    }

    // Here the list of input buses is empty, unlike Set::disabled() above, which is a bus without
    // channels. Code that reads the first bus must cope with both.
    juce::AudioProcessor::BusesLayout noInputBus;
    noInputBus.outputBuses.add (Set::mono());
    EXPECT_FALSE (processor.checkBusesLayoutSupported (noInputBus));
}

//==============================================================================================
TEST (ProcessorAudio, WithoutAModelAudioPassesThroughWithWorkingMeters)
{
    for (auto model : kDereverbModels)
    {
        // createEngine alone loads no model, so this factory gives the processor an engine that
        // cannot change the sound.
        SNAudioProcessor processor (model, [] (DereverbModel m) { return createEngine (m); });
        processor.prepareToPlay (48000.0, 256);
        EXPECT_EQ (processor.getLatencySamples(), 0);

        const auto input = noise (256, 5, 0.5f);
        EXPECT_EQ (process (processor, input), input);
        // 256 uniform samples within 0.5 of zero reach well above 0.4, so the meter must have seen
        // the real signal. Dry output then has to show exactly the same peak.
        EXPECT_GT (processor.getInputPeak(), 0.4f);
        EXPECT_EQ (processor.getOutputPeak(), processor.getInputPeak());
    }
}

TEST (ProcessorAudio, EngineRunsOnChannelZeroWithTheClampedAmount)
{
    ProbedProcessor probed;
    auto& processor = probed.processor;
    processor.prepareToPlay (48000.0, 64);
    ASSERT_TRUE (probed.probe->isPrepared());
    EXPECT_EQ (processor.getLatencySamples(), 0);

    // Hosts set normalised values, so 1.0 means the range end, and the probe must receive 1.2.
    processor.amountParam->setValueNotifyingHost (1.0f);
    std::vector<float> input (64);
    // A ramp of steps of 1/64, which floats hold exactly, so each output value tells which input
    // sample it came from. Index 15 holds 16/64 and index 63 holds 1.
    for (int k = 0; k < 64; ++k)
        input[(size_t) k] = (float) (k + 1) / 64.0f;

    // The probe holds the newest sample of the last analysed frame: 16/64 at samples 15..30, ...
    const auto output = process (processor, input);
    // With a frame every 16 samples the first one completes at index 15, so index 14 is still
    // silent. The last completes at index 63 and passes on 1.0, which is why both peaks are 1.
    EXPECT_EQ (output[14], 0.0f);
    EXPECT_EQ (output[15], 16.0f / 64.0f);
    EXPECT_EQ (output[63], 1.0f);
    EXPECT_FLOAT_EQ (probed.probe->amount, 1.2f);
    EXPECT_EQ (processor.getInputPeak(), 1.0f);
    EXPECT_EQ (processor.getOutputPeak(), 1.0f);
}

TEST (ProcessorAudio, BypassIsBitExactAndLeavesTheEngineAlone)
{
    ProbedProcessor probed;
    auto& processor = probed.processor;
    processor.prepareToPlay (48000.0, 512);
    processor.bypassParam->setValueNotifyingHost (1.0f);

    // 512 samples would give the probe 32 frames, so a count of zero shows that bypass skips the
    // engine altogether instead of only discarding its output.
    const auto input = noise (512, 9);
    EXPECT_EQ (process (processor, input), input);
    EXPECT_EQ (processor.getOutputPeak(), processor.getInputPeak());
    EXPECT_EQ (probed.probe->framesAnalysed.load(), 0);

    // Engaged again, the engine starts from where it was: its first frame falls 16 samples in.
    processor.bypassParam->setValueNotifyingHost (0.0f);
    process (processor, noise (16, 2));
    EXPECT_EQ (probed.probe->framesAnalysed.load(), 1);
}

// A host that renders offline gets the renderer's timing from the program's own engine (worker
// and all): analysis on the audio thread, each result one hop late. The bounce is the same to the
// bit as an engine built for it, whatever the block sizes; back in real time the worker serves.
TEST (ProcessorAudio, OfflineRenderingAnalysesInlineOneHopLate)
{
    const auto inlineOneHopLate = [] (DereverbModel model) { return createReproducibleEngine (model); };

    const auto input = noise (48000, 31, 0.3f);
    for (auto model : kDereverbModels)
    {
        SNAudioProcessor reference (model, inlineOneHopLate);
        reference.prepareToPlay (48000.0, 512);
        // The reference gets one second in a single block, far beyond the 512 it was prepared for,
        // while the bounce below gets blocks of 500. Equal output therefore also shows that block
        // size has no effect.
        const auto expected = process (reference, input);

        // Built without a factory, so this processor has the program's default engine, and only
        // setNonRealtime brings it to the reference's timing.
        SNAudioProcessor bounced (model);
        bounced.setNonRealtime (true);
        bounced.prepareToPlay (48000.0, 512);
        std::vector<float> output;
        for (std::size_t start = 0; start < input.size(); start += 500)
        {
            const auto block = process (bounced, { input.begin() + (std::ptrdiff_t) start,
                                                   input.begin() + (std::ptrdiff_t) std::min (start + 500, input.size()) });
            output.insert (output.end(), block.begin(), block.end());
        }
        EXPECT_EQ (output, expected) << getDereverbModelName (model);
        // resultsPublished counts what the worker delivers. Zero rules out that the output matched
        // while the worker was also running.
        EXPECT_EQ (bounced.getEngine().resultsPublished.load(), 0u) << "the worker analysed a frame";

        // Real time again: the worker takes over.
        bounced.setNonRealtime (false);
        // The worker runs on its own thread, so its first result has no fixed time. The loop feeds
        // audio for up to 200 rounds of at least 5 ms, about a second, and stops at the first
        // result.
        for (int i = 0; i < 200 && bounced.getEngine().resultsPublished.load() == 0; ++i)
        {
            process (bounced, noise (512, (unsigned) i, 0.3f));
            juce::Thread::sleep (5);
        }
        EXPECT_GT (bounced.getEngine().resultsPublished.load(), 0u) << getDereverbModelName (model);
    }
}

TEST (ProcessorAudio, UnsupportedRateLeavesLatencyZeroAndTheSignalDry)
{
    ProbedProcessor probed;
    auto& processor = probed.processor;
    // The engine refuses this rate and stays unprepared; the processor must then carry on dry
    // instead of calling it.
    processor.prepareToPlay (22050.0, 128);
    EXPECT_FALSE (probed.probe->isPrepared());
    EXPECT_EQ (processor.getLatencySamples(), 0);

    const auto input = noise (128, 4);
    EXPECT_EQ (process (processor, input), input);
    EXPECT_EQ (processor.getOutputPeak(), processor.getInputPeak());
}

//==============================================================================================
TEST (ProcessorTaps, EmptyBlocksAndBuffersWithoutChannelsGiveZeroPeaks)
{
    SNAudioProcessor processor (DereverbModel::Full);
    const auto input = noise (100, 1);
    // Peaks and snapshot are taken even though prepareToPlay was never called. This block makes
    // both nonzero, so the checks below can tell cleared from untouched.
    process (processor, input);
    const auto before = snapshotOf (processor);
    ASSERT_GT (processor.getInputPeak(), 0.0f);

    juce::MidiBuffer midi;
    juce::AudioBuffer<float> empty (1, 0);
    processor.processBlock (empty, midi);
    EXPECT_EQ (processor.getInputPeak(), 0.0f);
    EXPECT_EQ (processor.getOutputPeak(), 0.0f);
    // An empty block clears the peaks but adds no samples, so the history must stay as it was.
    EXPECT_EQ (snapshotOf (processor), before);

    // Raises the peaks again; otherwise the zeros below could be left over from the empty block.
    process (processor, input);
    juce::AudioBuffer<float> noChannels (0, 64);
    processor.processBlock (noChannels, midi);
    EXPECT_EQ (processor.getInputPeak(), 0.0f);
    EXPECT_EQ (processor.getOutputPeak(), 0.0f);
}

TEST (ProcessorTaps, SnapshotHoldsTheLast2048InputSamplesOldestFirst)
{
    // The cases are one block longer than the snapshot, many small blocks that together exceed it,
    // blocks of exactly its length, and 35 samples in all, which leave 2013 zeros in front.
    const struct
    {
        int blockSize, numBlocks;
    } cases[] = { { 3000, 1 }, { 100, 30 }, { 2048, 2 }, { 7, 5 } };

    for (const auto& c : cases)
    {
        ProbedProcessor probed; // the engine changes the output, never the snapshot
        probed.processor.prepareToPlay (48000.0, c.blockSize);
        const auto input = noise (c.blockSize * c.numBlocks, 17);

        for (int b = 0; b < c.numBlocks; ++b)
            process (probed.processor, { input.begin() + b * c.blockSize, input.begin() + (b + 1) * c.blockSize });

        std::vector<float> expected (SNAudioProcessor::kAnalysisLength, 0.0f);
        const int total = (int) input.size();
        for (int i = 0; i < SNAudioProcessor::kAnalysisLength; ++i)
        {
            // Lines up the end of the input with the end of the snapshot. For 3000 samples, index
            // 0 takes input 952; for 35, source is negative up to index 2012, and those places
            // stay zero.
            const int source = total - SNAudioProcessor::kAnalysisLength + i;
            if (source >= 0)
                expected[(size_t) i] = input[(size_t) source];
        }
        EXPECT_EQ (snapshotOf (probed.processor), expected) << c.blockSize << " x " << c.numBlocks;
    }
}

TEST (ProcessorTaps, ReadersSeeWholeSnapshotsWhileTheAudioThreadWrites)
{
    SNAudioProcessor processor (DereverbModel::Lite);
    processor.prepareToPlay (48000.0, 64);

    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 };
    std::thread reader ([&] {
        // Each block is constant and one larger than the last: a consistent snapshot is a
        // run of non-decreasing values.
        std::vector<float> snapshot (SNAudioProcessor::kAnalysisLength);
        while (! done.load())
        {
            processor.copyAnalysisSnapshot (snapshot.data());
            // A read that mixed old and new samples would place a larger value before a smaller
            // one. The zeros of the empty history come first and are in order too.
            if (! std::is_sorted (snapshot.begin(), snapshot.end()))
                torn.fetch_add (1);
        }
    });

    // Writes without pausing, to make reads and writes overlap often. The values up to 20000 are
    // whole numbers that floats hold exactly.
    for (int block = 1; block <= 20000; ++block)
        process (processor, std::vector<float> (64, (float) block));

    // Must come before join, as the reader loops until it sees the flag. The count is checked once
    // the thread has ended.
    done = true;
    reader.join();
    EXPECT_EQ (torn.load(), 0);
}
