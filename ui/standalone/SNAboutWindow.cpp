/*
 * Builds the About box, lays it out and opens it in a dialog. showAboutBox() hands a new
 * SNAboutWindow to the dialog, and the Close button later looks that dialog up to end its modal
 * state. The layout spends the available height from one running total, with the button served
 * first and the text rows after it.
 */
#include "SNAboutWindow.h"

#include "Palette.h"
#include "SonolveIdentity.h"

namespace
{
/** The default typeface slanted. JUCE asks the font files for a style named "Italic", but some
    families (DejaVu, the usual sans-serif on Linux) call theirs "Oblique" and would come out
    upright. */
juce::Font slantedFont (float height)
{
    juce::Font font (height, juce::Font::italic);
    if (auto typeface = font.getTypefacePtr())
    {
        // The font may carry only JUCE's placeholder for the default sans-serif, so the real
        // family name is taken from the typeface it resolved to.
        const auto family = typeface->getName();
        const auto styles = juce::Font::findAllTypefaceStyles (family);
        // The style is switched only when the family lacks the one name and has the other,
        // ignoring case. Any other family keeps the font as first requested.
        if (! styles.contains ("Italic", true) && styles.contains ("Oblique", true))
        {
            font.setTypefaceName (family);
            font.setTypefaceStyle ("Oblique");
        }
    }
    return font;
}
} // namespace

SNAboutWindow::SNAboutWindow (SNAudioProcessor&)
    : closeButton (juce::translate ("Close"))
{
    // The children inherit this through their parent, so they need no call of their own.
    setLookAndFeel (&lookAndFeel);

    titleLabel.setText (SonolveIdentity::productName, juce::dontSendNotification);
    titleLabel.setFont (juce::Font (22.0f, juce::Font::bold));
    titleLabel.setColour (juce::Label::textColourId, Palette::textPrimary);
    titleLabel.setJustificationType (juce::Justification::centred);

    versionLabel.setText (juce::translate ("Version") + " " + getVersionNumber(), juce::dontSendNotification);
    versionLabel.setFont (juce::Font (13.0f, juce::Font::plain));
    versionLabel.setColour (juce::Label::textColourId, Palette::textSecondary);
    versionLabel.setJustificationType (juce::Justification::centred);

    makerLabel.setText (SonolveIdentity::maker, juce::dontSendNotification);
    makerLabel.setFont (slantedFont (13.0f));
    makerLabel.setColour (juce::Label::textColourId, Palette::textSecondary);
    makerLabel.setJustificationType (juce::Justification::centred);

    websiteLink.setButtonText (websiteAddress);
    // The button shows the plain address, while the URL it opens needs the scheme in front.
    websiteLink.setURL (juce::URL (juce::String ("https://") + websiteAddress));
    websiteLink.setFont (juce::Font (13.0f, juce::Font::plain), false, juce::Justification::centred);
    websiteLink.setColour (juce::HyperlinkButton::textColourId, Palette::accent);
    websiteLink.setMouseCursor (juce::MouseCursor::PointingHandCursor);

    // The dialog is looked up at click time because this component has no parent yet while it is
    // being constructed. Outside a dialog a click does nothing.
    closeButton.onClick = [this] {
        if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
            dialog->exitModalState (0);
    };

    for (auto* child : std::initializer_list<juce::Component*> { &titleLabel, &versionLabel, &makerLabel,
                                                                 &websiteLink, &closeButton })
        addAndMakeVisible (child);

    setSize (380, 300);
}

SNAboutWindow::~SNAboutWindow()
{
    // The look-and-feel is a member and dies with this object, so the component must let go of it
    // first.
    setLookAndFeel (nullptr);
}

juce::String SNAboutWindow::getVersionNumber()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        return app->getApplicationVersion();
    return SonolveIdentity::version; // the release this code belongs to
}

void SNAboutWindow::resized()
{
    const int areaWidth = juce::jmax (getWidth() - 48, 0);
    int remaining = juce::jmax (getHeight() - 36, 0);
    const int top = 18;

    // At 380 by 300 the height to share is 264. The button takes 28 and lands at (156, 254), the
    // gap takes 14, and the four rows use 100 of the remaining 222.
    const int stripHeight = juce::jmin (remaining, 28);
    remaining -= stripHeight;
    closeButton.setBounds (24 + (areaWidth - 68) / 2, top + remaining, 68, 28);
    remaining -= juce::jmin (remaining, 14);

    int y = top;
    // A row gets no more than what is left, so in a short window the lower rows shrink to nothing
    // first and do not run into the button.
    auto takeRow = [&] (juce::Component& child, int wanted) {
        const int rowHeight = juce::jmin (remaining, wanted);
        child.setBounds (24, y, areaWidth, rowHeight);
        y += rowHeight;
        remaining -= rowHeight;
    };
    takeRow (titleLabel, 34);
    takeRow (versionLabel, 22);
    takeRow (makerLabel, 22);
    takeRow (websiteLink, 22);
}

void showAboutBox (juce::Component& centreAround, SNAudioProcessor& processor)
{
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = juce::translate ("About");
    options.dialogBackgroundColour = Palette::background;
    // The dialog owns the component from here on, so it must not be deleted elsewhere.
    options.content.setOwned (new SNAboutWindow (processor));
    options.componentToCentreAround = &centreAround;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.launchAsync();
}
