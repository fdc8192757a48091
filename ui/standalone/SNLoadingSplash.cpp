/*
 * Paints a small start-up window with the product name, a count and a progress bar. setProgress()
 * stores two numbers, and getText() and getFraction() turn them into what paint() draws.
 */
#include "SNLoadingSplash.h"

#include "Palette.h"
#include "SonolveIdentity.h"

SNLoadingSplash::SNLoadingSplash()
{
    setOpaque (true);
    setSize (360, 96);
}

void SNLoadingSplash::setProgress (int builtSoFar, int totalToBuild)
{
    built = builtSoFar;
    total = totalToBuild;
    // This only marks the window for drawing; the new count appears once the caller lets the
    // message loop run.
    repaint();
}

void SNLoadingSplash::show()
{
    addToDesktop (juce::ComponentPeer::windowIsTemporary);
    centreWithSize (getWidth(), getHeight());
    setAlwaysOnTop (true);
    setVisible (true);
    toFront (false);
}

juce::String SNLoadingSplash::getText() const
{
    return juce::translate ("Loading instances: {count} of {total}")
        .replace ("{count}", juce::String (built))
        .replace ("{total}", juce::String (total));
}

void SNLoadingSplash::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
    g.setColour (Palette::outline);
    g.drawRect (getLocalBounds());

    auto area = getLocalBounds().reduced (20, 14);
    g.setColour (Palette::textPrimary);
    g.setFont (juce::Font (18.0f, juce::Font::bold));
    g.drawText (SonolveIdentity::productName, area.removeFromTop (26), juce::Justification::centredLeft, false);

    g.setColour (Palette::textSecondary);
    g.setFont (juce::Font (14.0f, juce::Font::plain));
    g.drawText (getText(), area.removeFromTop (24), juce::Justification::centredLeft, true);

    // With 5 of 20 built, the accent fills a quarter of the 320-pixel bar, 80 pixels; a total of 0
    // leaves it empty.
    const auto bar = area.removeFromBottom (6).toFloat();
    g.setColour (Palette::surface);
    g.fillRoundedRectangle (bar, 3.0f);
    g.setColour (Palette::accent);
    g.fillRoundedRectangle (bar.withWidth (bar.getWidth() * getFraction()), 3.0f);
}
