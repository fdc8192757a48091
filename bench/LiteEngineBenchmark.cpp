// Cost of the Lite engine with the shipped model at 48 kHz: one frame's analysis (worker thread)
// and one 64-sample block of the output bank (audio thread, analysis on the worker). A frame
// comes every 8 ms, a block every 1.33 ms: divide to get the share of one core per instance.

#include "SNLiteDereverbEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
std::vector<std::uint8_t> shippedLiteModel()
{
    std::ifstream in (SONOLVE_MODEL_DIR "/lite.newdrv8", std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

struct BenchLiteEngine : pse::SNLiteDereverbEngine
{
    using SNLiteDereverbEngine::analyseFrame;
};

void liteAnalyseFrame (benchmark::State& state)
{
    BenchLiteEngine engine;
    const auto model = shippedLiteModel();
    if (! engine.loadModel (model.data(), model.size()) || ! engine.prepare (48000.0, 64))
    {
        state.SkipWithError ("model did not load");
        return;
    }

    std::vector<float> frame (1536);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = 0.1f * std::sin (0.05f * (float) i);
    float record[25];

    for (auto _ : state)
    {
        engine.analyseFrame (frame.data(), record);
        benchmark::DoNotOptimize (record);
    }
}

void liteProcessBlock (benchmark::State& state)
{
    pse::SNLiteDereverbEngine engine;
    engine.useWorkerThread = true;
    const auto model = shippedLiteModel();
    if (! engine.loadModel (model.data(), model.size()) || ! engine.prepare (48000.0, 64))
    {
        state.SkipWithError ("model did not load");
        return;
    }

    std::vector<float> block (64);
    int n = 0;
    for (auto _ : state)
    {
        for (auto& s : block)
            s = 0.1f * std::sin (0.01f * (float) n++);
        engine.process (block.data(), 64);
        benchmark::DoNotOptimize (block.data());
    }
}
} // namespace

BENCHMARK (liteAnalyseFrame)->Unit (benchmark::kMicrosecond);
BENCHMARK (liteProcessBlock);
