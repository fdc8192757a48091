#pragma once

#include "SNAudioProcessor.h"
#include "SNButton.h"
#include "SNLookAndFeel.h"
#include "SonolveIdentity.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** The About box: product name, version, maker and the maker's website, and a Close button. */
class SNAboutWindow : public juce::Component
{
public:
    static constexpr const char* websiteAddress = SonolveIdentity::website;

    explicit SNAboutWindow (SNAudioProcessor& processor);
    ~SNAboutWindow() override;

    /** The version line's number: the running application's, or the release this build belongs
        to when no application object exists (tests and tools). */
    static juce::String getVersionNumber();

    void resized() override;

    // The children, reachable for the program's tests.
    juce::Label& getTitleLabel() { return titleLabel; }
    juce::Label& getVersionLabel() { return versionLabel; }
    juce::Label& getMakerLabel() { return makerLabel; }
    juce::HyperlinkButton& getWebsiteLink() { return websiteLink; }
    SNButton& getCloseButton() { return closeButton; }

private:
    SNLookAndFeel lookAndFeel { 15.0f, 15.0f };
    juce::Label titleLabel;
    juce::Label versionLabel;
    juce::Label makerLabel;
    juce::HyperlinkButton websiteLink;
    SNButton closeButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNAboutWindow)
};

/** Opens a new About box as an asynchronous modal dialog centred on the given component; the
    dialog deletes itself and the box when it closes. Message thread.
*/
void showAboutBox (juce::Component& centreAround, SNAudioProcessor& processor);
