#include "LittleEndian.h"
#include "ModelReader.h"
#include "ProbeEngine.h"
#include "SharedWeights.h"
#include "WorkerPacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace
{
constexpr int kFrameLength = 64;
constexpr int kHop = 16;

std::vector<float> ramp (int length)
{
    std::vector<float> samples ((size_t) length);
    for (int k = 0; k < length; ++k)
        samples[(size_t) k] = (float) (k + 1);
    return samples;
}

std::vector<float> noise (int length, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    std::vector<float> samples ((size_t) length);
    for (auto& s : samples)
        s = uniform (random);
    return samples;
}

/** Inline timing on a ramp: the result of the frame that ends at sample b (value b + 1)
    takes effect at sample b itself, so sample k shows H * floor((k + 1) / H). */
float expectedInlineOutput (int k)
{
    return (float) (kHop * ((k + 1) / kHop));
}

void processInBlocks (pse::SNDereverbEngine& engine, std::vector<float>& samples, const std::vector<int>& blockSizes)
{
    size_t position = 0;
    for (size_t b = 0; position < samples.size(); ++b)
    {
        const int size = std::min (blockSizes[b % blockSizes.size()], (int) (samples.size() - position));
        engine.process (samples.data() + position, size);
        position += (size_t) size;
    }
}

struct LoadedProbe : ::testing::Test
{
    void SetUp() override
    {
        const auto model = ProbeEngine::model (kFrameLength, kHop);
        ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
    }

    ProbeEngine engine;
};
} // namespace

//==============================================================================================
TEST (EngineLifecycle, ConstructedEngineIsEmptyAndShowsAFlatMask)
{
    ProbeEngine engine;
    EXPECT_FALSE (engine.isModelLoaded());
    EXPECT_FALSE (engine.isPrepared());
    EXPECT_FALSE (engine.supportsSampleRate (48000.0));
    EXPECT_FALSE (engine.prepare (48000.0, 64));
    EXPECT_EQ (engine.getLatencySamples(), 0);
    EXPECT_FLOAT_EQ (engine.amount, 1.0f);
    EXPECT_FALSE (engine.useWorkerThread);

    std::vector<float> mask ((size_t) engine.getNumMaskBands(), 0.0f);
    engine.copyGainMask (mask.data());
    for (float gain : mask)
        EXPECT_EQ (gain, 1.0f);
}

TEST (EngineLifecycle, UnpreparedEngineLeavesAudioBitExact)
{
    enum class State
    {
        noModel,
        refusedModel,
        loadedOnly,
        failedPrepare,
        reloadedAfterPrepare
    };

    for (auto state : { State::noModel, State::refusedModel, State::loadedOnly, State::failedPrepare,
                        State::reloadedAfterPrepare })
    {
        ProbeEngine engine;
        engine.useWorkerThread = true;
        const auto model = ProbeEngine::model();
        const std::vector<std::uint8_t> garbage { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };

        switch (state)
        {
            case State::noModel: break;
            case State::refusedModel: EXPECT_FALSE (engine.loadModel (garbage.data(), garbage.size())); break;
            case State::loadedOnly: ASSERT_TRUE (engine.loadModel (model.data(), model.size())); break;
            case State::failedPrepare:
                ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
                ASSERT_TRUE (engine.prepare (48000.0, 64));
                EXPECT_FALSE (engine.prepare (22050.0, 64));
                EXPECT_TRUE (engine.isModelLoaded());
                break;
            case State::reloadedAfterPrepare:
                ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
                ASSERT_TRUE (engine.prepare (48000.0, 64));
                ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
                break;
        }

        EXPECT_FALSE (engine.isPrepared()) << (int) state;
        const auto input = noise (1000, 7);
        auto samples = input;
        engine.process (samples.data(), (int) samples.size());
        EXPECT_EQ (samples, input) << "state " << (int) state;
    }
}

TEST (EngineLifecycle, ModelsWithoutA48kHzConfigurationOrMalformedAreRefused)
{
    using Config = PassThroughEngine::RateConfig;
    const std::vector<std::vector<std::uint8_t>> refused {
        PassThroughEngine::writeModel ({ { 44100, 64, 16 } }),
        PassThroughEngine::writeModel ({}),
        PassThroughEngine::writeModel ({ Config { 48000, 3073, 16 } }),
        PassThroughEngine::writeModel ({ Config { 48000, 64, 64 } }),
        { 'P', 'L', 'A', 'C', 'E', 'H', 'L', 'D' },
    };

    for (const auto& model : refused)
    {
        ProbeEngine engine;
        EXPECT_FALSE (engine.loadModel (model.data(), model.size()));
        EXPECT_FALSE (engine.isModelLoaded());
        EXPECT_FALSE (engine.supportsSampleRate (48000.0));
    }

    // A refused model leaves nothing of the previous one either.
    ProbeEngine engine;
    const auto good = ProbeEngine::model();
    ASSERT_TRUE (engine.loadModel (good.data(), good.size()));
    EXPECT_FALSE (engine.loadModel (refused[0].data(), refused[0].size()));
    EXPECT_FALSE (engine.isModelLoaded());
    EXPECT_FALSE (engine.prepare (44100.0, 64));
    EXPECT_FALSE (engine.loadModel (nullptr, 0));
}

TEST_F (LoadedProbe, SampleRateMatchesWithinOneHundredthOfAHertz)
{
    const struct
    {
        double rate;
        bool accepted;
    } cases[] = {
        { 48000.0, true },
        { 48000.004, true },
        { 47999.996, true },
        { 48000.02, false },
        { 47999.98, false },
        { 44100.0, true },
        { 96000.0, false },
        { 0.0, false },
        { -48000.0, false },
        { std::numeric_limits<double>::quiet_NaN(), false },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (engine.supportsSampleRate (c.rate), c.accepted) << c.rate;
        EXPECT_EQ (engine.prepare (c.rate, 512), c.accepted) << c.rate;
        EXPECT_EQ (engine.isPrepared(), c.accepted) << c.rate;
    }
}

//==============================================================================================
TEST_F (LoadedProbe, InlineHopsFallEveryHopSamplesWhateverTheBlockSize)
{
    const std::vector<std::vector<int>> blockPatterns { { 4096 }, { 1 }, { 7 }, { kHop }, { 15, 17 }, { 100, 3, 0, 64 } };

    for (const auto& pattern : blockPatterns)
    {
        ASSERT_TRUE (engine.prepare (48000.0, 4096));
        auto samples = ramp (4096);
        processInBlocks (engine, samples, pattern);

        for (int k = 0; k < (int) samples.size(); ++k)
            ASSERT_EQ (samples[(size_t) k], expectedInlineOutput (k)) << "sample " << k << ", first block " << pattern[0];
    }
}

TEST_F (LoadedProbe, FramesHoldTheLastNSamplesOldestFirst)
{
    ASSERT_TRUE (engine.prepare (48000.0, 64));

    // The first frame, taken at sample H - 1, starts with the silence left by reset.
    auto samples = ramp (kFrameLength * 3);
    engine.process (samples.data(), kHop);
    EXPECT_EQ (engine.lastOldestSample.load(), 0.0f);

    // Later frames span b - N + 1 .. b: values b - N + 2 .. b + 1 of the ramp.
    engine.process (samples.data() + kHop, (int) samples.size() - kHop);
    EXPECT_EQ (engine.framesAnalysed.load(), kFrameLength * 3 / kHop);
    EXPECT_EQ (engine.lastOldestSample.load(), (float) (kFrameLength * 2 + 1));

    std::vector<float> mask ((size_t) engine.getNumMaskBands());
    engine.copyGainMask (mask.data());
    EXPECT_EQ (mask[0], (float) (kFrameLength * 3));
}

TEST_F (LoadedProbe, WorkerResultsTakeEffectOneHopAfterTheirFrame)
{
    engine.useWorkerThread = true;
    ASSERT_TRUE (engine.prepare (48000.0, kHop));

    auto samples = ramp (kHop * 40);
    for (int hop = 0; hop < 40; ++hop)
    {
        engine.process (samples.data() + hop * kHop, kHop);
        ASSERT_TRUE (engine.waitForFramesAnalysed (hop + 1));
        EXPECT_FALSE (engine.resultBehind.load()) << hop;
    }

    // The result of the frame taken at hop j (newest value (j + 1) H) is applied at hop j + 1.
    for (int k = 0; k < (int) samples.size(); ++k)
    {
        const int hopIndex = (k + 1) / kHop; // hops completed up to and including sample k
        const float expected = hopIndex >= 2 ? (float) ((hopIndex - 1) * kHop) : 0.0f;
        ASSERT_EQ (samples[(size_t) k], expected) << "sample " << k;
    }
    EXPECT_EQ (engine.droppedFrames.load(), 0u);
}

TEST_F (LoadedProbe, LateInlineResultsTimeLikeAWorkerThatKeepsUp)
{
    engine.applyResultsOneHopLate = true;
    for (const std::vector<int>& pattern : { std::vector<int> { 4096 }, std::vector<int> { 5, 123, 16 } })
    {
        ASSERT_TRUE (engine.prepare (48000.0, 4096));
        auto samples = ramp (4096);
        processInBlocks (engine, samples, pattern);

        for (int k = 0; k < (int) samples.size(); ++k)
        {
            const int hopIndex = (k + 1) / kHop;
            const float expected = hopIndex >= 2 ? (float) ((hopIndex - 1) * kHop) : 0.0f;
            ASSERT_EQ (samples[(size_t) k], expected) << "sample " << k << ", first block " << pattern[0];
        }
    }
}

TEST_F (LoadedProbe, LateInlineResultsWaitForALaterDeviceBlock)
{
    // Blocks of 40 samples, hops of 16: boundaries at samples 15, 31 (block 0), 47, 63, 79
    // (block 1), 95, 111 (block 2), 127, 143, 159 (block 3), 175, 191 (block 4). Of a block's
    // results only the newest takes effect: at the first hop boundary of a later block, or,
    // applied promptly, at that later block's first sample.
    struct Step
    {
        int sample;
        float shows; // the newest value of the frame whose result is in force
    };
    struct Case
    {
        bool prompt;
        std::vector<Step> steps;
    };
    // clang-format off
    const Case cases[] {
        { false, { { 46, 0.0f }, { 47, 32.0f }, { 94, 32.0f }, { 95, 80.0f }, { 126, 80.0f }, { 127, 112.0f },
                   { 174, 112.0f }, { 175, 160.0f } } },
        { true, { { 39, 0.0f }, { 40, 32.0f }, { 79, 32.0f }, { 80, 80.0f }, { 119, 80.0f }, { 120, 112.0f },
                  { 159, 112.0f }, { 160, 160.0f }, { 199, 160.0f }, { 200, 192.0f } } },
    };
    // clang-format on

    engine.applyResultsOneHopLate = true;
    engine.lateResultsBlockSize = 40;
    for (const auto& c : cases)
    {
        engine.applyResultsPromptly = c.prompt;
        for (const std::vector<int>& pattern : { std::vector<int> { 4096 }, std::vector<int> { 5, 123, 16 } })
        {
            ASSERT_TRUE (engine.prepare (48000.0, 4096));
            auto samples = ramp (256);
            processInBlocks (engine, samples, pattern);

            for (const auto& step : c.steps)
                EXPECT_EQ (samples[(size_t) step.sample], step.shows)
                    << "sample " << step.sample << ", first call " << pattern[0] << ", prompt " << c.prompt;
        }
    }
}

TEST_F (LoadedProbe, PromptWorkerResultsTakeEffectAtTheNextBlock)
{
    // Blocks of 4 samples: the frame taken at the end of the first hop is published while no
    // block runs, so its result takes effect at the first sample of the next block, not at
    // the next hop boundary, and counts as on time.
    engine.useWorkerThread = true;
    engine.applyResultsPromptly = true;
    ASSERT_TRUE (engine.prepare (48000.0, 4));

    auto samples = ramp (kHop * 2);
    for (int start = 0; start < kHop * 2; start += 4)
    {
        engine.stalled = start + 4 == kHop * 2; // the second frame waits, below
        engine.process (samples.data() + start, 4);
        if (start + 4 == kHop)
        {
            ASSERT_TRUE (engine.waitForFramesAnalysed (1));
        }
    }

    for (int k = 0; k < kHop; ++k)
        EXPECT_EQ (samples[(size_t) k], 0.0f) << "sample " << k;
    for (int k = kHop; k < kHop * 2; ++k)
        EXPECT_EQ (samples[(size_t) k], (float) kHop) << "sample " << k;
    EXPECT_EQ (engine.resultsApplied.load(), 1u);
    EXPECT_EQ (engine.resultsLate.load(), 0u);

    // A worker that answers the second frame only after two more blocks is counted late.
    auto more = ramp (kHop * 3);
    engine.process (more.data(), 4);
    engine.process (more.data() + 4, 4);
    engine.stalled = false;
    ASSERT_TRUE (engine.waitForFramesAnalysed (2));
    engine.process (more.data() + 8, 4);
    EXPECT_EQ (engine.resultsApplied.load(), 2u);
    EXPECT_EQ (engine.resultsLate.load(), 1u);
}

TEST_F (LoadedProbe, ARecordLeftWaitingByABounceIsNotAppliedOnceTheWorkerServes)
{
    engine.useWorkerThread = true;
    engine.applyResultsPromptly = true;
    engine.lateResultsBlockSize = 40;
    ASSERT_TRUE (engine.prepare (48000.0, 40));

    // Bounced: the frame ending at sample 31 waits for the next block...
    auto samples = ramp (80);
    engine.analyseInline = true;
    engine.process (samples.data(), 40);

    // ... which is real time again: before the worker's first result (at the boundary at
    // sample 63 at the earliest) nothing takes effect.
    engine.analyseInline = false;
    engine.process (samples.data() + 40, 40);
    for (int k = 40; k < 63; ++k)
        EXPECT_EQ (samples[(size_t) k], 0.0f) << "sample " << k;

    // Nor when the host bounces again: the block's own frame (ending at sample 95) is the first
    // to take effect, at the next block; the worker's results are not applied while bouncing.
    auto more = ramp (120);
    engine.analyseInline = true;
    engine.process (more.data() + 80, 40);
    for (int k = 80; k < 120; ++k)
        EXPECT_EQ (more[(size_t) k], 0.0f) << "sample " << k;
}

TEST_F (LoadedProbe, FullQueueDropsTheEighthFrameAndTellsTheWorker)
{
    std::atomic<int> calls { 0 };
    std::atomic<std::uint64_t> newly { 0 }, total { 0 };
    engine.onFramesDropped = [&] (std::uint64_t n, std::uint64_t t) {
        newly = n;
        total = t;
        calls.fetch_add (1);
    };
    engine.useWorkerThread = true;
    ASSERT_TRUE (engine.prepare (48000.0, kHop));
    engine.stalled = true;

    auto samples = ramp (kHop * 8);
    engine.process (samples.data(), kHop * 7);
    EXPECT_EQ (engine.droppedFrames.load(), 0u);
    EXPECT_TRUE (engine.resultBehind.load());

    engine.process (samples.data() + kHop * 7, kHop);
    EXPECT_EQ (engine.droppedFrames.load(), 1u);
    EXPECT_EQ (calls.load(), 0);

    engine.stalled = false;
    ASSERT_TRUE (engine.waitForFramesAnalysed (7));
    for (int i = 0; i < 2000 && calls.load() == 0; ++i)
        std::this_thread::sleep_for (std::chrono::microseconds (100));

    EXPECT_EQ (calls.load(), 1);
    EXPECT_EQ (newly.load(), 1u);
    EXPECT_EQ (total.load(), 1u);
}

TEST_F (LoadedProbe, ResetClearsCountersMaskAndHistory)
{
    engine.useWorkerThread = true;
    ASSERT_TRUE (engine.prepare (48000.0, kHop));
    engine.stalled = true;
    auto samples = ramp (kHop * 10);
    engine.process (samples.data(), (int) samples.size());
    ASSERT_GT (engine.droppedFrames.load(), 0u);
    engine.stalled = false;
    ASSERT_TRUE (engine.waitForFramesAnalysed (7));
    engine.process (samples.data(), kHop); // applies a result: the mask is no longer flat

    std::vector<float> mask ((size_t) engine.getNumMaskBands());
    engine.copyGainMask (mask.data());
    ASSERT_NE (mask[0], 1.0f);

    engine.reset();
    EXPECT_TRUE (engine.isPrepared());
    EXPECT_EQ (engine.droppedFrames.load(), 0u);
    EXPECT_FALSE (engine.resultBehind.load());
    engine.copyGainMask (mask.data());
    for (float gain : mask)
        EXPECT_EQ (gain, 1.0f);

    // The worker still runs after a reset, and framing starts again from sample 0.
    const int analysedBefore = engine.framesAnalysed.load();
    auto fresh = ramp (kHop * 2);
    engine.process (fresh.data(), kHop);
    ASSERT_TRUE (engine.waitForFramesAnalysed (analysedBefore + 1));
    engine.process (fresh.data() + kHop, kHop);
    EXPECT_EQ (fresh[(size_t) (2 * kHop - 1)], (float) kHop);
    EXPECT_EQ (fresh[0], 0.0f);
}

TEST_F (LoadedProbe, WorkerThatCannotStartLeavesTheEngineRunningInline)
{
    engine.useWorkerThread = true;
    engine.failWorkerLaunch = true;
    ASSERT_TRUE (engine.prepare (48000.0, 64));
    EXPECT_TRUE (engine.isPrepared());

    auto samples = ramp (1024);
    engine.process (samples.data(), (int) samples.size());
    for (int k = 0; k < 1024; ++k)
        ASSERT_EQ (samples[(size_t) k], expectedInlineOutput (k));
}

TEST_F (LoadedProbe, LoadingAModelDuringOperationStopsTheWorkerAndPassesThrough)
{
    engine.useWorkerThread = true;
    ASSERT_TRUE (engine.prepare (48000.0, 64));
    auto samples = ramp (256);
    engine.process (samples.data(), 256);

    const auto model = ProbeEngine::model (128, 32);
    ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
    EXPECT_FALSE (engine.isPrepared());

    const int analysed = engine.framesAnalysed.load();
    const auto input = noise (512, 3);
    auto out = input;
    engine.process (out.data(), (int) out.size());
    EXPECT_EQ (out, input);
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
    EXPECT_EQ (engine.framesAnalysed.load(), analysed);

    ASSERT_TRUE (engine.prepare (48000.0, 64));
    auto again = ramp (32 * 4);
    engine.process (again.data(), (int) again.size());
    EXPECT_TRUE (engine.waitForFramesAnalysed (analysed + 4));
}

//==============================================================================================
TEST_F (LoadedProbe, ConcurrentReadersSeeWholeMasksWhileTheAudioThreadRuns)
{
    engine.useWorkerThread = true;
    ASSERT_TRUE (engine.prepare (48000.0, 64));

    std::atomic<bool> done { false };
    std::atomic<int> tornSnapshots { 0 };
    std::thread reader ([&] {
        std::vector<float> mask ((size_t) engine.getNumMaskBands());
        while (! done.load())
        {
            engine.copyGainMask (mask.data());
            if (std::any_of (mask.begin(), mask.end(), [&] (float g) { return g != mask[0]; }))
                tornSnapshots.fetch_add (1);
            (void) engine.droppedFrames.load();
            (void) engine.resultBehind.load();
        }
    });

    std::mt19937 random (11);
    std::uniform_int_distribution<int> blockSize (0, 300);
    auto samples = ramp (1 << 20);
    size_t position = 0;
    while (position < samples.size())
    {
        const int size = std::min (blockSize (random), (int) (samples.size() - position));
        engine.process (samples.data() + position, size);
        position += (size_t) size;
    }

    done = true;
    reader.join();
    EXPECT_EQ (tornSnapshots.load(), 0);

    // Every frame was either analysed or counted as dropped.
    const int hops = (int) (samples.size() / kHop);
    ASSERT_TRUE (engine.waitForFramesAnalysed (hops - (int) engine.droppedFrames.load()));
}

//==============================================================================================
namespace
{
struct PacedRun
{
    double wakesPerFrame = 0.0, meanLagUs = 0.0;
    int framesTaken = 0, lateResults = 0, wakesAfterTheLastFrame = 0;
};

/** A worker paced by WorkerPacing against frames queued at the given times (microseconds):
    each sleep ends wakeLatencyUs late, and every waiting frame is taken and analysed in turn,
    as the worker's loop does. Lag: how long a frame waited before the worker took it. A result
    is late when it is not ready by the next callback that reaches a hop boundary (the next
    frame queued 1 ms or more after this one), where the audio thread looks for it. */
PacedRun simulatePacing (const std::vector<double>& arrivalsUs, double wakeLatencyUs, double runForUs)
{
    using namespace std::chrono;
    using Pacing = pse::WorkerPacing;
    const auto at = [] (double us) { return Pacing::Clock::time_point {} + duration_cast<Pacing::Duration> (duration<double, std::micro> (us)); };
    constexpr double analysisUs = 60.0;

    Pacing pacing;
    PacedRun run;
    std::vector<double> taken;
    double now = 1.0;
    int wakes = 0;
    while (now < runForUs)
    {
        ++wakes;
        if (taken.size() == arrivalsUs.size())
            ++run.wakesAfterTheLastFrame;
        while (taken.size() < arrivalsUs.size() && arrivalsUs[taken.size()] <= now)
        {
            pacing.frameQueued (at (arrivalsUs[taken.size()]));
            taken.push_back (now);
            now += analysisUs;
        }
        now += duration<double, std::micro> (pacing.sleepFor (at (now))).count() + wakeLatencyUs;
    }

    double lagSum = 0.0;
    for (std::size_t k = 0; k < taken.size(); ++k)
    {
        lagSum += taken[k] - arrivalsUs[k];
        for (std::size_t j = k + 1; j < arrivalsUs.size(); ++j)
            if (arrivalsUs[j] >= arrivalsUs[k] + 1000.0)
            {
                run.lateResults += taken[k] + analysisUs > arrivalsUs[j] ? 1 : 0;
                break;
            }
    }
    run.framesTaken = (int) taken.size();
    run.meanLagUs = lagSum / (double) std::max<std::size_t> (taken.size(), 1);
    run.wakesPerFrame = (double) (wakes - run.wakesAfterTheLastFrame) / (double) std::max<std::size_t> (taken.size(), 1);
    return run;
}

/** The queue times of 384-sample hops at 48 kHz as a device delivers them: at the callback
    whose buffer holds the hop's last sample, each callback late by up to jitterUs. */
std::vector<double> deviceArrivals (int frames, int bufferSize, double jitterUs, unsigned seed, double startUs = 0.0)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<double> jitter (0.0, jitterUs);
    const double bufferUs = bufferSize * 1.0e6 / 48000.0;
    std::vector<double> arrivals;
    for (int k = 0; k < frames; ++k)
    {
        const int callback = ((k + 1) * 384 + bufferSize - 1) / bufferSize;
        arrivals.push_back (std::max (arrivals.empty() ? 0.0 : arrivals.back(), startUs + callback * bufferUs + jitter (random)));
    }
    return arrivals;
}
} // namespace

TEST (WorkerPacing, WakesAboutOncePerFrameAndEveryResultMakesItsHopBoundary)
{
    struct Case
    {
        const char* what;
        std::vector<double> arrivals;
        double wakeLatencyUs, maxWakesPerFrame, maxMeanLagUs;
    };
    // Polling every 2 ms, the worker woke about 4 times a frame and a frame waited 1 ms on average.
    const Case cases[] = {
        { "64-sample buffers, punctual", deviceArrivals (2000, 64, 0.0, 1), 60.0, 1.1, 150.0 },
        { "64-sample buffers, callbacks up to 0.5 ms late", deviceArrivals (2000, 64, 500.0, 2), 60.0, 1.6, 300.0 },
        { "64-sample buffers, slow wake-ups", deviceArrivals (2000, 64, 300.0, 3), 400.0, 1.2, 600.0 },
        { "100-sample buffers: hops across callbacks", deviceArrivals (2000, 100, 200.0, 4), 60.0, 2.5, 600.0 },
        { "512-sample buffers: frames in bursts", deviceArrivals (2000, 512, 300.0, 5), 60.0, 4.5, 1200.0 },
        { "2048-sample buffers", deviceArrivals (2000, 2048, 300.0, 6), 60.0, 6.0, 1200.0 },
    };

    for (const auto& c : cases)
    {
        const auto run = simulatePacing (c.arrivals, c.wakeLatencyUs, c.arrivals.back() + 50000.0);
        SCOPED_TRACE (c.what);
        EXPECT_EQ (run.framesTaken, (int) c.arrivals.size());
        EXPECT_EQ (run.lateResults, 0);
        EXPECT_LE (run.wakesPerFrame, c.maxWakesPerFrame);
        EXPECT_LE (run.meanLagUs, c.maxMeanLagUs);
        std::printf ("[ pacing   ] %s: %.2f wake-ups a frame, a frame waits %.0f us on average\n", c.what, run.wakesPerFrame, run.meanLagUs);
    }
}

TEST (WorkerPacing, KeepsLookingThroughAPauseAndKeepsUpWhenFedFaster)
{
    // 200 frames, a second with none, 200 more: the worker polls through the pause at 2 ms,
    // neither spinning nor oversleeping, and its results make their boundaries after it.
    auto arrivals = deviceArrivals (200, 64, 300.0, 7);
    const auto resumed = deviceArrivals (200, 64, 300.0, 8, arrivals.back() + 1.0e6);
    arrivals.insert (arrivals.end(), resumed.begin(), resumed.end());
    const auto run = simulatePacing (arrivals, 60.0, arrivals.back() + 50000.0);
    EXPECT_EQ (run.framesTaken, 400);
    EXPECT_EQ (run.lateResults, 0);
    // 500 polls in the pause, a few hundred more while the pace settles again; spinning at the
    // shortest sleep would be 5000.
    EXPECT_LE (run.wakesPerFrame, 1.0 + 1000.0 / 400.0);
    EXPECT_GE (run.wakesPerFrame, 1.0 + 400.0 / 400.0) << "the worker kept looking through the pause";

    // An offline render: 512-sample blocks back to back, a block every 1 ms.
    std::vector<double> fast;
    for (int k = 0; k < 3000; ++k)
        fast.push_back (((k + 1) * 384 + 511) / 512 * 1000.0);
    const auto offline = simulatePacing (fast, 60.0, fast.back() + 50000.0);
    EXPECT_EQ (offline.framesTaken, 3000);
    EXPECT_LE (offline.meanLagUs, 300.0);
}

//==============================================================================================
// Model numbers are little-endian and lie at any byte offset.
TEST (EngineFramework, NumbersReadLittleEndianAtAnyOffset)
{
    struct Case
    {
        std::uint8_t bytes[4];
        std::uint32_t asUnsigned;
        std::int32_t asSigned;
    };
    const Case cases[] = {
        { { 0x01, 0x02, 0x03, 0x04 }, 0x04030201u, 0x04030201 },
        { { 0xff, 0xff, 0xff, 0xff }, 0xffffffffu, -1 },
        { { 0x00, 0x00, 0x00, 0x80 }, 0x80000000u, std::numeric_limits<std::int32_t>::min() },
        { { 0x00, 0x00, 0x80, 0x3f }, 0x3f800000u, 0x3f800000 }, // 1.0f
        { { 0x00, 0x00, 0x80, 0xff }, 0xff800000u, (std::int32_t) 0xff800000u }, // -infinity
    };

    for (const auto& c : cases)
        for (std::size_t offset = 0; offset < 4; ++offset)
        {
            std::uint8_t buffer[8] = { 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa };
            std::copy (std::begin (c.bytes), std::end (c.bytes), buffer + offset);
            const std::uint8_t* at = buffer + offset;

            EXPECT_EQ (pse::littleEndian::readUInt32 (at), c.asUnsigned) << offset;
            EXPECT_EQ (pse::littleEndian::readInt32 (at), c.asSigned) << offset;
            EXPECT_EQ (std::bit_cast<std::uint32_t> (pse::littleEndian::readFloat (at)), c.asUnsigned) << offset;

            // The model reader reads the same and refuses to read past the end.
            pse::ModelReader reader (buffer, offset + 4);
            reader.seek (offset);
            std::uint32_t value = 0;
            EXPECT_TRUE (reader.readUInt32 (value));
            EXPECT_EQ (value, c.asUnsigned);
            EXPECT_FALSE (reader.readUInt32 (value));
            EXPECT_EQ (value, c.asUnsigned) << "a refused read leaves the value alone";

            float number = 0.0f;
            reader.seek (offset);
            EXPECT_EQ (reader.readFloats (&number, 1), std::isfinite (std::bit_cast<float> (c.asUnsigned)))
                << "non-finite model numbers are refused";
        }
}

// A network's weights as read find the copy that was laid out from them before, and nothing
// else: not a copy of another size, not another head, not a copy no engine holds any more.
TEST (SharedWeights, AHeadFindsOnlyTheCopyStoredWithIt)
{
    const std::vector<float> head { 0.5f, -1.25f, 3.0f };
    auto held = pse::SharedWeights::share ({ 0.5f, -1.25f, 3.0f, 7.0f, 0.0f }, head.size());
    EXPECT_EQ (pse::SharedWeights::findByHead (head, 5), held);

    const struct
    {
        std::vector<float> head;
        std::size_t totalSize;
        const char* why;
    } misses[] = {
        { head, 4, "another size" },
        { { 0.5f, -1.25f, 3.5f }, 5, "another last float" },
        { { 0.5f, -1.25f }, 5, "a shorter head" },
        { { -0.0f, -1.25f, 3.0f }, 5, "another sign of zero" },
        { {}, 5, "no head" },
    };
    for (const auto& miss : misses)
        EXPECT_EQ (pse::SharedWeights::findByHead (miss.head, miss.totalSize), nullptr) << miss.why;

    // The same array shared without a head takes on nothing, and still finds the one copy.
    EXPECT_EQ (pse::SharedWeights::share ({ 0.5f, -1.25f, 3.0f, 7.0f, 0.0f }), held);
    EXPECT_EQ (pse::SharedWeights::findByHead (head, 5), held);

    held.reset();
    EXPECT_EQ (pse::SharedWeights::findByHead (head, 5), nullptr) << "the last holder freed it";
}
