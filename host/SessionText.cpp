#include "SessionText.h"

#include <limits>

namespace
{
/** The number of bytes that a text in JUCE's base64 form ("size.characters") says it holds, or
    -1 when the prefix is not a plain count or promises more than its characters can carry. The
    prefix sizes the block before anything is decoded: trusted, "-5.A" or "4000000000.A" ask for
    gigabytes and end the program. */
juce::int64 base64Size (const juce::String& text)
{
    const int dot = text.indexOfChar ('.');
    if (dot <= 0 || dot > 10)
        return -1;

    const auto prefix = text.substring (0, dot);
    if (! prefix.containsOnly ("0123456789"))
        return -1;

    // Every character from '+' to 'z' carries six bits (JUCE's alphabet is ".A-Za-z0-9+");
    // the decoder skips the others.
    juce::int64 characters = 0;
    for (auto c : text.substring (dot + 1))
        characters += c >= '+' && c <= 'z' ? 1 : 0;

    const auto size = prefix.getLargeIntValue();
    return size * 8 <= characters * 6 ? size : -1;
}
} // namespace

std::optional<juce::uint32> readUid (const juce::String& text)
{
    const auto trimmed = text.trim();
    const auto digits = trimmed.startsWithChar ('-') ? trimmed.substring (1) : trimmed;
    if (digits.isEmpty() || digits.length() > 10 || ! digits.containsOnly ("0123456789"))
        return std::nullopt;

    const auto value = trimmed.getLargeIntValue();
    if (value < std::numeric_limits<juce::int32>::min() || value > std::numeric_limits<juce::uint32>::max() || value == 0)
        return std::nullopt;

    return (juce::uint32) value;
}

juce::MemoryBlock decodeState (const juce::String& text)
{
    juce::MemoryBlock block;
    if (base64Size (text) < 0 || ! block.fromBase64Encoding (text))
        block.reset();
    return block;
}
