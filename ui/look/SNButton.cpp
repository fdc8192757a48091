/*
 * Draws a flat rounded button and works out where its icon and text sit. getContentLayout()
 * derives the rectangles from the current size, inset, text and icon, and paintButton() asks for
 * them afresh on each paint, so no cached geometry can go stale after a resize. The setters store
 * their value and request a repaint, which is how a change reaches the screen.
 */
#include "SNButton.h"

#include "Palette.h"

SNButton::SNButton (const juce::String& name)
    : juce::Button (name)
{
}

SNButton::~SNButton() = default;

// Takes ownership, and the assignment destroys the icon held before. With null, a text gets the
// whole content area again.
void SNButton::setIcon (std::unique_ptr<juce::Drawable> newIcon)
{
    icon = std::move (newIcon);
    repaint();
}

void SNButton::setIconInset (int inset)
{
    iconInset = inset;
    repaint();
}

SNButton::ContentLayout SNButton::getContentLayout() const
{
    const int width = getWidth();
    const int height = getHeight();

    ContentLayout layout;
    // The frame sits one pixel in so that its outline, which straddles the edge, is not clipped by
    // the component. Sizes are clamped because a button one pixel wide would otherwise get a width
    // of -1.
    layout.frame = { 1, 1, juce::jmax (width - 2, 0), juce::jmax (height - 2, 0) };
    layout.content = { iconInset, iconInset,
                       juce::jmax (width - 2 * iconInset, 0), juce::jmax (height - 2 * iconInset, 0) };

    const auto& c = layout.content;
    const bool hasText = getButtonText().isNotEmpty();

    if (icon != nullptr && hasText)
    {
        // A square icon of at most 20 pixels, then a small gap, then the text.
        const int side = juce::jmin (c.getWidth(), c.getHeight(), 20);
        // The gap gives way before the text width can turn negative. A 100 by 30 button with inset
        // 4 has content 92 by 22: the side is 20, the gap 4, and the text starts at x 28 with
        // width 68. With content only 22 wide the gap is 2 and the text width 0.
        const int gap = juce::jmin (c.getWidth() - side, 4);
        layout.iconArea = { c.getX(), c.getY(), side, c.getHeight() };
        layout.textArea = { c.getX() + side + gap, c.getY(), c.getWidth() - side - gap, c.getHeight() };
    }
    else if (icon != nullptr)
    {
        layout.iconArea = c;
    }
    else if (hasText)
    {
        layout.textArea = c;
    }

    return layout;
}

void SNButton::paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const bool enabled = isEnabled();
    const auto layout = getContentLayout();

    juce::Colour fill = Palette::surface;
    juce::Colour frameColour = Palette::outline;

    // Tested first, so a disabled button shows neither hover nor press.
    if (! enabled)
    {
        fill = Palette::surface.withAlpha ((juce::uint8) 0x66);
        frameColour = Palette::outline.withAlpha ((juce::uint8) 0x66);
    }
    else if (shouldDrawButtonAsDown)
    {
        fill = Palette::accent.withAlpha ((juce::uint8) 0x8c);
        frameColour = Palette::accent;
    }
    else if (shouldDrawButtonAsHighlighted)
    {
        fill = Palette::accent.withAlpha ((juce::uint8) 0x38);
        frameColour = Palette::accent;
    }

    constexpr float cornerRadius = 4.0f;
    const auto frame = layout.frame.toFloat();
    g.setColour (fill);
    g.fillRoundedRectangle (frame, cornerRadius);
    g.setColour (frameColour);
    g.drawRoundedRectangle (frame, cornerRadius, 1.0f);

    if (icon != nullptr)
    {
        const float opacity = enabled ? 1.0f : 0.4f;
        const auto bounds = icon->getDrawableBounds();

        // Empty bounds would mean a division by zero in the scale below, so such a drawable is
        // drawn without any transform.
        if (bounds.getWidth() <= 0.0f || bounds.getHeight() <= 0.0f)
        {
            icon->draw (g, opacity);
        }
        else
        {
            // Shrink to fit, never enlarge: a 16-pixel glyph stays crisp in a larger button.
            const auto area = layout.iconArea.toFloat();
            // The smaller ratio wins, which keeps the proportions. In an area of 20 by 22, a
            // 32-pixel square icon gets 0.625 and is drawn 20 by 20.
            const float scale = juce::jmin (area.getWidth() / bounds.getWidth(),
                                            area.getHeight() / bounds.getHeight(),
                                            1.0f);
            const auto placed = bounds.withSize (bounds.getWidth() * scale, bounds.getHeight() * scale)
                                    .withCentre (area.getCentre());
            // The order matters: the drawable's own top-left corner goes to the origin first, so
            // that scaling leaves it there and the last step lands exactly on the placed
            // rectangle.
            const auto transform = juce::AffineTransform::translation (-bounds.getX(), -bounds.getY())
                                       .scaled (scale)
                                       .translated (placed.getX(), placed.getY());
            icon->draw (g, opacity, transform);
        }
    }

    const auto buttonText = getButtonText();
    if (buttonText.isNotEmpty())
    {
        g.setColour (enabled ? Palette::textPrimary : Palette::textSecondary.withAlpha ((juce::uint8) 0x66));
        g.setFont (juce::Font (13.0f, juce::Font::plain));
        g.drawFittedText (buttonText, layout.textArea, juce::Justification::centred, 1);
    }
}
