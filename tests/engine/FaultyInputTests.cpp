#include "GoldenFiles.h"
#include "SNFullDereverbEngine.h"
#include "VariantCases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace
{
std::unique_ptr<pse::SNDereverbEngine> preparedEngine (DereverbModel model)
{
    const auto variant = describeCase (model);
    auto engine = createEngine (model);
    const auto bytes = golden::readBytes (golden::path (variant.goldenDir, variant.goldenModel));
    EXPECT_TRUE (engine->loadModel (bytes.data(), bytes.size())) << getDereverbModelName (model);
    EXPECT_TRUE (engine->prepare (48000.0, 64)) << getDereverbModelName (model);
    return engine;
}

std::vector<float> speechLikeSignal (int length)
{
    // Noise with a slow on/off envelope, so the networks' gains move while the test runs.
    std::mt19937 random (11);
    std::normal_distribution<float> gauss (0.0f, 0.1f);
    std::vector<float> x ((std::size_t) length);
    for (int n = 0; n < length; ++n)
        x[(std::size_t) n] = gauss (random) * (0.55f + 0.45f * std::sin ((float) n * 2.0e-4f));
    return x;
}

std::vector<float> run (pse::SNDereverbEngine& engine, std::vector<float> samples)
{
    for (std::size_t start = 0; start < samples.size(); start += 64)
        engine.process (samples.data() + start, (int) std::min<std::size_t> (64, samples.size() - start));
    return samples;
}
} // namespace

// A burst of faulty samples enters as silence: the output is the output for a burst of silence,
// sample for sample, during the burst and ever after, and never non-finite.
TEST (FaultyInput, BurstsActAsSilenceAndLeaveNothingBehind)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        const char* name;
        float first, second; // the burst alternates between the two
    } bursts[] = {
        { "NaN", nan, nan },
        { "+inf", inf, inf },
        { "-inf and +inf", -inf, inf },
        { "1e30", 1.0e30f, 1.0e30f },
        { "+-1e30", 1.0e30f, -1.0e30f },
        { "just beyond the limit", 1.001e4f, -1.001e4f },
        { "NaN among signal", nan, 0.5f },
    };

    const int length = 48000 * 3 / 2;
    const int burstStart = 24000 + 77, burstLength = 2000;
    const auto signal = speechLikeSignal (length);

    for (const auto model : kDereverbModels)
    {
        const char* variant = getDereverbModelName (model);
        for (const auto& burst : bursts)
        {
            auto faulty = signal, silenced = signal;
            for (int n = burstStart; n < burstStart + burstLength; ++n)
            {
                const float value = (n % 2 == 0) ? burst.first : burst.second;
                faulty[(std::size_t) n] = value;
                silenced[(std::size_t) n] = (std::abs (value) <= pse::SNDereverbEngine::kMaxInputMagnitude) ? value : 0.0f;
            }

            auto engine = preparedEngine (model);
            const auto out = run (*engine, faulty);
            const auto expected = run (*preparedEngine (model), silenced);

            for (int n = 0; n < length; ++n)
            {
                ASSERT_TRUE (std::isfinite (out[(std::size_t) n])) << variant << ", " << burst.name << ", sample " << n;
                ASSERT_EQ (out[(std::size_t) n], expected[(std::size_t) n]) << variant << ", " << burst.name << ", sample " << n;
            }

            // And the engine still works on the signal afterwards, at a sensible level.
            double in = 0, after = 0;
            for (int n = length - 24000; n < length; ++n)
            {
                in += (double) signal[(std::size_t) n] * signal[(std::size_t) n];
                after += (double) out[(std::size_t) n] * out[(std::size_t) n];
            }
            EXPECT_GT (after, in * 1.0e-3) << variant << ", " << burst.name;
            EXPECT_LT (after, in * 1.0e3) << variant << ", " << burst.name;
        }
    }
}

TEST (FaultyInput, UnpreparedEngineSilencesFaultsAndPassesSignal)
{
    for (const auto model : kDereverbModels)
    {
        const auto engine = createEngine (model); // no model: pass-through
        std::vector<float> samples { 0.25f, std::numeric_limits<float>::quiet_NaN(), -0.5f,
                                     std::numeric_limits<float>::infinity(), 2.0e4f, -1.0f };
        engine->process (samples.data(), (int) samples.size());
        EXPECT_EQ (samples, (std::vector<float> { 0.25f, 0.0f, -0.5f, 0.0f, 0.0f, -1.0f })) << getDereverbModelName (model);
    }
}

// Finite weights whose products overflow leave the last recurrent layer's state no number: the
// gain curve then reads its first point, and the output stays finite.
TEST (FaultyInput, FullModelThatOverflowsItsNetworkKeepsTheOutputFinite)
{
    const auto model = golden::readBytes (golden::path ("full", "model_overflowing.simplv7"));
    pse::SNFullDereverbEngine engine;
    ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
    ASSERT_TRUE (engine.prepare (48000.0, 64));

    const auto out = run (engine, speechLikeSignal (48000));
    for (std::size_t n = 0; n < out.size(); ++n)
        ASSERT_TRUE (std::isfinite (out[n])) << n;

    std::vector<float> mask ((std::size_t) engine.getNumMaskBands());
    engine.copyGainMask (mask.data());
    for (float gain : mask)
        EXPECT_TRUE (std::isfinite (gain));
}
