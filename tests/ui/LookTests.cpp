/*
 * Checks the look of the shared controls: icons, the look-and-feel's colours, fonts and combo
 * boxes, and the push and toggle buttons. Layout is tested as plain rectangles, while painted
 * states are drawn into an image and sampled at a few pixels. Some tests call the drawing methods
 * directly with hover or press flags, so no mouse input is needed; others render the whole
 * component. Translucent colours are compared after blending them over the window background,
 * within a small tolerance, through overBackground and expectNear.
 */
#include "Palette.h"
#include "SNButton.h"
#include "SNIcons.h"
#include "SNLookAndFeel.h"
#include "SNToggleButton.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace
{
juce::Colour pixel (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y);
}

/** What a colour looks like composited over the window background. */
juce::Colour overBackground (juce::Colour colour)
{
    return Palette::background.overlaidWith (colour);
}

// Compares the three colour channels one by one and leaves alpha out. The tolerance of 2 out of
// 255 absorbs rounding in blending, and each message prints both full colours, since a single
// differing channel says little.
void expectNear (juce::Colour actual, juce::Colour expected, int tolerance = 2)
{
    EXPECT_NEAR (actual.getRed(), expected.getRed(), tolerance) << actual.toDisplayString (true) << " vs " << expected.toDisplayString (true);
    EXPECT_NEAR (actual.getGreen(), expected.getGreen(), tolerance) << actual.toDisplayString (true) << " vs " << expected.toDisplayString (true);
    EXPECT_NEAR (actual.getBlue(), expected.getBlue(), tolerance) << actual.toDisplayString (true) << " vs " << expected.toDisplayString (true);
}

bool sameImage (const juce::Image& a, const juce::Image& b)
{
    // Size is compared first, so the loops below read only pixels that exist in both images. The
    // match is exact, without tolerance.
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}
} // namespace

//==============================================================================================
TEST (Icons, EveryIconParsesIntoAVisibleShapeInsideItsViewBox)
{
    struct Case
    {
        SNIcons::Icon icon;
        float viewBox;
    };
    // clang-format off
    const Case cases[] = { { SNIcons::Icon::tick, 16.0f }, { SNIcons::Icon::plus, 16.0f }, { SNIcons::Icon::minus, 16.0f },
                           { SNIcons::Icon::info, 16.0f }, { SNIcons::Icon::gear, 24.0f } };
    // clang-format on

    for (const auto& c : cases)
    {
        const auto drawable = SNIcons::create (c.icon);
        // Fatal, because the lines below dereference the pointer.
        ASSERT_NE (drawable, nullptr) << (int) c.icon;
        const auto bounds = drawable->getDrawableBounds();
        EXPECT_GT (bounds.getWidth(), 4.0f) << (int) c.icon;
        // The height limit is low for the sake of the minus icon, a dash only 1.5 units tall; a
        // limit like the one for the width would reject it.
        EXPECT_GT (bounds.getHeight(), 0.5f) << (int) c.icon;
        EXPECT_TRUE (juce::Rectangle<float> (0.0f, 0.0f, c.viewBox, c.viewBox).contains (bounds)) << (int) c.icon;
        EXPECT_FALSE (drawable->getOutlineAsPath().isEmpty()) << (int) c.icon;
    }
}

//==============================================================================================
TEST (LookAndFeel, FieldColoursComeFromThePalette)
{
    SNLookAndFeel look (15.0f, 15.0f);
    EXPECT_EQ (look.findColour (juce::ComboBox::backgroundColourId).getARGB(), 0xff323336u);
    EXPECT_EQ (look.findColour (juce::TextEditor::backgroundColourId).getARGB(), 0xff323336u);
    // The alpha 0xbf is 191 of 255, so the outline is about 75 percent opaque.
    EXPECT_EQ (look.findColour (juce::ComboBox::outlineColourId).getARGB(), 0xbf646568u);
    EXPECT_EQ (look.findColour (juce::ComboBox::focusedOutlineColourId), Palette::accent);
    EXPECT_EQ (look.findColour (juce::ComboBox::arrowColourId), Palette::textSecondary);
    EXPECT_EQ (look.findColour (juce::TextEditor::highlightColourId), Palette::selection);
}

TEST (LookAndFeel, FontsHaveTheOwnersHeights)
{
    // Two different heights, so that swapping the combo box font with the menu font would show.
    SNLookAndFeel rowLook (10.0f, 11.0f);
    juce::ComboBox box;
    EXPECT_FLOAT_EQ (rowLook.getComboBoxFont (box).getHeight(), 10.0f);
    EXPECT_FLOAT_EQ (rowLook.getPopupMenuFont().getHeight(), 11.0f);
    EXPECT_FALSE (rowLook.getPopupMenuFont().isBold());
}

TEST (LookAndFeel, TickFitsTwiceItsHeightWideKeepingItsProportions)
{
    SNLookAndFeel look (15.0f, 15.0f);
    const auto glyph = SNIcons::create (SNIcons::Icon::tick)->getOutlineAsPath().getBounds();
    const auto tick = look.getTickShape (10.0f).getBounds();

    // The extra 0.01 allows for float rounding, because a shape scaled to fill the height touches
    // the edges of the box.
    EXPECT_TRUE (juce::Rectangle<float> (0.0f, 0.0f, 20.0f, 10.0f).expanded (0.01f).contains (tick));
    // The glyph is wider than tall but not twice so: it fills the height and is centred across.
    EXPECT_NEAR (tick.getHeight(), 10.0f, 0.01f);
    EXPECT_NEAR (tick.getWidth() / tick.getHeight(), glyph.getWidth() / glyph.getHeight(), 0.01f);
    EXPECT_NEAR (tick.getCentreX(), 10.0f, 0.01f);
}

TEST (LookAndFeel, ComboBoxTextLeavesRoomForTheArrow)
{
    SNLookAndFeel look (15.0f, 15.0f);
    struct Case
    {
        int width;
        juce::Rectangle<int> expected;
    };
    // The text starts at 5 and gives up 20 pixels in all, so 15 remain on the right for the arrow.
    // A width of 21 leaves 1 pixel and 20 leaves none; 8 would give -12 and clamps to 0.
    const Case cases[] = { { 120, { 5, 0, 100, 26 } }, { 21, { 5, 0, 1, 26 } }, { 20, { 5, 0, 0, 26 } }, { 8, { 5, 0, 0, 26 } } };

    for (const auto& c : cases)
    {
        juce::ComboBox box;
        juce::Label label;
        box.setSize (c.width, 26);
        look.positionComboBoxText (box, label);
        EXPECT_EQ (label.getBounds(), c.expected) << c.width;
        EXPECT_FLOAT_EQ (label.getFont().getHeight(), 15.0f);
        EXPECT_EQ (label.getJustificationType(), juce::Justification::centredLeft);
    }
}

TEST (LookAndFeel, ComboBoxBodyAndArrowFadeWhenDisabled)
{
    SNLookAndFeel look (15.0f, 15.0f);
    auto render = [&] (bool enabled, bool buttonDown) {
        juce::ComboBox box;
        box.setLookAndFeel (&look);
        box.setSize (120, 26);
        box.setEnabled (enabled);
        juce::Image image (juce::Image::ARGB, 120, 26, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        // An opaque base makes the sampled pixels show the blended result, which matters when a
        // disabled box is drawn faded.
        g.fillAll (Palette::background);
        look.drawComboBox (g, 120, 26, buttonDown, 0, 0, 120, 26, box);
        box.setLookAndFeel (nullptr);
        return image;
    };

    const auto normal = render (true, false);
    EXPECT_EQ (normal.getPixelAt (60, 13).getARGB(), 0xff323336u);
    EXPECT_EQ (render (true, true).getPixelAt (60, 13), Palette::surface.darker (0.18f).brighter (0.1f));

    // The arrow's middle segment crosses x = 111 (width - 9) near y = 14.
    auto arrowBrightness = [] (const juce::Image& image) {
        float brightest = 0.0f;
        for (int y = 10; y <= 16; ++y)
            brightest = std::max (brightest, image.getPixelAt (111, y).getBrightness());
        return brightest;
    };
    const float enabledArrow = arrowBrightness (normal);
    const float disabledArrow = arrowBrightness (render (false, false));
    EXPECT_GT (enabledArrow, 0.5f);
    EXPECT_LT (disabledArrow, enabledArrow - 0.2f);
}

//==============================================================================================
TEST (Button, IconAndTextShareTheContentArea)
{
    struct Case
    {
        int width, height, inset;
        bool icon;
        juce::String text;
        juce::Rectangle<int> frame, iconArea, textArea;
    };
    // The frame is the button less 1 pixel on each side, the content less the inset. In the first
    // case the content is 92 wide: the icon takes 20, the gap 4, and the text starts at 28 with 92
    // - 24 = 68 pixels.
    const Case cases[] = {
        // icon then text: a square icon of at most 20 pixels, a 4-pixel gap, the rest for the text
        { 100, 30, 4, true, "Add", { 1, 1, 98, 28 }, { 4, 4, 20, 22 }, { 28, 4, 68, 22 } },
        // narrower than 20 + 2 insets: the icon takes all the width, the text none
        { 24, 30, 4, true, "Add", { 1, 1, 22, 28 }, { 4, 4, 16, 22 }, { 20, 4, 0, 22 } },
        { 20, 20, 2, true, {}, { 1, 1, 18, 18 }, { 2, 2, 16, 16 }, {} },
        { 68, 28, 4, false, "Close", { 1, 1, 66, 26 }, {}, { 4, 4, 60, 20 } },
        // too small for a frame or content: everything clamps to zero size
        { 2, 2, 4, true, "x", { 1, 1, 0, 0 }, { 4, 4, 0, 0 }, { 4, 4, 0, 0 } },
    };

    for (const auto& c : cases)
    {
        // Created with an empty name, so the text under test comes from setButtonText alone.
        SNButton button ({});
        button.setButtonText (c.text);
        if (c.icon)
            button.setIcon (SNIcons::create (SNIcons::Icon::plus));
        button.setIconInset (c.inset);
        button.setSize (c.width, c.height);

        const auto layout = button.getContentLayout();
        EXPECT_EQ (layout.frame, c.frame) << c.width << "x" << c.height;
        EXPECT_EQ (layout.iconArea, c.iconArea) << c.width << "x" << c.height;
        EXPECT_EQ (layout.textArea, c.textArea) << c.width << "x" << c.height;
        EXPECT_GE (layout.content.getWidth(), 0);
        EXPECT_GE (layout.content.getHeight(), 0);
    }
}

TEST (Button, NameIsTheInitialText)
{
    SNButton close ("Close");
    EXPECT_EQ (close.getButtonText(), "Close");
    EXPECT_EQ (close.getIconInset(), 4);
    EXPECT_FALSE (close.hasIcon());
}

TEST (Button, EachStateHasItsFill)
{
    struct Case
    {
        const char* state;
        bool enabled, over, down;
        juce::Colour fill;
    };
    // The alphas 0x38, 0x8c and 0x66 are about 22, 55 and 40 percent. The disabled case passes
    // over and down as true as well, to show that being disabled takes precedence over both.
    const Case cases[] = {
        { "normal", true, false, false, Palette::surface },
        { "hovered", true, true, false, overBackground (Palette::accent.withAlpha ((juce::uint8) 0x38)) },
        { "pressed", true, true, true, overBackground (Palette::accent.withAlpha ((juce::uint8) 0x8c)) },
        { "disabled", false, true, true, overBackground (Palette::surface.withAlpha ((juce::uint8) 0x66)) },
    };

    for (const auto& c : cases)
    {
        SNButton button ({});
        button.setSize (40, 30);
        button.setEnabled (c.enabled);

        juce::Image image (juce::Image::ARGB, 40, 30, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        g.fillAll (Palette::background);
        button.paintButton (g, c.over, c.down);

        SCOPED_TRACE (c.state);
        // The button has neither text nor icon, so its centre pixel shows nothing but the fill.
        expectNear (pixel (image, 20, 15), c.fill);
    }
}

TEST (Button, DisabledThroughAParentLooksLikeDisabledItself)
{
    auto render = [] (bool buttonEnabled, bool parentEnabled) {
        juce::Component parent;
        parent.setSize (80, 30);
        SNButton button ("Remove");
        button.setIcon (SNIcons::create (SNIcons::Icon::minus));
        button.setBounds (0, 0, 80, 30);
        parent.addAndMakeVisible (button);
        button.setEnabled (buttonEnabled);
        // In JUCE a component counts as enabled only if its parents are too, so this disables the
        // button without touching its own flag. Painting that looked at the button's flag alone
        // would still draw it as enabled.
        parent.setEnabled (parentEnabled);
        return renderComponent (parent);
    };

    const auto selfDisabled = render (false, true);
    const auto parentDisabled = render (true, false);
    EXPECT_TRUE (sameImage (selfDisabled, parentDisabled));
    // Guards against an empty success: the first comparison would also pass if disabling changed
    // nothing in the picture.
    EXPECT_FALSE (sameImage (selfDisabled, render (true, true)));
}

TEST (Button, IconIsCentredAndNeverEnlarged)
{
    SNButton button ({});
    button.setIcon (SNIcons::create (SNIcons::Icon::minus));
    button.setIconInset (4);
    button.setSize (60, 60);

    juce::Image image (juce::Image::ARGB, 60, 60, true, juce::SoftwareImageType());
    juce::Graphics g (image);
    button.paintButton (g, false, false);

    // The dash is 11 by 1.5 pixels in its view box: at its own size it spans about 24.5..35.5.
    int firstLit = -1, lastLit = -1;
    for (int x = 0; x < 60; ++x)
    {
        if (pixel (image, x, 30).getBrightness() > 0.6f)
        {
            if (firstLit < 0)
                firstLit = x;
            lastLit = x;
        }
    }
    EXPECT_GE (firstLit, 23);
    EXPECT_LE (lastLit, 36);
    // Pixel columns run from 0 to 59, so the middle of the button is 29.5 in column numbers, not
    // 30.
    EXPECT_NEAR ((firstLit + lastLit) * 0.5, 29.5, 1.0);
}

//==============================================================================================
TEST (ToggleButton, LabelAreasSitEitherSideOfTheTrack)
{
    struct Case
    {
        int width;
        float trackX;
        juce::Rectangle<float> off, on;
    };
    // The track is 50 wide and centred, with a 10-pixel gap to each label. At width 230 it starts
    // at (230 - 50) / 2 = 90, so the off label ends at 80 and the on label starts at 150. At width
    // 60 the off label would be 5 - 10 = -5 wide and clamps to 0.
    const Case cases[] = {
        { 230, 90.0f, { 0.0f, 0.0f, 80.0f, 30.0f }, { 150.0f, 0.0f, 80.0f, 30.0f } },
        { 60, 5.0f, { 0.0f, 0.0f, 0.0f, 30.0f }, { 65.0f, 0.0f, 0.0f, 30.0f } },
        // narrower than the track: negative x, no room on either side
        { 40, -5.0f, { 0.0f, 0.0f, 0.0f, 30.0f }, { 55.0f, 0.0f, 0.0f, 30.0f } },
    };

    for (const auto& c : cases)
    {
        EXPECT_FLOAT_EQ (SNToggleButton::trackOrigin (c.width, 30).x, c.trackX) << c.width;
        EXPECT_EQ (SNToggleButton::offLabelArea (c.width, 30), c.off) << c.width;
        EXPECT_EQ (SNToggleButton::onLabelArea (c.width, 30), c.on) << c.width;
    }
}

TEST (ToggleButton, KnobAndTrackShowTheState)
{
    SNToggleButton toggle ("Bypassed", "Engaged");
    toggle.setSize (230, 30);

    for (const bool on : { false, true })
    {
        // The same toggle is used for both states, so the second pass also shows that the picture
        // follows a change and is not fixed at construction.
        toggle.setToggleState (on, juce::dontSendNotification);
        const auto image = renderComponent (toggle);
        SCOPED_TRACE (on ? "on" : "off");

        // Track at x 90..140; knob centre at 106.5 (off) or 123.5 (on); the free end shows the track.
        const int knobX = on ? 123 : 106;
        // Each probe sits 6 pixels in from the end opposite the knob, clear of the knob and of the
        // track's outer edge.
        const int trackEndX = on ? 96 : 134;
        expectNear (pixel (image, knobX, 15), Palette::textPrimary);
        expectNear (pixel (image, trackEndX, 15),
                    on ? Palette::accent : overBackground (Palette::outline.withAlpha ((juce::uint8) 0xbf)));
    }
}
