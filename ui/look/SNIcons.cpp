/*
 * Looks up the embedded SVG data for an icon and parses it into a drawable. Nothing is cached, so
 * each call parses again and the caller owns a separate object.
 */
#include "SNIcons.h"

#include "SonolveUiData.h"

namespace SNIcons
{
std::unique_ptr<juce::Drawable> create (Icon icon)
{
    // These defaults survive the switch when the value matches no case, and the check after it
    // then returns null.
    const char* data = nullptr;
    int size = 0;

    switch (icon)
    {
        case Icon::tick:
            data = SonolveUiData::tick_svg;
            size = SonolveUiData::tick_svgSize;
            break;
        case Icon::plus:
            data = SonolveUiData::plus_svg;
            size = SonolveUiData::plus_svgSize;
            break;
        case Icon::minus:
            data = SonolveUiData::minus_svg;
            size = SonolveUiData::minus_svgSize;
            break;
        case Icon::info:
            data = SonolveUiData::info_svg;
            size = SonolveUiData::info_svgSize;
            break;
        case Icon::gear:
            data = SonolveUiData::gear_svg;
            size = SonolveUiData::gear_svgSize;
            break;
    }

    if (data == nullptr || size <= 0)
        return {};

    return juce::Drawable::createFromImageData (data, (size_t) size);
}
} // namespace SNIcons
