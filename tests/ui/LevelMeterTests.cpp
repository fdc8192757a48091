/*
 * Checks the level meter's scale, layout, fall and hold behaviour, and painted bar. A block sent
 * through processSamples leaves a peak in the processor, and each direct call to timerCallback
 * moves the shown level and the hold one step, so the expected values are worked out per tick. A
 * meter reads either the input or the output side, chosen by its second constructor argument.
 */
#include "SNLevelMeter.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

//==============================================================================================
TEST (LevelMeter, PositionSqueezesTheScaleTowardsTheBottom)
{
    struct Case
    {
        float db, position, tolerance;
    };
    // An even scale would put -30 dB at 0.5 and -18 dB at 0.7; the lower positions here give more
    // of the bar to the loud end. The wider tolerances belong to positions rounded to three
    // digits, and the last two cases clamp to the ends.
    const Case cases[] = {
        { -60.0f, 0.0f, 1e-6f },
        { -30.0f, 0.31f, 0.001f },
        { -18.0f, 0.5f, 1e-6f },
        { -6.0f, 0.783f, 0.001f },
        { 0.0f, 1.0f, 1e-6f },
        { -90.0f, 0.0f, 1e-6f },
        { 6.0f, 1.0f, 1e-6f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (SNLevelMeter::meterPosition (c.db), c.position, c.tolerance) << c.db;
}

TEST (LevelMeter, BarAndScaleAtTheEditorsMeterSize)
{
    ProbedProcessor probed;
    SNLevelMeter input (probed.processor, true);
    SNLevelMeter output (probed.processor, false);
    input.setSize (54, 296);
    output.setSize (54, 296);

    // The two layouts mirror each other across the 54 pixels: the input bar starts 8 from the
    // left, the output bar ends 8 from the right (28 + 18 = 46), and a 4-pixel gap parts bar and
    // scale. Height is 296 less 4 above and 23 below, which is 269.
    EXPECT_EQ (input.getBarBounds(), juce::Rectangle<int> (8, 4, 18, 269));
    EXPECT_EQ (input.getScaleBounds(), juce::Rectangle<int> (30, 4, 20, 269));
    EXPECT_EQ (output.getBarBounds(), juce::Rectangle<int> (28, 4, 18, 269));
    EXPECT_EQ (output.getScaleBounds(), juce::Rectangle<int> (4, 4, 20, 269));

    // Smaller than its margins: nothing goes negative.
    input.setSize (6, 10);
    EXPECT_EQ (input.getBarBounds(), juce::Rectangle<int> (8, 4, 0, 0));
    EXPECT_EQ (input.getScaleBounds().getWidth(), 0);
}

TEST (LevelMeter, RunsOnItsOwnSixtyHertzTimer)
{
    ProbedProcessor probed;
    SNLevelMeter meter (probed.processor, true);
    EXPECT_TRUE (meter.isTimerRunning());
    // 1000 / 60 in whole milliseconds is 16.
    EXPECT_EQ (meter.getTimerInterval(), 16);
    EXPECT_FALSE (meter.isOpaque());
}

TEST (LevelMeter, FullScaleBlockThenSilence)
{
    ProbedProcessor probed;
    SNLevelMeter meter (probed.processor, true);

    meter.timerCallback();
    EXPECT_FLOAT_EQ (meter.getLevelDb(), -60.0f);
    EXPECT_FLOAT_EQ (meter.getHoldDb(), -60.0f);

    processSamples (probed.processor, blockAtLevel (0.0f));
    meter.timerCallback();
    EXPECT_FLOAT_EQ (meter.getLevelDb(), 0.0f);
    EXPECT_FLOAT_EQ (meter.getHoldDb(), 0.0f);

    processSamples (probed.processor, std::vector<float> (256, 0.0f));

    // Tick number after the peak: the level falls 0.625 dB a tick at once; the hold stays for
    // 48 ticks, then falls 0.875 dB a tick, never below the level; both settle at -60.
    struct Expected
    {
        int tick;
        float level, hold;
    };
    // The rows must be in rising tick order, because the loop below only moves forward. Worked
    // values: 48 * 0.625 = 30 dB of fall at tick 48; at tick 116 the hold has fallen for 68 ticks,
    // 68 * 0.875 = 59.5 dB; one more step would reach -60.375 and stops at -60.
    const Expected expected[] = {
        { 1, -0.625f, 0.0f },
        { 48, -30.0f, 0.0f },
        { 49, -30.625f, -0.875f },
        { 50, -31.25f, -1.75f },
        { 96, -60.0f, -42.0f },
        { 116, -60.0f, -59.5f },
        { 117, -60.0f, -60.0f },
        { 300, -60.0f, -60.0f },
    };

    int tick = 0;
    for (const auto& e : expected)
    {
        while (tick < e.tick)
        {
            meter.timerCallback();
            ++tick;
        }
        EXPECT_NEAR (meter.getLevelDb(), e.level, 1e-3f) << "tick " << e.tick;
        EXPECT_NEAR (meter.getHoldDb(), e.hold, 1e-3f) << "tick " << e.tick;
    }
}

TEST (LevelMeter, HoldFallsNoLowerThanTheLevelAndRestartsOnANewPeak)
{
    ProbedProcessor probed;
    SNLevelMeter meter (probed.processor, true);

    processSamples (probed.processor, blockAtLevel (-6.0f));
    meter.timerCallback();
    // One block is enough for all 100 ticks: the meter keeps reading -10 dB until other audio is
    // processed. The level arrives on the 7th tick (4 / 0.625 = 6.4), the hold on the 53rd, after
    // 48 ticks of waiting and 5 of falling.
    processSamples (probed.processor, blockAtLevel (-10.0f));
    for (int i = 0; i < 100; ++i)
        meter.timerCallback();

    // The level stopped falling at the steady -10 dB, and the hold came down onto it.
    EXPECT_NEAR (meter.getLevelDb(), -10.0f, 1e-3f);
    EXPECT_NEAR (meter.getHoldDb(), -10.0f, 1e-3f);

    processSamples (probed.processor, blockAtLevel (-3.0f));
    meter.timerCallback();
    processSamples (probed.processor, blockAtLevel (-20.0f));
    // The earlier hold had long run out, so staying at -3 dB for 48 more ticks shows that the new
    // peak restarted the count. The next tick takes the first 0.875 dB step.
    for (int i = 0; i < 48; ++i)
        meter.timerCallback();
    EXPECT_NEAR (meter.getHoldDb(), -3.0f, 1e-3f);
    meter.timerCallback();
    EXPECT_NEAR (meter.getHoldDb(), -3.875f, 1e-3f);
}

TEST (LevelMeter, PeaksOutsideTheScaleAreClamped)
{
    struct Case
    {
        float peak, shownDb;
    };
    // A peak of 4 is about +12 dB and 1e-6 is -120 dB, both off the scale; zero has no finite
    // decibel value and must still show the bottom.
    const Case cases[] = { { 4.0f, 0.0f }, { 1.0e-6f, -60.0f }, { 0.0f, -60.0f } };

    for (const auto& c : cases)
    {
        // A new meter for each case, since one that had shown 0 dB would fall only 0.625 dB on the
        // next tick.
        ProbedProcessor probed;
        SNLevelMeter meter (probed.processor, true);
        processSamples (probed.processor, { c.peak });
        meter.timerCallback();
        EXPECT_FLOAT_EQ (meter.getLevelDb(), c.shownDb) << c.peak;
        EXPECT_FLOAT_EQ (meter.getHoldDb(), c.shownDb) << c.peak;
    }
}

TEST (LevelMeter, EachMeterReadsItsOwnSide)
{
    // The probe engine outputs silence until its first analysis result.
    ProbedProcessor probed;
    probed.processor.prepareToPlay (48000.0, 8);
    SNLevelMeter input (probed.processor, true);
    SNLevelMeter output (probed.processor, false);

    processSamples (probed.processor, std::vector<float> (8, 0.5f));
    input.timerCallback();
    output.timerCallback();

    EXPECT_NEAR (input.getLevelDb(), -6.02f, 0.01f);
    EXPECT_FLOAT_EQ (output.getLevelDb(), -60.0f);
}

TEST (LevelMeter, EighteenDecibelsFillsTheBarToItsMiddle)
{
    ProbedProcessor probed;
    SNLevelMeter meter (probed.processor, true);
    meter.setSize (54, 296);
    processSamples (probed.processor, blockAtLevel (-18.0f));
    meter.timerCallback();

    const auto bar = meter.getBarBounds();
    // With the bar at y = 4 and 269 high, this is 4 + 134 = 138. The rows checked keep a small
    // distance from it, so rounding of the fill's edge does not decide the result.
    const int middle = bar.getY() + bar.getHeight() / 2;
    const auto image = renderComponent (meter);
    const int x = bar.getCentreX();

    // Empty above the middle; just below it the soft join blends towards yellow, further down
    // the bar is plain green.
    EXPECT_EQ (image.getPixelAt (x, middle - 2), Palette::background);
    const auto join = image.getPixelAt (x, middle + 3);
    EXPECT_NE (join, Palette::background);
    EXPECT_GT (join.getRed(), SNLevelMeter::meterGreen.getRed());
    EXPECT_EQ (image.getPixelAt (x, middle + 12), SNLevelMeter::meterGreen);
    EXPECT_EQ (image.getPixelAt (x, bar.getBottom() - 2), SNLevelMeter::meterGreen);
}
