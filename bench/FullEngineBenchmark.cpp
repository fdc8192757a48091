// Cost of the Full engine with the shipped model at 48 kHz: one frame's analysis (worker thread)
// and one 64-sample block of the bell cascade (audio thread, analysis on the worker). A frame
// comes every 8 ms, a block every 1.33 ms: divide to get the share of one core per instance.

#include "SNFullDereverbEngine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
std::vector<std::uint8_t> shippedFullModel()
{
    std::ifstream in (SONOLVE_MODEL_DIR "/full.simplv7", std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

struct BenchFullEngine : pse::SNFullDereverbEngine
{
    using SNFullDereverbEngine::analyseFrame;
};

void fullAnalyseFrame (benchmark::State& state)
{
    BenchFullEngine engine;
    const auto model = shippedFullModel();
    if (! engine.loadModel (model.data(), model.size()) || ! engine.prepare (48000.0, 64))
    {
        state.SkipWithError ("model did not load");
        return;
    }

    std::vector<float> frame (1536);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = 0.1f * std::sin (0.05f * (float) i);
    float record[128];

    for (auto _ : state)
    {
        engine.analyseFrame (frame.data(), record);
        benchmark::DoNotOptimize (record);
    }
}

void fullProcessBlock (benchmark::State& state)
{
    pse::SNFullDereverbEngine engine;
    engine.useWorkerThread = true;
    const auto model = shippedFullModel();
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

BENCHMARK (fullAnalyseFrame)->Unit (benchmark::kMicrosecond);
BENCHMARK (fullProcessBlock)->Unit (benchmark::kMicrosecond);
