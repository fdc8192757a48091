#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** A flat rounded push button carrying an icon, a text, or an icon followed by a text.

    Hover and press tint it with the accent colour; disabled (itself or through a parent) it
    fades. The icon is drawn at its own size and only ever shrunk to fit.
*/
class SNButton : public juce::Button
{
public:
    /** As with juce::Button, the name is also the initial button text. */
    explicit SNButton (const juce::String& name);
    ~SNButton() override;

    /** Replaces the icon (null for none) and repaints. */
    void setIcon (std::unique_ptr<juce::Drawable> newIcon);
    bool hasIcon() const { return icon != nullptr; }

    /** Inset in pixels of the content from each edge. */
    void setIconInset (int inset);
    int getIconInset() const { return iconInset; }

    /** Where the icon and the text go for a button of this size; empty areas when absent. */
    struct ContentLayout
    {
        juce::Rectangle<int> frame;
        juce::Rectangle<int> content;
        juce::Rectangle<int> iconArea;
        juce::Rectangle<int> textArea;
    };
    ContentLayout getContentLayout() const;

    void paintButton (juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    std::unique_ptr<juce::Drawable> icon;
    int iconInset = 4;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNButton)
};
