#include "SessionText.h"

#include <cstdint>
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

bool isWellFormedText (const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    std::size_t i = 0;
    while (i < size)
    {
        const auto lead = bytes[i];
        if (lead == 0)
            return false;
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        // The sequence's length and the smallest and largest second byte its lead allows
        // (the bounds that exclude overlong forms, surrogates and code points past U+10FFFF).
        int length = 0;
        std::uint8_t low = 0x80, high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            length = 3;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            length = 4;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        }
        else
        {
            return false;
        }

        if (size - i < (std::size_t) length || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (int k = 2; k < length; ++k)
            if ((bytes[i + (std::size_t) k] & 0xc0) != 0x80)
                return false;
        i += (std::size_t) length;
    }
    return true;
}
