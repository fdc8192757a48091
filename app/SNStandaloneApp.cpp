#include "SNStandaloneApp.h"

#include <atomic>
#include <csignal>

namespace
{
// Set from the signal handler; the message thread acts on it.
std::atomic<bool> terminationRequested { false };

extern "C" void requestTermination (int)
{
    terminationRequested.store (true);
}

void watchTerminationSignals()
{
    struct sigaction action {};
    action.sa_handler = requestTermination;
    sigemptyset (&action.sa_mask);
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGINT, &action, nullptr);
}
} // namespace

SNStandaloneApp::SNStandaloneApp()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Sonolve";
    options.filenameSuffix = ".settings";
    options.folderName = {};
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    appProperties.setStorageParameters (options);
}

SNStandaloneApp::~SNStandaloneApp()
{
    headlessHost.reset();
}

const juce::String SNStandaloneApp::getApplicationName() { return "Sonolve"; }
const juce::String SNStandaloneApp::getApplicationVersion() { return "1.0.5"; }
bool SNStandaloneApp::moreThanOneInstanceAllowed() { return false; }
void SNStandaloneApp::anotherInstanceStarted (const juce::String&) {}

void SNStandaloneApp::initialise (const juce::String&)
{
    watchTerminationSignals();
    startTimer (100);

    auto* settings = appProperties.getUserSettings();

    // The main window comes with its own change; until then the program runs headless.
    headlessHost = std::make_unique<SNStandaloneHost> (settings);
}

void SNStandaloneApp::systemRequestedQuit()
{
    quit();
}

void SNStandaloneApp::shutdown()
{
    stopTimer();
    headlessHost.reset(); // saves the session
    appProperties.saveIfNeeded();
}

void SNStandaloneApp::timerCallback()
{
    if (terminationRequested.exchange (false))
        systemRequestedQuit();
}
