/*
 * Shows the peak level of one side of an instance as a coloured bar with a hold line and a dB
 * scale. Each timer tick turns the processor's peak into decibels, moves the bar level and then
 * the hold, and requests a repaint. Painting maps both through one compressed scale onto a bar
 * whose rectangle is worked out afresh from the component's size. Input and output meters share
 * all of this and differ in the peak they read, their caption and their mirrored layout.
 */
#include "SNLevelMeter.h"

#include "Palette.h"

#include <cmath>

const juce::Colour SNLevelMeter::meterGreen { 0xff3c9100 };
const juce::Colour SNLevelMeter::meterYellow { 0xffc0f000 };
const juce::Colour SNLevelMeter::meterRed { 0xffff1000 };

namespace
{
constexpr float yellowFromDb = -18.0f;
constexpr float redFromDb = -6.0f;

// Half the height in pixels of the blend between two segment colours.
constexpr float joinHalfHeight = 10.0f;

// Colours the hold line. A level exactly on a threshold takes the upper colour, so -6 dB is red.
juce::Colour segmentColour (float db)
{
    if (db >= redFromDb)
        return SNLevelMeter::meterRed;
    if (db >= yellowFromDb)
        return SNLevelMeter::meterYellow;
    return SNLevelMeter::meterGreen;
}
} // namespace

SNLevelMeter::SNLevelMeter (SNAudioProcessor& processorToMeter, bool meterInput)
    : processor (processorToMeter),
      isInput (meterInput)
{
    setOpaque (false);
    startTimer (timerIntervalMs);
}

SNLevelMeter::~SNLevelMeter()
{
    stopTimer();
}

// Levels outside -60 to 0 dB are clamped. At 0 dB the inner logarithm is log 1 = 0, giving 1; at
// -60 dB the two logarithms are equal, giving 0. Halfway in decibels, -30 dB reaches only about
// 0.31 of the height.
float SNLevelMeter::meterPosition (float db)
{
    // A logarithmic squeeze of the dB scale: 40/9 puts -18 dB exactly halfway, since
    // 1 + (40/9) * 0.3 = 7/3 and (7/3)^2 = 49/9.
    const float u = juce::jlimit (0.0f, 1.0f, (db - floorDb) / -floorDb);
    return 1.0f - std::log (1.0f + (40.0f / 9.0f) * (1.0f - u)) / std::log (49.0f / 9.0f);
}

void SNLevelMeter::timerCallback()
{
    const float peak = isInput ? processor.getInputPeak() : processor.getOutputPeak();
    // A NaN peak fails the comparison and reads as silence.
    const float db = juce::jlimit (floorDb, 0.0f, peak > 0.0f ? 20.0f * std::log10 (peak) : floorDb);

    // Since db is never below floorDb, the falling level stops there without a check of its own.
    levelDb = juce::jmax (levelDb - fallPerTickDb, db);

    // A peak equal to the held one also restarts the wait. After a peak, 48 ticks count down to
    // zero and the 49th is the first to lower the line.
    if (holdDb <= db)
    {
        holdDb = db;
        holdTicks = holdTicksAfterPeak;
    }
    else if (holdTicks < 1)
    {
        // The hold falls faster than the bar, so it is stopped at levelDb, which must already be
        // updated for this tick. This keeps the line from sinking into the bar.
        holdDb = juce::jmax (holdDb - holdFallPerTickDb, levelDb);
    }
    else
    {
        --holdTicks;
    }

    repaint();
}

// Takes 8 pixels off each dimension and 19 more off the height for the caption. A 60 by 200 meter
// gets a bar 18 wide and 173 high, at x = 8 for the input and x = 34 for the output, which leaves
// 8 pixels to the outer edge on both.
juce::Rectangle<int> SNLevelMeter::getBarBounds() const
{
    const int innerWidth = juce::jmax (getWidth() - 8, 0);
    const int innerHeight = juce::jmax (getHeight() - 8, 0);
    const int barHeight = juce::jmax (innerHeight - 19, 0);
    const int barWidth = juce::jmin (innerWidth, 18);
    const int rest = innerWidth - barWidth;
    return { isInput ? 8 : rest, 4, barWidth, barHeight };
}

// Repeats the arithmetic of getBarBounds(), so the two must change together. In the same 60-pixel
// meter the numbers are 26 wide, from x = 30 for the input and x = 4 for the output.
juce::Rectangle<int> SNLevelMeter::getScaleBounds() const
{
    const int innerWidth = juce::jmax (getWidth() - 8, 0);
    const int innerHeight = juce::jmax (getHeight() - 8, 0);
    const int barHeight = juce::jmax (innerHeight - 19, 0);
    const int barWidth = juce::jmin (innerWidth, 18);
    const int rest = innerWidth - barWidth;
    const int gap = juce::jmin (rest, 8);
    return { isInput ? barWidth + 4 + gap : 4, 4, rest - gap, barHeight };
}

float SNLevelMeter::yOfLevel (float db) const
{
    const auto bar = getBarBounds();
    return (float) bar.getBottom() - meterPosition (db) * (float) bar.getHeight();
}

void SNLevelMeter::paint (juce::Graphics& g)
{
    const auto bar = getBarBounds();
    const auto scale = getScaleBounds();
    const auto well = bar.withX (bar.getX() - 1).withWidth (bar.getWidth() + 2);

    g.setColour (Palette::background);
    g.fillRect (well);
    g.setColour (Palette::outline);
    g.drawRect (well, 1);

    const float left = (float) bar.getX();
    const float width = (float) bar.getWidth();
    const float bottom = (float) bar.getBottom();
    const float yLevel = yOfLevel (levelDb);
    const float yYellow = yOfLevel (yellowFromDb);
    const float yRed = yOfLevel (redFromDb);

    auto fillBetween = [&] (float top, float lower) {
        if (lower > top)
            g.fillRect (juce::Rectangle<float> (left, top, width, lower - top));
    };

    // The segments stack: at -12 dB green fills up to the -18 dB mark, yellow continues to -12 dB
    // and red is left out.
    if (levelDb > floorDb)
    {
        g.setColour (meterGreen);
        fillBetween (yOfLevel (juce::jmin (levelDb, yellowFromDb)), bottom);
    }
    if (levelDb > yellowFromDb)
    {
        g.setColour (meterYellow);
        fillBetween (yOfLevel (juce::jmin (levelDb, redFromDb)), yYellow);
    }
    if (levelDb > redFromDb)
    {
        g.setColour (meterRed);
        fillBetween (yLevel, yRed);
    }

    // Blend each change of colour over 20 pixels, but only as far as the level reaches.
    auto softJoin = [&] (float markY, juce::Colour above, juce::Colour below) {
        const float top = juce::jmax (yLevel, markY - joinHalfHeight);
        if (top < markY + joinHalfHeight)
        {
            // The gradient always spans the full 20 pixels around the mark, even when less is
            // filled, so the colour at a given height does not shift as the level moves.
            g.setGradientFill (juce::ColourGradient (above, 0.0f, markY - joinHalfHeight,
                                                     below, 0.0f, markY + joinHalfHeight, false));
            fillBetween (top, markY + joinHalfHeight);
        }
    };
    softJoin (yYellow, meterYellow, meterGreen);
    softJoin (yRed, meterRed, meterYellow);

    g.setColour (Palette::textSecondary);
    g.setFont (juce::Font (9.0f, juce::Font::plain));
    // Either way the three-pixel ticks stand one pixel clear of the well's edge.
    const int tickEnd = isInput ? bar.getRight() + 5 : bar.getX() - 2;
    const auto labelJustification = isInput ? juce::Justification::centredLeft : juce::Justification::centredRight;

    for (const float markDb : { -6.0f, -18.0f, -30.0f, -60.0f })
    {
        const int y = juce::roundToInt (yOfLevel (markDb));
        g.fillRect (tickEnd - 3, y, 3, 1);
        // The bottom label sits above its mark so that it stays inside the meter.
        const int labelTop = markDb <= floorDb ? y - 12 : y - 6;
        g.drawText (juce::String (juce::roundToInt (markDb)), scale.getX(), labelTop, scale.getWidth(), 12,
                    labelJustification, false);
    }

    // At -60 dB the position is the bar's bottom, one row past its last, so it is pulled up by
    // one. The inner jmax keeps the limits in order when the bar has no height.
    const int holdY = juce::jlimit (bar.getY(), juce::jmax (bar.getBottom() - 1, bar.getY()),
                                    juce::roundToInt (yOfLevel (holdDb)));
    g.setColour (segmentColour (holdDb).brighter (0.35f));
    g.fillRect (well.getX(), holdY, well.getWidth(), 1);

    const int innerHeight = juce::jmax (getHeight() - 8, 0);
    g.setColour (Palette::textSecondary);
    g.setFont (juce::Font (11.0f, juce::Font::plain));
    // Starting 10 pixels left of the bar with a width of 38 centres the caption under an 18-pixel
    // bar.
    g.drawText (juce::translate (isInput ? "Input" : "Output"),
                bar.getX() - 10, juce::jmax (innerHeight - 15, 0) + 4, 38, 14,
                juce::Justification::centred, false);
}
