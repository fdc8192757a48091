// Draws the product logo (900 x 300 PNG) embedded in the instance editor.
//
//   sonolve-make-logo resources/images/logo.png
//
// The mark is a row of rounded bars, a voice's level seen from afar, next to the product name
// in the platform's plain sans-serif, all on the window background so the editor shows no box.

#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>

namespace
{
const juce::Colour background { 0xff1c252c };
const juce::Colour nameColour { 0xfff8fafb };
const juce::Colour markColour { 0xfff0daa2 };

juce::Image drawLogo()
{
    constexpr int width = 900;
    constexpr int height = 300;
    juce::Image image (juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (background);

    const juce::Font nameFont (juce::Font::getDefaultSansSerifFontName(), 150.0f, juce::Font::bold);
    const juce::String name ("Sonolve");
    const float nameWidth = nameFont.getStringWidthFloat (name);

    // Bar heights as fractions of the mark's height: loud in the middle, as a spoken syllable.
    const float barHeights[] = { 0.30f, 0.62f, 1.0f, 0.74f, 0.42f };
    constexpr float barWidth = 16.0f;
    constexpr float barGap = 11.0f;
    constexpr float markHeight = 120.0f;
    const float markWidth = 5.0f * barWidth + 4.0f * barGap;
    constexpr float markToName = 34.0f;

    const float left = ((float) width - (markWidth + markToName + nameWidth)) * 0.5f;
    const float centreY = (float) height * 0.5f;

    g.setColour (markColour);
    for (int i = 0; i < 5; ++i)
    {
        const float h = markHeight * barHeights[i];
        g.fillRoundedRectangle (left + (float) i * (barWidth + barGap), centreY - h * 0.5f, barWidth, h, barWidth * 0.5f);
    }

    g.setColour (nameColour);
    g.setFont (nameFont);
    g.drawText (name, juce::Rectangle<float> (left + markWidth + markToName, 0.0f, nameWidth + 4.0f, (float) height),
                juce::Justification::centredLeft, false);
    return image;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: sonolve-make-logo OUTPUT.png\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    const juce::File output = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    output.deleteFile();
    juce::FileOutputStream stream (output);
    juce::PNGImageFormat png;
    if (! stream.openedOk() || ! png.writeImageToStream (drawLogo(), stream))
    {
        std::cerr << "could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
