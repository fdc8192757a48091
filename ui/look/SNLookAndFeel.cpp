/*
 * Supplies the colours, fonts and shapes for combo boxes, text fields, popup menus and ticks. The
 * constructor does the one-time work: it fills the colour table and turns the tick icon into a
 * path. The combo box drawing reads its colours back through the box itself, so a colour set on a
 * single box wins over the ones set here.
 */
#include "SNLookAndFeel.h"

#include "Palette.h"
#include "SNIcons.h"

SNLookAndFeel::SNLookAndFeel (float controlHeight, float popupMenuHeight)
    : controlFontHeight (controlHeight),
      popupMenuFontHeight (popupMenuHeight)
{
    const auto fieldBackground = Palette::surface.darker (0.18f);

    setColour (juce::ComboBox::backgroundColourId, fieldBackground);
    setColour (juce::ComboBox::outlineColourId, Palette::outline.withAlpha ((juce::uint8) 0xbf));
    setColour (juce::ComboBox::focusedOutlineColourId, Palette::accent);
    setColour (juce::ComboBox::textColourId, Palette::textPrimary);
    setColour (juce::ComboBox::arrowColourId, Palette::textSecondary);

    setColour (juce::TextEditor::backgroundColourId, fieldBackground);
    setColour (juce::TextEditor::outlineColourId, Palette::outline);
    setColour (juce::TextEditor::focusedOutlineColourId, Palette::accent);
    setColour (juce::TextEditor::textColourId, Palette::textPrimary);
    setColour (juce::TextEditor::highlightColourId, Palette::selection);
    setColour (juce::TextEditor::highlightedTextColourId, Palette::textPrimary);

    // Only the outline is kept; the drawable is freed at the end of this statement. If there is no
    // drawable, the path stays empty and getTickShape() falls back to JUCE's tick.
    if (auto tick = SNIcons::create (SNIcons::Icon::tick))
        tickPath = tick->getOutlineAsPath();
}

juce::Path SNLookAndFeel::getTickShape (float height)
{
    if (tickPath.isEmpty())
        return juce::LookAndFeel_V4::getTickShape (height);

    // Works on a copy because scaleToFit() changes the path in place and the member must serve
    // later calls with other heights. For height 10 the tick is fitted, proportions kept, into a
    // box 20 by 10.
    auto path = tickPath;
    path.scaleToFit (0.0f, 0.0f, height * 2.0f, height, true);
    return path;
}

juce::Font SNLookAndFeel::getPopupMenuFont()
{
    return juce::Font (popupMenuFontHeight, juce::Font::plain);
}

juce::Font SNLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return juce::Font (controlFontHeight, juce::Font::plain);
}

// In a box 100 wide the label runs from x 5 to 85, clear of the arrow that drawComboBox() puts
// between 88 and 94.
void SNLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // Leave the right-hand 15 pixels to the arrow.
    label.setBounds (5, 0, juce::jmax (box.getWidth() - 20, 0), box.getHeight());
    label.setFont (getComboBoxFont (box));
    label.setJustificationType (juce::Justification::centredLeft);
}

void SNLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool isButtonDown,
                                  int, int, int, int, juce::ComboBox& box)
{
    // The half-pixel inset centres the one-pixel outline on a row of pixels, so it stays sharp and
    // inside the component.
    const juce::Rectangle<float> body (0.5f, 0.5f, (float) width - 1.0f, (float) height - 1.0f);
    constexpr float cornerRadius = 3.0f;

    auto fill = box.findColour (juce::ComboBox::backgroundColourId);
    if (isButtonDown)
        fill = fill.brighter (0.1f);
    g.setColour (fill);
    g.fillRoundedRectangle (body, cornerRadius);

    // Passing true also counts focus held by a child, such as the label of an editable box.
    const bool focused = box.hasKeyboardFocus (true);
    g.setColour (box.findColour (focused ? juce::ComboBox::focusedOutlineColourId : juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle (body, cornerRadius, 1.0f);

    const float w = (float) width;
    const float midY = (float) height * 0.5f;
    juce::Path arrow;
    arrow.startNewSubPath (w - 12.0f, midY - 1.5f);
    arrow.lineTo (w - 9.0f, midY + 1.5f);
    arrow.lineTo (w - 6.0f, midY - 1.5f);

    g.setColour (box.findColour (juce::ComboBox::arrowColourId)
                     .withMultipliedAlpha (box.isEnabled() ? 1.0f : 0.35f));
    g.strokePath (arrow, juce::PathStrokeType (1.4f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}
