#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A pill-shaped on/off switch with a text on each side.

    The text that names the current state is the bright one: the left text in white while the
    switch is off, the right text in the accent colour while it is on. The owner makes clicks
    toggle it (setClickingTogglesState).
*/
class SNToggleButton : public juce::ToggleButton
{
public:
    SNToggleButton (const juce::String& offLabel, const juce::String& onLabel);

    const juce::String& getOffLabel() const { return offLabel; }
    const juce::String& getOnLabel() const { return onLabel; }

    static constexpr int trackWidth = 50;
    static constexpr int trackHeight = 30;
    static constexpr float knobDiameter = 27.0f;

    /** The track's top-left corner for a switch of the given size; x is negative when the switch
        is narrower than its track. */
    static juce::Point<float> trackOrigin (int width, int height);

    /** Where each side's text goes for a switch of the given size. */
    static juce::Rectangle<float> offLabelArea (int width, int height);
    static juce::Rectangle<float> onLabelArea (int width, int height);

    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::String offLabel;
    juce::String onLabel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNToggleButton)
};
