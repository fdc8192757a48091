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

/** True when the bytes are UTF-8 text as the standard defines it, without a zero byte: no
    overlong forms (0xC0 0x80 would decode to a zero inside the text), no surrogates, nothing
    above U+10FFFF, no sequence cut short. JUCE's own check lets some of these through, and its
    decoding then runs past the end of its buffers. */
bool isWellFormedText (const void* data, std::size_t size);
