// The texts a saved session hands over as they are: instance states in JUCE's base64 form and
// node ids. Thousands of inputs a second, where the whole-session target builds instances and
// manages a few; sizes, prefixes and huge counts are its business (see dicts/).

#include "SessionText.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // The program reads only UTF-8 text without zero bytes (anything else is set aside unread).
    if (! isWellFormedText (data, size))
        return -1;

    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

    // A decoded state never outgrows what its text can carry.
    const auto state = decodeState (text);
    if ((juce::int64) state.getSize() * 8 > (juce::int64) text.length() * 6)
        std::abort();

    if (const auto uid = readUid (text); uid.has_value() && *uid == 0)
        std::abort();

    return 0;
}
