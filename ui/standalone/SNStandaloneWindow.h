#pragma once

#include "SNButton.h"
#include "SNStandaloneContent.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class SNStandaloneHost;

/** The program's main window. Its own 32-pixel title bar carries the settings button and a
    one-line summary of the open audio device; its content is the instance list with the
    selected instance's editor. It owns the host, and asks before the program quits.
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

    SNStandaloneHost& getHost() { return *host; }
    SNStandaloneContent& getContent() { return *content; }
    SNButton& getSettingsButton() { return settingsButton; }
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
    juce::Label deviceLabel;
    juce::TooltipWindow tooltipWindow { this, 500 };
    bool quitConfirmationShowing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNStandaloneWindow)
};
