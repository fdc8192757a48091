#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The program's small vector icons, stored as SVG text and parsed when a control needs one. */
namespace SNIcons
{
enum class Icon
{
    tick,
    plus,
    minus,
    info,
    gear
};

/** A new drawable of the icon, or null when its SVG does not parse. Message thread. */
std::unique_ptr<juce::Drawable> create (Icon icon);
} // namespace SNIcons
