#pragma once

#include "SNLoadingSplash.h"
#include "SNLookAndFeel.h"
#include "SNOscRemote.h"
#include "SNSingleCopy.h"
#include "SNStandaloneHost.h"
#include "SNStandaloneWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The program: opens the settings file, brings up the audio host with the last session, opens
    the main window (which then owns the host), and shuts down in an order that saves it.
    Refuses to run twice for one user (a second copy says so, and shows the first one's window).
    Without a display it runs headless. With --osc-port it can be
    controlled over OSC (SNOscRemote). A termination signal (SIGTERM,
    SIGINT) saves the session and quits without asking, window or not: nobody may be there to
    answer a question.
*/
class SNStandaloneApp : public juce::JUCEApplication,
                        private juce::Timer
{
public:
    SNStandaloneApp();
    ~SNStandaloneApp() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void initialise (const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    void shutdown() override;

private:
    void timerCallback() override;
    /** False (and quitting) when another copy runs for this user; that copy is asked to show its window. */
    bool takeSingleCopyLock();
    /** Opens the window on the host (or runs it headless). */
    void openSession (std::unique_ptr<SNStandaloneHost> host);

    /** Instances a large session builds per timer tick behind its splash: about a tenth of a
        second's work, so that the splash keeps up. */
    static constexpr int kInstancesPerStep = 3;

    juce::ApplicationProperties appProperties;
    SNSingleCopy singleCopy; // held until the program ends
    SNLookAndFeel lookAndFeel { 15.0f, 15.0f };
    std::unique_ptr<SNStandaloneWindow> mainWindow;
    std::unique_ptr<SNStandaloneHost> headlessHost;
    juce::PropertiesFile* startupSettings = nullptr; // null when the settings file could not be read nor set aside
    juce::String startupNotice;
    bool diagnosticMode = false;
    std::unique_ptr<SNLoadingSplash> splash;
    std::unique_ptr<SNStandaloneHost> loadingHost; // a large session coming back in steps
    SNOscRemote::Settings oscSettings;
    std::unique_ptr<SNOscRemote> oscRemote; // goes before the host it drives
};
