#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The program's visual style on top of JUCE's dark V4 scheme: flat rounded combo boxes, text
    fields in the palette's colours, popup-menu and combo-box fonts of a chosen height, and the
    program's own tick glyph.

    One instance is the application-wide default; windows that need smaller controls (the
    instance rows) own another with smaller fonts. An owner that sets one on its components
    clears it again before destroying it.
*/
class SNLookAndFeel : public juce::LookAndFeel_V4
{
public:
    SNLookAndFeel (float controlFontHeight, float popupMenuFontHeight);

    juce::Path getTickShape (float height) override;
    juce::Font getPopupMenuFont() override;
    void drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                       int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont (juce::ComboBox& box) override;
    void positionComboBoxText (juce::ComboBox& box, juce::Label& label) override;

private:
    juce::Path tickPath;
    float controlFontHeight;
    float popupMenuFontHeight;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNLookAndFeel)
};
