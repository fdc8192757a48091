/*
 * Checks the gain mask display in three ways: its static scale functions against hand-worked pixel
 * positions, the state that timerCallback leaves behind, and the colours of a rendered image.
 * Audio goes in through processSamples, and a direct call to timerCallback then brings the mask,
 * spectrum, bypass flag and band centres up to date, so results depend on the number of ticks and
 * not on elapsed time. The order matters: process, tick, then read or render. The last test swaps
 * in an engine that counts its queries, to show when the display reads the band centres again.
 */
#include "SNGainMaskDisplay.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
// A bin near 1 kHz at 48 kHz: 43 * 48000 / 2048 = 1007.8 Hz.
constexpr int binNearOneKilohertz = 43;

// Scans the rows from fromY up to but not including toY and stops at the first hit; an empty range
// gives false. Blue must beat red by more than 60 as well as exceed 150, which rules out greys,
// whose channels are close: red 100 with blue 200 passes, red 120 with blue 170 fails because 170
// is not above 180.
bool hasBluePixelInColumn (const juce::Image& image, int x, int fromY, int toY)
{
    for (int y = fromY; y < toY; ++y)
    {
        const auto c = image.getPixelAt (x, y);
        if (c.getBlue() > c.getRed() + 60 && c.getBlue() > 150)
            return true;
    }
    return false;
}

/** A pass-through engine whose band centres depend on its variant and on the rate it was
    prepared for, as a model's may; it counts how often they are asked for. */
class MovingCentresEngine : public PassThroughEngine
{
public:
    explicit MovingCentresEngine (float scaleToUse) : scale (scaleToUse) {}

    bool prepare (double sampleRate, int maximumBlockSize) override
    {
        // Stored before the base class is called, so the centres follow the latest requested rate
        // even when that call returns false.
        preparedRate = sampleRate;
        return PassThroughEngine::prepare (sampleRate, maximumBlockSize);
    }

    float getMaskBandCentreHz (int band) const override
    {
        // Counting has to work in a const method, hence the mutable field. The two factors
        // multiply: scale 0.5 at 96000 Hz gives 0.5 * 2 = 1 times the base centre.
        ++centreQueries;
        return PassThroughEngine::getMaskBandCentreHz (band) * scale * (float) (preparedRate / 48000.0);
    }

    const float scale;
    double preparedRate = 48000.0;
    mutable int centreQueries = 0;
};

std::vector<float> bandCentresOf (SNAudioProcessor& processor)
{
    // The lock covers both the engine reference and the loop that uses it; the caller gets a
    // vector of its own that stays valid after the lock is released. With a MovingCentresEngine,
    // each call here also raises centreQueries by the number of bands.
    const juce::ScopedLock lock (processor.getEngineLock());
    auto& engine = processor.getEngine();
    std::vector<float> centres;
    for (int band = 0; band < engine.getNumMaskBands(); ++band)
        centres.push_back (engine.getMaskBandCentreHz (band));
    return centres;
}
} // namespace

//==============================================================================================
TEST (GainMaskDisplay, FrequencyAxisIsLogarithmicFromFiftyHertz)
{
    struct Case
    {
        float hz, x;
    };
    // Equal frequency ratios take equal widths, so the geometric mean of 50 and 16000 Hz, about
    // 894 Hz, lands at half of the 400 pixels. 20 Hz and 40000 Hz lie outside the axis and clamp
    // to its ends.
    const Case cases[] = {
        { 50.0f, 0.0f },
        { 16000.0f, 400.0f },
        { std::sqrt (50.0f * 16000.0f), 200.0f },
        { 20.0f, 0.0f },
        { 40000.0f, 400.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (SNGainMaskDisplay::frequencyToX (c.hz, 16000.0f, 400.0f), c.x, 1e-3f) << c.hz;

    // A top band at or below the left edge has no axis: everything stays at the left.
    EXPECT_FLOAT_EQ (SNGainMaskDisplay::frequencyToX (1000.0f, 40.0f, 400.0f), 0.0f);
}

TEST (GainMaskDisplay, GainAndSpectrumScales)
{
    struct GainCase
    {
        float db, y;
    };
    // The scale is linear from +6 dB at the top to -48 dB at the bottom, 54 dB in all. Over 360
    // pixels that is 20/3 pixels per decibel: -24 dB is 30 dB below the top, so y = 200. The last
    // two cases lie beyond the ends and clamp.
    const GainCase gains[] = { { 6.0f, 0.0f }, { 0.0f, 40.0f }, { -24.0f, 200.0f }, { -48.0f, 360.0f }, { -80.0f, 360.0f }, { 20.0f, 0.0f } };
    for (const auto& c : gains)
        EXPECT_NEAR (SNGainMaskDisplay::gainToY (c.db, 360.0f), c.y, 1e-3f) << c.db;

    struct SpectrumCase
    {
        float db, hz, y;
    };
    // Here 48 dB fill 480 pixels, 10 pixels per decibel, with the tilt pivoting at 1 kHz. At 8 kHz
    // the tilt adds 9 dB, but -131 dB is still far below the scale and clamps to the bottom.
    const SpectrumCase levels[] = {
        { 0.0f, 1000.0f, 0.0f },
        { -48.0f, 1000.0f, 480.0f },
        { -24.0f, 1000.0f, 240.0f },
        // +3 dB per octave: -30 dB at 2 kHz reads as -27 dB, at 500 Hz as -33 dB
        { -30.0f, 2000.0f, 270.0f },
        { -30.0f, 500.0f, 330.0f },
        { -140.0f, 8000.0f, 480.0f },
        { 3.0f, 1000.0f, 0.0f },
    };
    for (const auto& c : levels)
        EXPECT_NEAR (SNGainMaskDisplay::spectrumToY (c.db, c.hz, 480.0f), c.y, 1e-3f) << c.db << " dB at " << c.hz;
}

//==============================================================================================
TEST (GainMaskDisplay, StartsFlatAndSilent)
{
    // Declared before the display, so that it is destroyed after it; the display reads the
    // processor on its ticks.
    ProbedProcessor probed;
    SNGainMaskDisplay display (probed.processor);
    EXPECT_TRUE (display.isTimerRunning());
    EXPECT_EQ (display.getTimerInterval(), 33);
    EXPECT_TRUE (display.isOpaque());
    EXPECT_EQ (display.getMaskGains(), std::vector<float> (24, 1.0f));
    // A 2048-point frame gives 2048 / 2 + 1 = 1025 bins, and -140 dB is the floor that stands for
    // silence.
    EXPECT_EQ (display.getSpectrumDb(), std::vector<float> (1025, -140.0f));

    display.timerCallback();
    for (const float level : display.getSpectrumDb())
        ASSERT_FLOAT_EQ (level, -140.0f);
}

TEST (GainMaskDisplay, SpectrumRisesAtOnceAndFallsFortyPercentATick)
{
    ProbedProcessor probed;
    SNGainMaskDisplay display (probed.processor);

    processSamples (probed.processor, sineOverFrame ((float) binNearOneKilohertz));
    display.timerCallback();
    // Kept as a reference on purpose: the checks after the later ticks must see the display's
    // current values, which a copy taken here would not show.
    const auto& spectrum = display.getSpectrumDb();
    // A full-scale sine centred on a bin reads 0 dB; the Hann window puts -6 dB in each neighbour.
    EXPECT_NEAR (spectrum[binNearOneKilohertz], 0.0f, 0.01f);
    EXPECT_NEAR (spectrum[binNearOneKilohertz + 1], -6.02f, 0.01f);
    EXPECT_LT (spectrum[binNearOneKilohertz + 5], -100.0f);

    processSamples (probed.processor, std::vector<float> (2048, 0.0f));
    // Each tick covers 40 percent of the remaining distance to the -140 dB floor, not a fixed
    // step. From 0 dB: 0 - 0.4 * 140 = -56, then -56 - 0.4 * 84 = -89.6, then -89.6 - 0.4 * 50.4 =
    // -109.76.
    const float expected[] = { -56.0f, -89.6f, -109.76f };
    for (const float level : expected)
    {
        display.timerCallback();
        EXPECT_NEAR (spectrum[binNearOneKilohertz], level, 0.01f);
    }

    // Half amplitude is 20 * log10 (0.5) = -6.02 dB. One tick must get there from -109.76 dB,
    // since a rise is not smoothed.
    processSamples (probed.processor, sineOverFrame ((float) binNearOneKilohertz, 0.5f));
    display.timerCallback();
    EXPECT_NEAR (spectrum[binNearOneKilohertz], -6.02f, 0.01f);
}

TEST (GainMaskDisplay, OffBinSineLosesOnlyTheWindowsScallop)
{
    ProbedProcessor probed;
    SNGainMaskDisplay display (probed.processor);
    processSamples (probed.processor, sineOverFrame ((float) binNearOneKilohertz + 0.5f));
    display.timerCallback();

    const auto& spectrum = display.getSpectrumDb();
    // Half a bin off centre, the tone falls equally between two bins, so rounding may make either
    // one the larger. A Hann window reads about 1.42 dB low there, its worst case.
    const float peak = std::max (spectrum[binNearOneKilohertz], spectrum[binNearOneKilohertz + 1]);
    EXPECT_NEAR (peak, -1.42f, 0.05f);
}

TEST (GainMaskDisplay, InvalidInputDoesNotStickInTheSpectrum)
{
    ProbedProcessor probed;
    SNGainMaskDisplay display (probed.processor);

    // One NaN or infinite sample spreads to every bin of a Fourier transform. A NaN level would
    // also survive the gradual fall, because each new value is worked out from the previous one;
    // so the test first asks for finite levels and then for a correct reading from the next valid
    // frame.
    auto poisoned = sineOverFrame ((float) binNearOneKilohertz);
    poisoned[100] = std::numeric_limits<float>::quiet_NaN();
    poisoned[200] = std::numeric_limits<float>::infinity();
    processSamples (probed.processor, poisoned);
    display.timerCallback();
    for (const float level : display.getSpectrumDb())
        ASSERT_TRUE (std::isfinite (level));

    processSamples (probed.processor, sineOverFrame ((float) binNearOneKilohertz));
    display.timerCallback();
    EXPECT_NEAR (display.getSpectrumDb()[binNearOneKilohertz], 0.0f, 0.01f);
}

//==============================================================================================
TEST (GainMaskDisplay, CopiesTheEnginesMaskAndTheBypassState)
{
    ProbedProcessor probed;
    probed.processor.prepareToPlay (48000.0, 64);
    SNGainMaskDisplay display (probed.processor);

    // The probe's mask carries the newest sample of its last frame in every band.
    processSamples (probed.processor, std::vector<float> (256, 0.25f));
    display.timerCallback();
    EXPECT_EQ (display.getMaskGains(), std::vector<float> (24, 0.25f));
    EXPECT_FALSE (display.isShowingBypassed());

    probed.processor.bypassParam->setValueNotifyingHost (1.0f);
    display.timerCallback();
    EXPECT_TRUE (display.isShowingBypassed());
}

TEST (GainMaskDisplay, FollowsAnEngineWithAnotherBandCount)
{
    PlaceholderEngines engines;
    engines.fullBands = 128;
    engines.liteBands = 24;
    SNAudioProcessor processor (DereverbModel::Full, engines.make());
    SNGainMaskDisplay display (processor);
    display.setSize (400, 318);
    // The size is right before any tick, so the constructor already asks the engine for its band
    // count.
    EXPECT_EQ (display.getMaskGains().size(), 128u);

    ASSERT_TRUE (processor.setModel (DereverbModel::Lite, false));
    display.timerCallback();
    EXPECT_EQ (display.getMaskGains().size(), 24u);
    // Rendering after the switch checks that drawing copes with 24 bands where there were 128, not
    // just that the vector was resized.
    const auto image = renderComponent (display);
    EXPECT_TRUE (hasBluePixelInColumn (image, 200, 20, 318));
}

TEST (GainMaskDisplay, FlatMaskSitsAtZeroDecibelsAndBypassHidesIt)
{
    ProbedProcessor probed;
    SNGainMaskDisplay display (probed.processor);
    display.setSize (400, 360);

    // 0 dB is one ninth of the height from the top: y = 40.
    auto image = renderComponent (display);
    // The window covers rows 38 to 42, leaving room for the line's thickness and soft edges around
    // y = 40.
    EXPECT_TRUE (hasBluePixelInColumn (image, 200, 38, 43));
    EXPECT_FALSE (hasBluePixelInColumn (image, 200, 0, 37));

    probed.processor.bypassParam->setValueNotifyingHost (1.0f);
    // The parameter change is picked up by the tick; rendering straight after setting it could
    // still show the mask.
    display.timerCallback();
    image = renderComponent (display);
    for (const int x : { 100, 200, 300 })
        EXPECT_FALSE (hasBluePixelInColumn (image, x, 0, 360)) << x;
}

TEST (GainMaskDisplay, SpectrumLinePeaksWhereTheToneIs)
{
    ProbedProcessor probed;
    SNGainMaskDisplay display (probed.processor);
    display.setSize (400, 360);
    // Bypass removes the blue mask, which could otherwise brighten the pixels being measured.
    probed.processor.bypassParam->setValueNotifyingHost (1.0f);

    // Brightest pixel around where a -12 dB tone near 1 kHz peaks: a quarter of the height down.
    const float topHz = probed.processor.getEngine().getMaskBandCentreHz (23);
    // The top band's centre is the right end of the axis, so the same value and width as the
    // display's must be passed in. With a top of about 15667 Hz, the tone falls near x = 209 of
    // 400.
    const int toneX = (int) SNGainMaskDisplay::frequencyToX (43.0f * 48000.0f / 2048.0f, topHz, 400.0f);
    // Each call ticks first, so it measures whatever was processed just before it. The 5 by 11
    // pixel search tolerates rounding of the peak's position: -12 dB on the 48 dB scale is 90 of
    // 360 pixels down.
    auto brightestNearPeak = [&] {
        display.timerCallback();
        const auto image = renderComponent (display);
        float brightest = 0.0f;
        for (int x = toneX - 2; x <= toneX + 2; ++x)
            for (int y = 85; y <= 95; ++y)
                brightest = std::max (brightest, image.getPixelAt (x, y).getBrightness());
        return brightest;
    };

    const float withoutTone = brightestNearPeak();
    processSamples (probed.processor, sineOverFrame ((float) binNearOneKilohertz, std::pow (10.0f, -12.0f / 20.0f)));
    const float withTone = brightestNearPeak();
    EXPECT_LT (withoutTone, 0.42f);
    EXPECT_GT (withTone, 0.45f);
}

TEST (GainMaskDisplay, BandCentresAreReadAgainOnlyWhenTheEngineOrItsRateChanges)
{
    // Points to the engine made last, without owning it; the processor receives the unique_ptr. It
    // is declared before the processor because the factory lambda writes to it by reference.
    MovingCentresEngine* current = nullptr;
    SNAudioProcessor processor (DereverbModel::Full,
                                [&] (DereverbModel model) {
                                    auto engine = std::make_unique<MovingCentresEngine> (model == DereverbModel::Lite ? 0.5f : 1.0f);
                                    const auto bytes = PassThroughEngine::writeModel ({ { 48000, 64, 16 }, { 96000, 128, 32 } });
                                    engine->loadModel (bytes.data(), bytes.size());
                                    current = engine.get();
                                    return std::unique_ptr<pse::SNDereverbEngine> (std::move (engine));
                                });
    processor.prepareToPlay (48000.0, 64);
    SNGainMaskDisplay display (processor);
    display.setSize (400, 318);
    display.timerCallback();
    EXPECT_EQ (display.getBandCentresHz(), bandCentresOf (processor));

    // Ticks and paints of an unchanged engine ask it for nothing but the mask.
    const int queries = current->centreQueries;
    for (int tick = 0; tick < 3; ++tick)
    {
        display.timerCallback();
        renderComponent (display);
    }
    EXPECT_EQ (current->centreQueries, queries);

    processor.prepareToPlay (96000.0, 64);
    display.timerCallback();
    EXPECT_EQ (display.getBandCentresHz(), bandCentresOf (processor));
    // The last of 24 bands is centred at 23.5 / 24 of 16000 Hz, about 15666.7 Hz, and the doubled
    // rate doubles it to about 31333.3 Hz.
    EXPECT_FLOAT_EQ (display.getBandCentresHz().back(), 2.0f * 23.5f * 16000.0f / 24.0f);

    // The same band count, other centres.
    ASSERT_TRUE (processor.setModel (DereverbModel::Lite, false));
    display.timerCallback();
    EXPECT_EQ (display.getBandCentresHz(), bandCentresOf (processor));
    // The Lite scale halves the previous value, giving 15666.7 Hz. Since the band count is still
    // 24, a display that looked only for a changed count would keep the old centres.
    EXPECT_FLOAT_EQ (display.getBandCentresHz().back(), 0.5f * 2.0f * 23.5f * 16000.0f / 24.0f);
}
