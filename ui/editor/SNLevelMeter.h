#pragma once

#include "SNAudioProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** A vertical peak meter of one side of an instance: its input or its output.

    Sixty times a second it reads the processor's last block peak, lets the bar rise at once and
    fall at about 39 dB per second, and holds the highest peak for about 0.77 s before letting it
    fall too. The scale from -60 to 0 dB is compressed towards the bottom, so that the working
    range around -18 dB takes the upper half of the bar. The scale sits on the side that faces
    the middle of the editor.
*/
class SNLevelMeter : public juce::Component,
                     public juce::Timer
{
public:
    static constexpr float floorDb = -60.0f;
    static constexpr float fallPerTickDb = 0.625f;
    static constexpr float holdFallPerTickDb = 0.875f;
    static constexpr int holdTicksAfterPeak = 48;
    static constexpr int timerIntervalMs = 16;

    static const juce::Colour meterGreen;
    static const juce::Colour meterYellow;
    static const juce::Colour meterRed;

    SNLevelMeter (SNAudioProcessor& processor, bool isInput);
    ~SNLevelMeter() override;

    /** Height fraction of a level on the bar: 0 at -60 dB, 0.5 at -18 dB, 1 at 0 dB. */
    static float meterPosition (float db);

    /** One step of the ballistics: reads the peak, moves the level and the hold, repaints.
        Message thread; the timer calls it every 16 ms. */
    void timerCallback() override;

    float getLevelDb() const { return levelDb; }
    float getHoldDb() const { return holdDb; }

    /** The bar, and the area of the scale's numbers, for the meter's current size. */
    juce::Rectangle<int> getBarBounds() const;
    juce::Rectangle<int> getScaleBounds() const;

    void paint (juce::Graphics& g) override;

private:
    float yOfLevel (float db) const;

    SNAudioProcessor& processor;
    const bool isInput;
    float levelDb = floorDb;
    float holdDb = floorDb;
    int holdTicks = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNLevelMeter)
};
