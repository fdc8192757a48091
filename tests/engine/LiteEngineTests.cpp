/*
 * Checks the Lite engine: its analysis against golden records, its loader against altered models,
 * and its gains through the audio and the displayed mask. AnalysableLiteEngine opens the analysis
 * to direct calls with stored frames; the other tests stay on the public interface, loading a
 * model, preparing at a rate and then processing in place. Preparing already analyses one silent
 * frame, so the network's state and the mask reflect a first answer before audio arrives. Variants
 * of the golden model bring out single behaviours, such as a missing fade-in or a saturated
 * network.
 */
#include "EngineSignals.h"
#include "GoldenFiles.h"
#include "ModelBytes.h"
#include "SNLiteDereverbEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace
{
/** Lets the tests call the analysis directly, frame by frame. */
struct AnalysableLiteEngine : pse::SNLiteDereverbEngine
{
    using SNLiteDereverbEngine::analyseFrame;
};

// A missing file is reported here but does not stop the test, because ASSERT cannot be used in a
// function that returns a value.
std::vector<std::uint8_t> liteModel (const std::string& name = "model.newdrv8")
{
    auto bytes = golden::readBytes (golden::path ("lite", name));
    EXPECT_FALSE (bytes.empty()) << "missing golden file " << name;
    return bytes;
}

// Uses a new engine for each call, so a model loaded earlier cannot hide a refusal.
bool loads (const std::vector<std::uint8_t>& model)
{
    pse::SNLiteDereverbEngine engine;
    const bool loaded = engine.loadModel (model.data(), model.size());
    EXPECT_EQ (engine.isModelLoaded(), loaded);
    return loaded;
}

// Byte 140, where the float parameters begin; parameter 5 is then at byte 160. This holds only for
// a model with exactly five rates of 16 bytes each.
constexpr std::size_t kParameterOffset = 60 + 16 * 5; // the golden models carry five rates
} // namespace

//==============================================================================================
TEST (LiteEngine, RecordsMatchThePythonTwinFrameByFrame)
{
    const auto model = liteModel();
    const auto frames = golden::readMatrix (golden::path ("lite", "frames.bin"));
    const auto expected = golden::readMatrix (golden::path ("lite", "records.bin"));
    ASSERT_GE (frames.rows, 50);
    ASSERT_EQ (expected.rows, frames.rows);
    ASSERT_EQ (expected.columns, 25);

    AnalysableLiteEngine engine;
    ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
    ASSERT_TRUE (engine.prepare (48000.0, 64)); // analyses the silent warm-up frame
    ASSERT_EQ (frames.columns, 1152); // 24 ms at 48 kHz

    // Float32 against the twin in double precision, through an FFT, 14 layers and two
    // recurrent states carried over every frame.
    constexpr float kTolerance = 1.0e-4f;
    float worst = 0.0f;
    // The frames must go in once each and in order, starting from the state the warm-up left: the
    // recurrent states carry over, so one skipped frame would shift all later records.
    for (int t = 0; t < frames.rows; ++t)
    {
        float record[25];
        engine.analyseFrame (frames.row (t), record);
        for (int i = 0; i < 25; ++i)
        {
            const float want = expected.row (t)[i];
            // Absolute for values up to 1 and relative above: a value of 30 may be off by 3e-3,
            // one of 0.2 by 1e-4.
            const float error = std::abs (record[i] - want) / std::max (1.0f, std::abs (want));
            worst = std::max (worst, error);
            ASSERT_LE (error, kTolerance) << "frame " << t << ", value " << i << ": " << record[i] << " vs " << want;
        }
    }
    std::printf ("largest difference to the twin: %.3g\n", worst);
}

// What every variant refuses alike (another signature, version, count, length) is checked in
// EngineVariantTests.cpp.
TEST (LiteEngine, LoaderAcceptsTheWholeModelAndNothingElse)
{
    const auto model = liteModel();
    // The unchanged model has to load first, or the refusals below would prove nothing.
    ASSERT_TRUE (loads (model));

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> refused;

    // Applies one change to a fresh copy, so each refusal has a single cause.
    auto patched = [&] (const char* what, auto change) {
        auto bytes = model;
        change (bytes);
        refused.push_back ({ what, std::move (bytes) });
    };

    patched ("25 mask bands", [] (auto& b) { putUInt32 (b, 40, 25); });
    // The first rate has frames of 1024 samples, which give 1024 / 2 + 1 = 513 bins.
    patched ("bin count one too many", [] (auto& b) { putUInt32 (b, 60 + 12, 514); });
    patched ("rate below 32 kHz", [] (auto& b) { putUInt32 (b, 60, 31999); });
    patched ("hop equal to the frame", [] (auto& b) { putUInt32 (b, 60 + 8, 1024); });
    patched ("NaN block delay", [] (auto& b) { putFloat (b, kParameterOffset, std::nanf ("")); });
    patched ("epsilon too large", [] (auto& b) { putFloat (b, kParameterOffset + 4 * 11, 0.02f); });
    // 16000 Hz is half of 32 kHz, the lowest rate the loader takes, so 16001 is just out of reach
    // there.
    patched ("frequency range above Nyquist", [] (auto& b) { putFloat (b, kParameterOffset + 4 * 17, 16001.0f); });
    // A day in milliseconds: 24 * 3600 * 1000 = 8.64e7. The value is finite, so only a range check
    // can refuse it.
    patched ("block delay of a day", [] (auto& b) { putFloat (b, kParameterOffset + 4 * 5, 8.64e7f); });
    // Rounded down to a multiple of 4, so that the write replaces one whole float and does not
    // straddle two.
    patched ("infinite network weight", [] (auto& b) { putFloat (b, (b.size() / 2) & ~std::size_t (3), INFINITY); });
    patched ("NaN in the last biquad", [] (auto& b) { putFloat (b, b.size() - 4, std::nanf ("")); });
    refused.push_back ({ "N off by one against frameMs", liteModel ("model_bad_n.newdrv8") });
    refused.push_back ({ "no 48 kHz entry", liteModel ("model_no48k.newdrv8") });

    for (const auto& c : refused)
        EXPECT_FALSE (loads (c.bytes)) << c.what;
}

// The 24 centres lie at equal steps on the ERB-rate scale from 60 Hz to 16 kHz. Indices outside 0
// to 23 take the nearest end, and no model is needed to ask.
TEST (LiteEngine, MaskBandCentresFollowTheErbRateScale)
{
    pse::SNLiteDereverbEngine engine;
    const struct
    {
        int band;
        float hz;
    } cases[] = { { -5, 60.0f }, { 0, 60.0f }, { 1, 115.29f }, { 12, 2134.38f }, { 23, 16000.0f }, { 40, 16000.0f } };

    for (const auto& c : cases)
        EXPECT_NEAR (engine.getMaskBandCentreHz (c.band), c.hz, 0.01f) << c.band;

    EXPECT_EQ (engine.getMaskBandCentreHz (-5), engine.getMaskBandCentreHz (0));
    EXPECT_EQ (engine.getMaskBandCentreHz (40), engine.getMaskBandCentreHz (23));
}

//==============================================================================================
TEST (LiteEngine, AmountZeroGivesTheInputBackOnceTheGlideEnds)
{
    const auto model = liteModel();
    const int hop = 384;
    for (const int glide : { 0, 48 })
    {
        pse::SNLiteDereverbEngine engine;
        engine.glideMilliseconds = (float) glide / 48.0f;
        ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
        ASSERT_TRUE (engine.prepare (48000.0, 64));

        auto input = noise (hop * 40, 3, 0.1f);
        auto output = input;
        engine.process (output.data(), hop * 30);
        // The engine must have changed the signal by now, or getting the input back later would
        // show nothing.
        ASSERT_NE (std::vector<float> (output.begin(), output.begin() + hop * 30),
                   std::vector<float> (input.begin(), input.begin() + hop * 30));

        // The next hop boundary is the last sample of hop 31; the glide to zero starts there
        // and lasts one hop, or the shorter glide asked for.
        engine.amount = 0.0f;
        engine.process (output.data() + hop * 30, hop * 10);
        // With a hop of 384 the glide starts at sample 11903 and ends at 12287, or at 11951 for
        // the 48-sample glide. Two samples earlier the output must still differ, so a glide that
        // ends too soon fails as well.
        const int glideEnd = hop * 31 - 1 + (glide > 0 ? glide : hop);
        EXPECT_GT (std::abs (output[(std::size_t) glideEnd - 2] - input[(std::size_t) glideEnd - 2]), 0.0f) << glide;
        for (int k = glideEnd; k < hop * 40; ++k)
            ASSERT_NEAR (output[(std::size_t) k], input[(std::size_t) k], 1.0e-6f) << k << ", glide " << glide;

        std::vector<float> mask (24);
        engine.copyGainMask (mask.data());
        for (float gain : mask)
            EXPECT_EQ (gain, 1.0f);
    }
}

TEST (LiteEngine, WithoutFadeInTheWarmUpAppliesAtFullStrength)
{
    const auto model = liteModel ("model_nofade.newdrv8");
    const auto expected = golden::readMatrix (golden::path ("lite", "warmup_display.bin"));
    ASSERT_EQ (expected.columns, 24);

    pse::SNLiteDereverbEngine engine;
    ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
    ASSERT_TRUE (engine.prepare (48000.0, 64));

    // No audio has been processed: the mask read here comes from the warm-up frame alone.
    std::vector<float> mask (24);
    engine.copyGainMask (mask.data());
    for (int band = 0; band < 24; ++band)
        EXPECT_NEAR (mask[(std::size_t) band], expected.row (0)[band], 1.0e-4f) << band;
    // Guards the comparison above: a mask that stayed near 1 would show no effect of the warm-up.
    EXPECT_GT (std::abs (mask[0] - 1.0f), 0.1f);

    // With the fade-in the same first answer is faded to nothing.
    const auto faded = liteModel();
    // The same engine is loaded again, so this also shows that nothing of the previous model's
    // mask survives.
    ASSERT_TRUE (engine.loadModel (faded.data(), faded.size()));
    ASSERT_TRUE (engine.prepare (48000.0, 64));
    engine.copyGainMask (mask.data());
    for (float gain : mask)
        EXPECT_EQ (gain, 1.0f);
}

TEST (LiteEngine, SaturatedNetworkAtMaximumAmountStaysWithinTheGainBounds)
{
    const auto model = liteModel ("model_saturated.newdrv8");
    for (double rate : { 48000.0, 32000.0, 96000.0 })
    {
        pse::SNLiteDereverbEngine engine;
        ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
        ASSERT_TRUE (engine.prepare (rate, 64));
        engine.amount = 1.2f;

        auto samples = noise ((int) rate, 8, 0.3f);
        std::vector<float> mask (24);
        // Both start beyond the opposite bound, so the first mask read replaces them.
        float lowest = 10.0f, highest = 0.0f;
        for (std::size_t start = 0; start < samples.size(); start += 512)
        {
            engine.process (samples.data() + start, (int) std::min<std::size_t> (512, samples.size() - start));
            engine.copyGainMask (mask.data());
            lowest = std::min (lowest, *std::min_element (mask.begin(), mask.end()));
            highest = std::max (highest, *std::max_element (mask.begin(), mask.end()));
        }

        // The extremes are gathered over a second of noise and every band; the small margin allows
        // for float rounding at the bounds 0.05 and 1.5.
        EXPECT_GE (lowest, 0.05f - 1.0e-5f) << rate;
        EXPECT_LE (highest, 1.5f + 1.0e-5f) << rate;
        EXPECT_LT (lowest, 0.06f) << rate; // the bounds are reached, not merely respected
        EXPECT_GT (highest, 1.49f) << rate;
        for (float s : samples)
            ASSERT_TRUE (std::isfinite (s));
    }
}
