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

    auto target = DereverbModel::Lite;
    for (auto _ : state)
    {
        if (! processor.setModel (target, false))
            state.SkipWithError ("switch failed");
        target = target == DereverbModel::Lite ? DereverbModel::Full : DereverbModel::Lite;
    }
}

void openEmbeddedModel (benchmark::State& state)
{
    const auto model = state.range (0) == 0 ? DereverbModel::Full : DereverbModel::Lite;
    auto engine = createEngine (model);
    for (auto _ : state)
        if (! loadEmbeddedModel (*engine, model))
            state.SkipWithError ("load failed");
    state.SetLabel (getDereverbModelName (model));
}
} // namespace

BENCHMARK (modelSwitch)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (openEmbeddedModel)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
