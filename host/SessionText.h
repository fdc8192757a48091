#pragma once

#include <juce_core/juce_core.h>

#include <optional>

// The texts of a saved session that come straight from the file: they are checked here, before
// anything trusts them.

/** A node id as saved: unsigned decimal over the whole 32-bit range. Older files wrote ids above
    the signed range as negative numbers, which stand for the same ids. Anything else, and 0 (no
    node), is no id. */
std::optional<juce::uint32> readUid (const juce::String& text);

/** A saved instance state in JUCE's base64 form ("size.characters"), or an empty block when the
    text is not a sound one: the size must be a plain count that its characters can carry. */
juce::MemoryBlock decodeState (const juce::String& text);
