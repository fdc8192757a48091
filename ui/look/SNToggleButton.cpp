/*
 * Paints a switch with its track centred and one label on each side. trackOrigin() is the single
 * source of position: the label areas and the painting derive from it, so they stay aligned at any
 * size. The on/off state is read from the button at each paint and is not changed here.
 */
#include "SNToggleButton.h"

#include "Palette.h"

namespace
{
constexpr float labelGap = 10.0f;
} // namespace

SNToggleButton::SNToggleButton (const juce::String& offText, const juce::String& onText)
    : offLabel (offText),
      onLabel (onText)
{
}

// For a switch 200 by 40 the track starts at (75, 5). The off label then ends at x 65 and the on
// label starts at 135, both 65 wide.
juce::Point<float> SNToggleButton::trackOrigin (int width, int height)
{
    return { (float) (width - trackWidth) * 0.5f, (float) (height - trackHeight) * 0.5f };
}

juce::Rectangle<float> SNToggleButton::offLabelArea (int width, int height)
{
    const auto origin = trackOrigin (width, height);
    // At width 60 the track starts at x 5, which would leave -5 for the text, so the area becomes
    // empty instead.
    return { 0.0f, 0.0f, juce::jmax (origin.x - labelGap, 0.0f), (float) height };
}

juce::Rectangle<float> SNToggleButton::onLabelArea (int width, int height)
{
    const float left = trackOrigin (width, height).x + (float) trackWidth + labelGap;
    return { left, 0.0f, juce::jmax ((float) width - left, 0.0f), (float) height };
}

void SNToggleButton::paintButton (juce::Graphics& g, bool, bool)
{
    const int width = getWidth();
    const int height = getHeight();
    const bool on = getToggleState();
    const auto origin = trackOrigin (width, height);

    g.setColour (on ? Palette::accent : Palette::outline.withAlpha ((juce::uint8) 0xbf));
    g.fillRoundedRectangle (origin.x, origin.y, (float) trackWidth, (float) trackHeight, (float) trackHeight * 0.5f);

    const float radius = knobDiameter * 0.5f;
    // The two centres mirror each other across the 50-pixel track: 33.5 is 50 - 16.5. With a
    // radius of 13.5 the knob stays 3 pixels from either end.
    const float centreX = origin.x + (on ? 33.5f : 16.5f);
    const float centreY = origin.y + 15.0f;
    g.setColour (juce::Colour (0x2e000000));
    // A shadow one pixel lower, drawn before the knob so that only its lower rim shows.
    g.fillEllipse (centreX - radius, centreY - radius + 1.0f, knobDiameter, knobDiameter);
    g.setColour (Palette::textPrimary);
    g.fillEllipse (centreX - radius, centreY - radius, knobDiameter, knobDiameter);

    g.setFont (juce::Font (15.0f, juce::Font::plain));
    g.setColour (on ? Palette::textSecondary : Palette::textPrimary);
    g.drawText (offLabel, offLabelArea (width, height), juce::Justification::centredRight, true);
    g.setColour (on ? Palette::accent : Palette::textSecondary);
    g.drawText (onLabel, onLabelArea (width, height), juce::Justification::centredLeft, true);
}
