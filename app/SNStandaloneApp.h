#pragma once

#include "SNStandaloneHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/** The program: opens the settings file, brings up the audio host with the last session, and
    shuts down in an order that saves it. Refuses to run twice. Without a display it runs
    headless, and a termination signal (SIGTERM, SIGINT) asks it to quit as the system would.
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

    juce::ApplicationProperties appProperties;
    std::unique_ptr<SNStandaloneHost> headlessHost;
};
