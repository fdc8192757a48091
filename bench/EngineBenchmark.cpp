// Cost of the shared engine framework on the audio thread, per 64-sample block at 48 kHz with a
// 1536-sample frame and a 384-sample hop: framing, hand-over and the (empty) filter bank.
// Real-time factor = block duration (1333 us) / time per block.

#include "PassThroughEngine.h"
#include "SNAudioProcessor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
constexpr int kBlockSize = 64;
constexpr double kSampleRate = 48000.0;

// The model's rate must stay in step with kSampleRate, and its frame and hop with the figures at
// the top.
std::vector<std::uint8_t> placeholderModel()
{
    return PassThroughEngine::writeModel ({ { 48000, 1536, 384 } });
}

// Call it after the timing loop, when the iteration count is final. The counter holds the seconds
// of audio in one block, and the library multiplies it by the iterations and divides by the time
// taken: 64 / 48000 is 1333 us, so a block that takes 10 us shows about 133.
void reportRealTime (benchmark::State& state)
{
    state.SetItemsProcessed (state.iterations() * kBlockSize);
    state.counters["x_realtime"] = benchmark::Counter ((double) kBlockSize / kSampleRate,
                                                       benchmark::Counter::kIsIterationInvariantRate);
}

void engineProcess (benchmark::State& state)
{
    PassThroughEngine engine (128);
    engine.useWorkerThread = state.range (0) != 0;
    const auto model = placeholderModel();
    engine.loadModel (model.data(), model.size());
    engine.prepare (kSampleRate, kBlockSize);

    std::vector<float> block (kBlockSize);
    int n = 0;
    for (auto _ : state)
    {
        // n runs on from block to block, so the sine has no jump at the edges. The refill is
        // inside the timed loop and counts in the figure.
        for (auto& s : block)
            s = std::sin (0.01f * (float) n++);
        engine.process (block.data(), kBlockSize);
        benchmark::DoNotOptimize (block.data());
    }
    reportRealTime (state);
}

void processorProcessBlock (benchmark::State& state)
{
    // Declared before the processor so that JUCE is still up when the processor is destroyed.
    const juce::ScopedJuceInitialiser_GUI juce;
    // The factory ignores which model is asked for and hands out the pass-through engine, so what
    // is timed is the processor around it.
    SNAudioProcessor processor (DereverbModel::Full,
                                [] (DereverbModel) {
                                    auto engine = std::make_unique<PassThroughEngine> (128);
                                    engine->useWorkerThread = true;
                                    const auto model = placeholderModel();
                                    engine->loadModel (model.data(), model.size());
                                    return std::unique_ptr<pse::SNDereverbEngine> (std::move (engine));
                                });
    processor.prepareToPlay (kSampleRate, kBlockSize);

    juce::AudioBuffer<float> buffer (1, kBlockSize);
    juce::MidiBuffer midi;
    int n = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBlockSize; ++i)
            buffer.setSample (0, i, std::sin (0.01f * (float) n++));
        processor.processBlock (buffer, midi);
    }
    reportRealTime (state);
}
} // namespace

// Runs twice, with the analysis on the calling thread (0) and on the worker (1).
BENCHMARK (engineProcess)->ArgName ("worker")->Arg (0)->Arg (1);
BENCHMARK (processorProcessBlock);
