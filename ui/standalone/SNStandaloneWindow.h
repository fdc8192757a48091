#pragma once

#include "SNButton.h"
#include "SNOverview.h"
#include "SNSnapshotMenu.h"
#include "SNStandaloneContent.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class SNStandaloneHost;

/** The program's main window. Its own 32-pixel title bar carries the settings button, a
    one-line summary of the open audio device, the view switch and the snapshot menu. Its
    content is the instance list with the selected instance's editor, or the overview of every
    instance (the view switch, or Ctrl+O, changes between the two). It owns the host, and asks before the program quits.
*/
class SNStandaloneWindow : public juce::DocumentWindow,
                           public juce::Button::Listener,
                           public juce::ChangeListener
{
public:
    SNStandaloneWindow (std::unique_ptr<SNStandaloneHost> host, juce::PropertiesFile* settings, bool diagnosticMode);
    ~SNStandaloneWindow() override;

    /** Asks whether to quit (one question at a time); quits after saving when the user agrees. */
    void requestQuit();

    void paint (juce::Graphics& g) override;
    void resized() override;
    void closeButtonPressed() override;
    void buttonClicked (juce::Button* button) override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Writes the device summary into the title bar. */
    void updateDeviceLabel();

    /** The summary of the open device: its name (or input and output names), with the buffer size. */
    static juce::String describeDevice (juce::AudioDeviceManager& deviceManager, const juce::String& deviceError = {});

    /** Opens the audio settings dialog. */
    void openAudioSettings();

    /** Shows the overview of every instance, or the instance list and editor again. */
    void showOverview (bool shouldShow);
    bool isShowingOverview() const { return overview != nullptr; }
    bool keyPressed (const juce::KeyPress& key) override;
    static juce::KeyPress overviewKey() { return juce::KeyPress ('o', juce::ModifierKeys::commandModifier, 0); }

    SNStandaloneHost& getHost() { return *host; }
    SNStandaloneContent& getContent() { return *content; }
    SNButton& getSettingsButton() { return settingsButton; }
    SNSnapshotMenu& getSnapshotMenu() { return *snapshotMenu; }
    SNButton& getViewButton() { return viewButton; }
    SNOverview* getOverview() { return overview.get(); }
    juce::Label& getDeviceLabel() { return deviceLabel; }
    bool isQuitConfirmationShowing() const { return quitConfirmationShowing; }

    ConfirmationLauncher confirmationLauncher = showConfirmationAsync;
    /** What a confirmed quit does after saving: ends the application. */
    std::function<void()> quitApplication = [] { juce::JUCEApplicationBase::quit(); };

private:
    std::unique_ptr<SNStandaloneHost> host;
    juce::PropertiesFile* settings = nullptr;
    std::unique_ptr<SNStandaloneContent> content;
    SNButton settingsButton { {} };
    std::unique_ptr<SNSnapshotMenu> snapshotMenu;
    SNButton viewButton { {} };
    std::unique_ptr<SNOverview> overview; // while it is shown
    juce::Label deviceLabel;
    juce::TooltipWindow tooltipWindow { this, 500 };
    bool quitConfirmationShowing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNStandaloneWindow)
};
