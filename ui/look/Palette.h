#pragma once

#include <juce_graphics/juce_graphics.h>

/** The named colours every window of the program uses.

    Derived shades (darker, brighter, with another alpha) are computed where they are drawn,
    so that this list stays the single place where the program's colours are chosen.
*/
namespace Palette
{
inline const juce::Colour background { 0xff1c252c };
inline const juce::Colour surface { 0xff3c3d40 };
inline const juce::Colour outline { 0xff646568 };
inline const juce::Colour selection { 0xcc0161dc };
inline const juce::Colour textPrimary { 0xfff8fafb };
inline const juce::Colour textSecondary { 0xffa9aaac };
inline const juce::Colour accent { 0xfff0daa2 };
inline const juce::Colour red { 0xffff3b30 };
inline const juce::Colour yellow { 0xffffcc00 };
inline const juce::Colour blue { 0xff1badf8 };
inline const juce::Colour green { 0xff47c98f };
} // namespace Palette
