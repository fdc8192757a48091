// Cost of each engine with the model the program carries, at 48 kHz: one frame's analysis
// (worker thread) and one 64-sample block of the output filter bank (audio thread, analysis on
// the worker). A frame comes every 8 ms, a block every 1.33 ms: divide to get the share of one
// core per instance. oneInstance does both together and reports that share, the instances one
// core carries and the engine's arithmetic rate. SONOLVE_BENCH_MODEL_DIR names another folder
// holding full.simplv7 and lite.newdrv8 (candidate framings, say) to measure instead.

#include "SNFullDereverbEngine.h"
#include "SNLiteDereverbEngine.h"
#include "VectorKernels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
template <class Engine>
struct Shipped;

template <>
struct Shipped<pse::SNFullDereverbEngine>
{
    static constexpr const char* file = "full.simplv7";
};

template <>
struct Shipped<pse::SNLiteDereverbEngine>
{
    static constexpr const char* file = "lite.newdrv8";
};

/** The engine with its analysis callable from here. */
template <class Engine>
struct Analysable : Engine
{
    using Engine::analyseFrame;
    using Engine::getGeometry;
};

std::uint64_t networkMultiplyAdds (const pse::SNFullDereverbEngine& engine) { return engine.networkMultiplyAddsPerFrame(); }
std::uint64_t networkMultiplyAdds (const pse::SNLiteDereverbEngine&) { return pse::SNLiteDereverbEngine::kNetworkMultiplyAddsPerFrame; }

template <class Engine>
std::string modelPath()
{
    const char* folder = std::getenv ("SONOLVE_BENCH_MODEL_DIR");
    return std::string (folder != nullptr && *folder != 0 ? folder : SONOLVE_MODEL_DIR) + "/" + Shipped<Engine>::file;
}

template <class Engine>
bool loadShipped (Engine& engine, benchmark::State& state)
{
    std::ifstream in (modelPath<Engine>(), std::ios::binary);
    const std::vector<char> model { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    if (engine.loadModel (model.data(), model.size()) && engine.prepare (48000.0, 64))
        return true;
    state.SkipWithError ("model did not load");
    return false;
}

/** The frame every analysis benchmark feeds: a steady sine. */
std::vector<float> analysisFrame()
{
    std::vector<float> frame (1536);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = 0.1f * std::sin (0.05f * (float) i);
    return frame;
}

template <class Engine>
void analyseFrame (benchmark::State& state)
{
    Analysable<Engine> engine;
    if (! loadShipped<Engine> (static_cast<Engine&> (engine), state))
        return;

    const auto frame = analysisFrame();
    float record[pse::SNDereverbEngine::kMaxRecordSize];

    for (auto _ : state)
    {
        engine.analyseFrame (frame.data(), record);
        benchmark::DoNotOptimize (record);
    }
}

/** One frame's analysis after the thread slept for the rest of a hop, as a worker's frames
    come: whatever ran on the core meanwhile (on a virtual machine, other guests as well) has
    taken the caches, so this is what a frame costs in the program. Only the analysis is timed. */
template <class Engine>
void analyseFrameAfterSleep (benchmark::State& state)
{
    Analysable<Engine> engine;
    if (! loadShipped<Engine> (static_cast<Engine&> (engine), state))
        return;

    const auto frame = analysisFrame();
    float record[pse::SNDereverbEngine::kMaxRecordSize];
    const auto hop = std::chrono::microseconds (1'000'000 * engine.getGeometry().hop / 48000);

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        engine.analyseFrame (frame.data(), record);
        benchmark::DoNotOptimize (record);
        const auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime (std::chrono::duration<double> (took).count());
        std::this_thread::sleep_for (hop - std::chrono::duration_cast<std::chrono::microseconds> (took));
    }
}

/** One frame's analysis when many instances take turns, as the workers of a full machine do:
    each frame finds the weights of the instances before it in the caches, not its own. The
    argument is the number of instances. */
template <class Engine>
void analyseFrameAmongMany (benchmark::State& state)
{
    std::vector<std::unique_ptr<Analysable<Engine>>> engines;
    for (int i = 0; i < state.range (0); ++i)
    {
        engines.push_back (std::make_unique<Analysable<Engine>>());
        if (! loadShipped<Engine> (static_cast<Engine&> (*engines.back()), state))
            return;
    }

    const auto frame = analysisFrame();
    float record[pse::SNDereverbEngine::kMaxRecordSize];

    std::size_t next = 0;
    for (auto _ : state)
    {
        engines[next]->analyseFrame (frame.data(), record);
        benchmark::DoNotOptimize (record);
        next = (next + 1) % engines.size();
    }
}

template <class Engine>
void processBlock (benchmark::State& state)
{
    Engine engine;
    engine.useWorkerThread = true;
    if (! loadShipped<Engine> (engine, state))
        return;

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

/** One instance's whole work for one hop at 48 kHz: the hop's samples in 64-sample blocks with
    the frame analysed inline, which is the audio thread's and the worker's work together. From
    it: the share of one core an instance takes, the instances one core carries, the engine's
    arithmetic per second of audio (multiply-adds of the network and the filter bank counted as
    two operations each; transforms and elementwise steps not counted) and the rate at which it
    is done, to set beside the core's peak (AVX2 with two FMA units: 32 operations a cycle). */
template <class Engine>
void oneInstance (benchmark::State& state)
{
    Analysable<Engine> engine;
    if (! loadShipped<Engine> (static_cast<Engine&> (engine), state))
        return;

    const int hop = engine.getGeometry().hop;
    const double hopSeconds = hop / 48000.0;
    const double operationsPerHop = 2.0 * (double) (networkMultiplyAdds (engine) + Engine::kFilterMultiplyAddsPerSample * (std::uint64_t) hop);

    std::vector<float> samples ((std::size_t) hop);
    int n = 0;
    for (auto _ : state)
    {
        for (auto& s : samples)
            s = 0.1f * std::sin (0.01f * (float) n++);
        for (int start = 0; start < hop; start += 64)
            engine.process (samples.data() + start, std::min (64, hop - start));
        benchmark::DoNotOptimize (samples.data());
    }

    using benchmark::Counter;
    state.counters["core_share_pct"] = Counter (hopSeconds / 100.0, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["instances_per_core"] = Counter (hopSeconds, Counter::kIsIterationInvariantRate);
    state.counters["ops_per_s_of_audio"] = Counter (operationsPerHop / hopSeconds);
    state.counters["ops_per_s_done"] = Counter (operationsPerHop, Counter::kIsIterationInvariantRate);
}

/** The same on the portable kernels, as a CPU without AVX2 and FMA runs them. */
template <void (*Case) (benchmark::State&)>
void onPortableKernels (benchmark::State& state)
{
    pse::kernels::forcePortablePath (true);
    Case (state);
    pse::kernels::forcePortablePath (false);
}

/** The same with the matrices kept in floats, as a model whose weights are not all halves is:
    what the half-precision copies save. */
template <void (*Case) (benchmark::State&)>
void onFloatWeights (benchmark::State& state)
{
    pse::kernels::forceFloatWeights (true);
    Case (state);
    pse::kernels::forceFloatWeights (false);
}
} // namespace

BENCHMARK (analyseFrame<pse::SNFullDereverbEngine>)->Unit (benchmark::kMicrosecond);
BENCHMARK (processBlock<pse::SNFullDereverbEngine>)->Unit (benchmark::kMicrosecond);
BENCHMARK (analyseFrame<pse::SNLiteDereverbEngine>)->Unit (benchmark::kMicrosecond);
BENCHMARK (processBlock<pse::SNLiteDereverbEngine>)->Unit (benchmark::kMicrosecond);
BENCHMARK (analyseFrameAfterSleep<pse::SNFullDereverbEngine>)->UseManualTime()->Iterations (500)->Unit (benchmark::kMicrosecond);
BENCHMARK (analyseFrameAfterSleep<pse::SNLiteDereverbEngine>)->UseManualTime()->Iterations (500)->Unit (benchmark::kMicrosecond);
BENCHMARK (analyseFrameAmongMany<pse::SNFullDereverbEngine>)->Arg (1)->Arg (16)->Unit (benchmark::kMicrosecond);
BENCHMARK (analyseFrameAmongMany<pse::SNLiteDereverbEngine>)->Arg (1)->Arg (16)->Unit (benchmark::kMicrosecond);
BENCHMARK (oneInstance<pse::SNFullDereverbEngine>)->Unit (benchmark::kMicrosecond);
BENCHMARK (oneInstance<pse::SNLiteDereverbEngine>)->Unit (benchmark::kMicrosecond);
BENCHMARK (onPortableKernels<analyseFrame<pse::SNFullDereverbEngine>>)->Name ("portable/analyseFrame<pse::SNFullDereverbEngine>")->Unit (benchmark::kMicrosecond);
BENCHMARK (onPortableKernels<processBlock<pse::SNFullDereverbEngine>>)->Name ("portable/processBlock<pse::SNFullDereverbEngine>")->Unit (benchmark::kMicrosecond);
BENCHMARK (onPortableKernels<analyseFrame<pse::SNLiteDereverbEngine>>)->Name ("portable/analyseFrame<pse::SNLiteDereverbEngine>")->Unit (benchmark::kMicrosecond);
BENCHMARK (onPortableKernels<processBlock<pse::SNLiteDereverbEngine>>)->Name ("portable/processBlock<pse::SNLiteDereverbEngine>")->Unit (benchmark::kMicrosecond);
BENCHMARK (onFloatWeights<analyseFrame<pse::SNFullDereverbEngine>>)->Name ("float-weights/analyseFrame<pse::SNFullDereverbEngine>")->Unit (benchmark::kMicrosecond);
BENCHMARK (onFloatWeights<analyseFrame<pse::SNLiteDereverbEngine>>)->Name ("float-weights/analyseFrame<pse::SNLiteDereverbEngine>")->Unit (benchmark::kMicrosecond);
BENCHMARK (onFloatWeights<analyseFrameAmongMany<pse::SNFullDereverbEngine>>)->Name ("float-weights/analyseFrameAmongMany<pse::SNFullDereverbEngine>")->Arg (16)->Unit (benchmark::kMicrosecond);
BENCHMARK (onFloatWeights<analyseFrameAmongMany<pse::SNLiteDereverbEngine>>)->Name ("float-weights/analyseFrameAmongMany<pse::SNLiteDereverbEngine>")->Arg (16)->Unit (benchmark::kMicrosecond);
