// How long one model switch keeps an instance dry: building the new engine, opening its
// container (hash, authenticate, decrypt), parsing the model, preparing it at 48 kHz and
// swapping it in, with the old engine's worker joined. Also the container opening alone.

#include "SNAudioProcessor.h"
#include "SNEngineFactory.h"
#include "SNModelContainer.h"

#include <benchmark/benchmark.h>

namespace
{
void modelSwitch (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    SNAudioProcessor processor (DereverbModel::Full);
    processor.prepareToPlay (48000.0, 64);

    std::size_t next = 1;
    for (auto _ : state)
    {
        if (! processor.setModel (kDereverbModels[next], false))
            state.SkipWithError ("switch failed");
        next = (next + 1) % kDereverbModels.size();
    }
}

void openEmbeddedModel (benchmark::State& state)
{
    const auto model = kDereverbModels[(std::size_t) state.range (0)];
    auto engine = createEngine (model);
    for (auto _ : state)
        if (! loadEmbeddedModel (*engine, model))
            state.SkipWithError ("load failed");
    state.SetLabel (getDereverbModelName (model));
}
} // namespace

BENCHMARK (modelSwitch)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (openEmbeddedModel)->DenseRange (0, (int) kDereverbModels.size() - 1)->Unit (benchmark::kMillisecond);
