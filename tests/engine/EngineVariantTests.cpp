/*
 * Drives whichever engine variant the test parameter names through loading, preparing and
 * processing, and judges it by the audio, the gain mask and the analysis records it leaves. Model
 * bytes come from golden or shipped files, or from copies with one thing changed, and the audio is
 * seeded noise filtered in place. Tests that compare records build their engine with createProbe,
 * the others with createEngine. An engine has to load a model before prepare can succeed. The
 * count of shared weights and the switch that forces float weights live outside the engines, so
 * the tests compare against a starting count and put the switch back.
 */
#include "EngineSignals.h"
#include "GoldenFiles.h"
#include "HalfPrecision.h"
#include "ModelBytes.h"
#include "SharedWeights.h"
#include "VariantCases.h"
#include "VectorKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

// What every engine variant must do alike, run once per entry of kDereverbModels. What only one
// variant has (its loader's fields, its band centres, its filter) stays in its own file.

namespace
{
using Records = std::vector<std::vector<float>>;

/** The variant's engine, keeping every record its analysis writes. Inline runs only: a worker
    would append while the test reads. */
template <class Engine>
class RecordingEngine final : public Engine
{
public:
    // Keeps a reference, so the vector must outlive the engine. The tests declare it first, which
    // destroys it last.
    explicit RecordingEngine (Records& destination) : records (destination) {}
    // The worker calls the virtual analyseFrame, so it has to stop while this class's part of the
    // object still exists. Left to the base destructor, it could run after the override and the
    // reference are gone.
    ~RecordingEngine() override { this->stopWorker(); }

protected:
    void analyseFrame (const float* frame, float* record) override
    {
        // The base class fills the record, so it runs first; the copy taken afterwards stays valid
        // whatever happens to the caller's buffer.
        Engine::analyseFrame (frame, record);
        records.emplace_back (record, record + this->getRecordSize());
    }

private:
    Records& records;
};

// Reports a missing file with EXPECT, since ASSERT can't be used in a function that returns a
// value. The caller then gets an empty vector and goes on, and its own load check stops the test.
std::vector<std::uint8_t> goldenModel (DereverbModel model)
{
    const auto variant = describeCase (model);
    auto bytes = golden::readBytes (golden::path (variant.goldenDir, variant.goldenModel));
    EXPECT_FALSE (bytes.empty()) << "missing golden file " << variant.goldenDir << "/" << variant.goldenModel;
    return bytes;
}

// A refused model ends the expression before prepare is called, so false means that either step
// failed.
bool loadAndPrepare (pse::SNDereverbEngine& engine, const std::vector<std::uint8_t>& model, double rate)
{
    return engine.loadModel (model.data(), model.size()) && engine.prepare (rate, 512);
}

// Overwrites the samples with the engine's output. The last block takes what is left: 6000 samples
// in blocks of 64 make 93 full blocks and one of 48. A block size of zero would never end.
void processInBlocks (pse::SNDereverbEngine& engine, std::vector<float>& samples, int blockSize)
{
    for (std::size_t start = 0; start < samples.size(); start += (std::size_t) blockSize)
        engine.process (samples.data() + start, (int) std::min<std::size_t> ((std::size_t) blockSize, samples.size() - start));
}

// True for an empty vector as well, so a caller that needs data must check for it separately.
bool allFinite (const std::vector<float>& values)
{
    return std::all_of (values.begin(), values.end(), [] (float v) { return std::isfinite (v); });
}

// Holds no engine: each test creates its own, which lets one test run several side by side or
// destroy them in a chosen order.
class Engine : public ::testing::TestWithParam<DereverbModel>
{
protected:
    DereverbModel model() const { return GetParam(); }
    VariantCase variant() const { return describeCase (GetParam()); }
};
} // namespace

INSTANTIATE_TEST_SUITE_P (EveryVariant, Engine, ::testing::ValuesIn (kDereverbModels), VariantName());

//==============================================================================================
TEST_P (Engine, GoldenModelOffersItsRatesAndNoOtherWithoutLatency)
{
    const auto engine = createEngine (model());
    EXPECT_FALSE (engine->isModelLoaded());
    EXPECT_FALSE (engine->supportsSampleRate (48000.0));
    EXPECT_EQ (engine->getNumMaskBands(), variant().numMaskBands);
    // Filled with 0 so that a band copyGainMask did not write can't pass for a flat 1.
    std::vector<float> mask ((std::size_t) engine->getNumMaskBands(), 0.0f);
    engine->copyGainMask (mask.data());
    for (float gain : mask)
        EXPECT_EQ (gain, 1.0f) << "an empty engine shows a flat mask";

    const auto golden = goldenModel (model());
    ASSERT_TRUE (engine->loadModel (golden.data(), golden.size()));
    for (double rate : kGoldenRates)
        EXPECT_TRUE (engine->supportsSampleRate (rate)) << rate;
    // The refusal counts only after a successful load, because an empty engine refuses every rate
    // asked of it here.
    EXPECT_FALSE (engine->supportsSampleRate (22050.0));
    EXPECT_EQ (engine->getNumMaskBands(), variant().numMaskBands);
    EXPECT_EQ (engine->getLatencySamples(), 0);
}

// The neutral model runs the whole analysis and leaves the signal, DC offset included, as it
// is; the model the program ships runs at every rate, inline and on a worker, and keeps the
// level within the gain bounds (at most 1.5).
TEST_P (Engine, NeutralAndShippedModelsRunAtEveryRate)
{
    const struct
    {
        const char* name;
        std::string file;
        // Chooses the check on the output: sample for sample equality for the neutral model, a
        // bound on the energy for the other.
        bool neutral;
    } models[] = {
        { "neutral", golden::path (variant().goldenDir, variant().neutralModel), true },
        { "shipped", std::string (SONOLVE_MODEL_DIR) + "/" + describeModel (model()).modelFile, false },
    };

    for (const auto& m : models)
    {
        const auto bytes = golden::readBytes (m.file);
        ASSERT_FALSE (bytes.empty()) << "missing " << m.file;

        // Every combination gets a fresh engine and fresh records, so nothing carries over from
        // one rate or mode to the next.
        for (bool worker : { false, true })
            for (double rate : kGoldenRates)
            {
                SCOPED_TRACE (std::string (m.name) + (worker ? ", worker, " : ", inline, ") + std::to_string ((int) rate) + " Hz");
                Records records;
                const auto engine = createProbe<RecordingEngine> (model(), records);
                engine->useWorkerThread = worker;
                ASSERT_TRUE (loadAndPrepare (*engine, bytes, rate));
                // The expected value follows useHalfWeights, so the check also holds where the
                // kernels work with floats.
                EXPECT_EQ (holdsHalfWeights (model(), *engine), pse::kernels::useHalfWeights())
                    << "a written model keeps its matrices in halves (its writer rounds every one)";

                auto input = noise ((int) rate / 2, 3, 0.3f);
                for (auto& s : input)
                    s += 0.2f;
                auto samples = input;
                processInBlocks (*engine, samples, 64);
                if (! worker)
                {
                    EXPECT_GT (records.size(), 0u);
                }

                if (m.neutral)
                {
                    // Exact equality over the whole buffer, so a delay of one sample or a rounding
                    // difference would fail as well.
                    EXPECT_EQ (samples, input);
                    continue;
                }
                ASSERT_TRUE (allFinite (samples));
                double in = 0, out = 0;
                for (std::size_t i = 0; i < samples.size(); ++i)
                {
                    in += (double) input[i] * input[i];
                    out += (double) samples[i] * samples[i];
                }
                // Both sums are energies, so the gain bound enters squared: output energy may
                // reach 2.25 times the input's.
                EXPECT_LE (out, in * 1.5 * 1.5);
            }
    }
}

//==============================================================================================
// A refused model leaves nothing of itself, nor of a model held before: no rate, no
// preparation, and audio passes untouched.
TEST_P (Engine, RefusedModelLeavesNothingOfThePreviousOne)
{
    const auto good = goldenModel (model());
    // The cuts below rely on this: with a file no longer than its header, resize would pad with
    // zeros instead of removing weights.
    ASSERT_GT (good.size(), variant().headerBytes);

    struct Refused
    {
        std::string what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Refused> refused;
    // Each case starts from a fresh copy of the good model and changes one thing, so a refusal can
    // be traced to that change.
    auto patched = [&] (std::string what, auto change) {
        auto bytes = good;
        change (bytes);
        refused.push_back ({ std::move (what), std::move (bytes) });
    };

    // A signature that is valid for another variant must be refused too, so each of the others is
    // written over the first 8 bytes.
    for (const auto other : kDereverbModels)
        if (other != model())
            patched (std::string (getDereverbModelName (other)) + "'s signature",
                     [other] (auto& b) { std::memcpy (b.data(), describeModel (other).signature, 8); });
    patched ("version 3", [&] (auto& b) { putUInt32 (b, variant().versionOffset, 3); });
    patched ("count 0", [&] (auto& b) { putUInt32 (b, variant().countOffset, 0); });
    patched ("count 17", [&] (auto& b) { putUInt32 (b, variant().countOffset, 17); });
    // This case and the next pin the length from both sides: the loader must demand the exact
    // size, not just enough bytes.
    patched ("one byte short", [] (auto& b) { b.pop_back(); });
    patched ("one byte extra", [] (auto& b) { b.push_back (0); });
    // Here the header is complete and no weight follows; the next case lacks the header's last
    // byte, so reading the full header would run past the end.
    patched ("header only", [&] (auto& b) { b.resize (variant().headerBytes); });
    patched ("shorter than a header", [&] (auto& b) { b.resize (variant().headerBytes - 1); });
    // The data pointer of an empty vector may be null, so this also covers a null pointer with
    // size 0.
    refused.push_back ({ "nothing", {} });

    // What the engine went through before the refused load. Each refused model is tried after all
    // three, since leftovers can differ between a loaded and a prepared engine.
    enum class Before
    {
        nothing,
        loaded,
        prepared
    };
    for (const auto& c : refused)
        for (auto before : { Before::nothing, Before::loaded, Before::prepared })
        {
            SCOPED_TRACE (c.what + (before == Before::nothing ? ", first model" : before == Before::loaded ? ", after a loaded model"
                                                                                                           : ", after a prepared model"));
            const auto engine = createEngine (model());
            if (before != Before::nothing)
            {
                ASSERT_TRUE (engine->loadModel (good.data(), good.size()));
            }
            if (before == Before::prepared)
            {
                ASSERT_TRUE (engine->prepare (48000.0, 64));
            }

            EXPECT_FALSE (engine->loadModel (c.bytes.data(), c.bytes.size()));
            EXPECT_FALSE (engine->isModelLoaded());
            EXPECT_FALSE (engine->supportsSampleRate (48000.0));
            // The same call succeeds in the prepared case before the refusal, so a rate or state
            // left over from the good model would show here.
            EXPECT_FALSE (engine->prepare (48000.0, 64));
            EXPECT_FALSE (engine->isPrepared());

            const auto input = noise (2000, 5, 0.3f);
            auto samples = input;
            // All 2000 samples go in as one block, although prepare was given 64: an engine that
            // is not prepared must leave a block of any length alone.
            engine->process (samples.data(), (int) samples.size());
            EXPECT_EQ (samples, input) << "a refused model passes audio untouched";
        }
}

//==============================================================================================
TEST_P (Engine, EnginesWithTheSameWeightsShareOneCopyThatOutlivesEachOfThem)
{
    const auto golden = goldenModel (model());
    auto changed = golden;
    putFloat (changed, variant().weightsOffset, 1.5f); // the network's first weight
    // The count covers the whole process, so the test checks differences from this value and not
    // absolute numbers.
    const int heldBefore = pse::SharedWeights::numHeld();

    // Each run starts from prepare(), so runs of one engine are comparable.
    auto recordsOf = [] (pse::SNDereverbEngine& engine, Records& records) {
        // The engine appends to this same vector, so records of an earlier run must go first. The
        // caller has to pass the vector the engine was created with.
        records.clear();
        EXPECT_TRUE (engine.prepare (48000.0, 64));
        auto samples = noise (48000 / 4, 11, 0.3f);
        processInBlocks (engine, samples, 64);
        // Returns a copy, so fromFirst stays as it is when later runs clear and refill the
        // vectors.
        return records;
    };

    Records firstRecords, secondRecords, thirdRecords;
    auto first = createProbe<RecordingEngine> (model(), firstRecords);
    auto second = createProbe<RecordingEngine> (model(), secondRecords);
    auto third = createProbe<RecordingEngine> (model(), thirdRecords);
    ASSERT_TRUE (first->loadModel (golden.data(), golden.size()));
    ASSERT_TRUE (second->loadModel (golden.data(), golden.size()));
    ASSERT_TRUE (third->loadModel (changed.data(), changed.size()));
    // Three engines but two different sets of weights: first and second share one copy, third has
    // the other.
    EXPECT_EQ (pse::SharedWeights::numHeld(), heldBefore + 2);

    const auto fromFirst = recordsOf (*first, firstRecords);
    // Without this, two engines that analysed nothing would compare equal.
    ASSERT_GE (fromFirst.size(), 10u);
    EXPECT_EQ (recordsOf (*second, secondRecords), fromFirst);
    EXPECT_NE (recordsOf (*third, thirdRecords), fromFirst) << "a model that differs in one weight has weights of its own";

    first.reset();
    EXPECT_EQ (recordsOf (*second, secondRecords), fromFirst) << "the copy outlives the engine that stored it";

    // After first is gone, second is the last holder of the golden weights. Loading the changed
    // model moves it to third's copy, so the count falls from 2 to 1 above the start.
    ASSERT_TRUE (second->loadModel (changed.data(), changed.size()));
    EXPECT_EQ (pse::SharedWeights::numHeld(), heldBefore + 1) << "the last holder frees the copy";
    // The two calls may run in either order, which is harmless because each uses its own engine
    // and records.
    EXPECT_EQ (recordsOf (*second, secondRecords), recordsOf (*third, thirdRecords));

    second.reset();
    third.reset();
    EXPECT_EQ (pse::SharedWeights::numHeld(), heldBefore) << "no copy outlives its engines";
}

TEST_P (Engine, HalfPrecisionMatricesGiveTheFloatCopysRecordsToTheBit)
{
    // A trained model rounds its weights to halves; the golden model rounded likewise.
    const auto golden = goldenModel (model());
    auto rounded = golden;
    halfprecision::roundFloatsToHalves (rounded, variant().weightsOffset, variant().numWeights);

    auto recordsOf = [this, &rounded] (bool floatsOnly, bool& half) {
        Records records;
        // The switch is global, so it is held just for loading and preparing and then released.
        // The checks inside are EXPECTs, which do not leave early, so the release is reached even
        // when loading fails.
        pse::kernels::forceFloatWeights (floatsOnly);
        const auto engine = createProbe<RecordingEngine> (model(), records);
        EXPECT_TRUE (loadAndPrepare (*engine, rounded, 48000.0));
        pse::kernels::forceFloatWeights (false);
        half = holdsHalfWeights (model(), *engine);
        auto samples = noise (48000 / 8, 12, 0.3f);
        processInBlocks (*engine, samples, 64);
        return records;
    };

    // Each flag starts at the opposite of what is expected where halves are in use, so a flag that
    // was never set fails the test.
    bool halfInFloatCopy = true, halfInHalfCopy = false;
    const auto fromFloats = recordsOf (true, halfInFloatCopy);
    const auto fromHalves = recordsOf (false, halfInHalfCopy);
    EXPECT_FALSE (halfInFloatCopy);
    // Where useHalfWeights is false, both runs hold floats and the comparison below matches float
    // against float.
    EXPECT_EQ (halfInHalfCopy, pse::kernels::useHalfWeights());
    ASSERT_GE (fromFloats.size(), 10u);
    // Compared inside EXPECT_TRUE, so a failure does not print the records themselves.
    EXPECT_TRUE (fromHalves == fromFloats);

    // Bit-equal records mean something only if the network moved them.
    float largest = 0.0f;
    for (float r : fromFloats.back())
        largest = std::max (largest, std::abs (r));
    EXPECT_GT (largest, 0.01f) << "the records must move";

    const auto unrounded = createEngine (model());
    ASSERT_TRUE (loadAndPrepare (*unrounded, golden, 48000.0));
    // Expected whatever useHalfWeights says: the form depends on the weights' values. It needs a
    // golden model with at least one weight that a half can't represent exactly.
    EXPECT_FALSE (holdsHalfWeights (model(), *unrounded)) << "weights that are not halves stay floats";
}

//==============================================================================================
TEST_P (Engine, RecoversFromNonFiniteInput)
{
    for (float bad : { NAN, INFINITY })
    {
        SCOPED_TRACE (bad);
        Records records;
        const auto engine = createProbe<RecordingEngine> (model(), records);
        ASSERT_TRUE (loadAndPrepare (*engine, goldenModel (model()), 48000.0));
        auto samples = noise (48000, 4, 0.3f);
        // Falls in the block that covers samples 9984 to 10047, so the blocks before it are
        // processed normally.
        samples[10000] = bad;
        processInBlocks (*engine, samples, 64);

        // Leaves 100 samples, about 2 ms at 48000 Hz, for the bad value to pass. The next block
        // starts at 10048, so the check begins inside it.
        EXPECT_TRUE (std::all_of (samples.begin() + 10100, samples.end(), [] (float s) { return std::isfinite (s); }));
        ASSERT_FALSE (records.empty());
        // Looks at the last record alone: those near the bad sample may be non-finite, but the
        // network's state must not stay so.
        EXPECT_TRUE (allFinite (records.back()));
    }
}

TEST_P (Engine, AnalysisOnTheWorkerRetunesTheFilters)
{
    // The real network on its worker thread, fed at about the pace of a device: results arrive,
    // the display moves away from flat, and the output stays finite.
    const auto engine = createEngine (model());
    engine->useWorkerThread = true;
    ASSERT_TRUE (loadAndPrepare (*engine, goldenModel (model()), 48000.0));

    auto samples = noise (48000, 8, 0.3f);
    for (std::size_t start = 0; start + 64 <= samples.size(); start += 64)
    {
        engine->process (samples.data() + start, 64);
        // 750 blocks with this pause give the worker at least 225 ms in all. Without it the loop
        // could end before a first result arrives.
        std::this_thread::sleep_for (std::chrono::microseconds (300));
    }

    std::vector<float> mask ((std::size_t) engine->getNumMaskBands());
    engine->copyGainMask (mask.data());
    // One band away from 1 is enough, as the values depend on the model and on when results
    // arrive.
    EXPECT_TRUE (std::any_of (mask.begin(), mask.end(), [] (float m) { return m != 1.0f; }));
    EXPECT_TRUE (allFinite (samples));
}
