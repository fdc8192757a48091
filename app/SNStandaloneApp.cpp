#include "SNStandaloneApp.h"

#include "SNCommandLine.h"
#include "SettingsFileWriter.h"
#include "SonolveIdentity.h"
#include "Translations.h"

#include <atomic>
#include <csignal>
#include <iostream>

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
    struct sigaction action = {};
    action.sa_handler = requestTermination;
    sigemptyset (&action.sa_mask);
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGINT, &action, nullptr);
}
} // namespace

SNStandaloneApp::SNStandaloneApp()
{
    juce::PropertiesFile::Options options;
    options.applicationName = SonolveIdentity::productName;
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
    mainWindow.reset();
}

const juce::String SNStandaloneApp::getApplicationName() { return SonolveIdentity::productName; }
const juce::String SNStandaloneApp::getApplicationVersion() { return SonolveIdentity::version; }
// One copy at a time is ours to keep (SNSingleCopy): JUCE's own lock ends a second copy without a word.
bool SNStandaloneApp::moreThanOneInstanceAllowed() { return true; }
void SNStandaloneApp::anotherInstanceStarted (const juce::String&) {}

void SNStandaloneApp::initialise (const juce::String&)
{
    if (! takeSingleCopyLock())
        return;

    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    installTranslations();
    watchTerminationSignals();
    startTimer (100);

    // Before anything saves: a settings file that is not text is moved aside before it is read,
    // one that did not parse is kept beside the fresh one, never written over.
    const auto settingsFile = appProperties.getStorageParameters().getDefaultFile();
    auto unreadable = setAsideUndecodableSettingsFile (settingsFile);
    if (! unreadable.found || unreadable.keptAs != juce::File())
    {
        startupSettings = appProperties.getUserSettings();
        if (! unreadable.found)
            unreadable = keepUnreadableSettingsFile (*startupSettings);
    }

    if (unreadable.found && unreadable.keptAs != juce::File())
    {
        startupNotice = juce::translate ("The settings file could not be read. It was kept as {file}, and the program starts with default settings.")
                            .replace ("{file}", unreadable.keptAs.getFullPathName());
    }
    else if (unreadable.found)
    {
        // It could not be kept aside either: leave it as it is, and save nothing this time.
        startupNotice = "The settings file " + settingsFile.getFullPathName()
                      + " could not be read nor copied: it is left as it is, and nothing is saved until the program starts again.";
        startupSettings = nullptr;
    }

    // main() has refused a line that does not parse before anything was made.
    const auto commandLine = SNCommandLine::parse (getCommandLineParameterArray());
    diagnosticMode = commandLine.diagnosticMode;
    oscSettings = commandLine.osc;

    // A large session takes a while to come back (each instance opens its model, on this
    // thread): it comes back a few instances at a time from the timer, behind a splash that
    // counts them, and the window opens when the last is built.
    const bool hasDisplay = ! juce::Desktop::getInstance().getDisplays().displays.isEmpty();
    const int savedInstances = SNStandaloneHost::countSavedInstances (startupSettings);
    if (hasDisplay && savedInstances >= SNLoadingSplash::kMinimumInstances)
    {
        splash = std::make_unique<SNLoadingSplash>();
        splash->setProgress (0, savedInstances);
        splash->show();
        const auto progress = [this] (int built, int total) { splash->setProgress (built, total); };
        loadingHost = std::make_unique<SNStandaloneHost> (startupSettings, progress, kInstancesPerStep);
        return;
    }

    openSession (std::make_unique<SNStandaloneHost> (startupSettings));
}

bool SNStandaloneApp::takeSingleCopyLock()
{
    const auto folder = appProperties.getStorageParameters().getDefaultFile().getParentDirectory();
    const bool hasDisplay = ! juce::Desktop::getInstance().getDisplays().displays.isEmpty();
    if (singleCopy.acquire (folder, hasDisplay))
        return true;

    // Headless nobody sees a second copy end: say so, and end with an error for scripts.
    if (hasDisplay && SNSingleCopy::askRunningCopyToComeToFront (folder))
        std::cerr << "[Sonolve] Sonolve is already running: its window is brought to the front." << std::endl;
    else
        std::cerr << "[Sonolve] Sonolve is already running; this copy ends." << std::endl;
    setApplicationReturnValue (1);
    quit();
    return false;
}

void SNStandaloneApp::openSession (std::unique_ptr<SNStandaloneHost> host)
{
    splash.reset();
    if (host->getSessionNotice().isNotEmpty())
        startupNotice = host->getSessionNotice();

    if (oscSettings.port > 0)
    {
        oscRemote = std::make_unique<SNOscRemote> (*host);
        const auto error = oscRemote->start (oscSettings);
        if (error.isEmpty())
            std::cerr << "[Sonolve] OSC remote control on " << oscSettings.bindAddress << ":" << oscRemote->getPort() << std::endl;
        else
        {
            std::cerr << "[Sonolve] OSC remote control is off: " << error << std::endl;
            oscRemote.reset();
        }
    }

    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
    {
        if (startupNotice.isNotEmpty())
            std::cerr << "[Sonolve] " << startupNotice << std::endl;
        headlessHost = std::move (host);
        headlessHost->reportDeviceStateOnStandardError(); // nobody sees a title saying the device is away
        return;
    }

    mainWindow = std::make_unique<SNStandaloneWindow> (std::move (host), startupSettings, diagnosticMode);
    mainWindow->setVisible (true);

    if (startupNotice.isNotEmpty())
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, juce::translate ("Settings"), startupNotice, {},
                                                mainWindow.get());
}

void SNStandaloneApp::systemRequestedQuit()
{
    if (mainWindow != nullptr)
        mainWindow->requestQuit();
    else
        quit();
}

void SNStandaloneApp::shutdown()
{
    stopTimer();
    oscRemote.reset();
    loadingHost.reset(); // a session still coming back is not saved: the file holds all of it
    splash.reset();
    headlessHost.reset(); // saves the session
    mainWindow.reset(); // saves the window state and the session, then deletes the host
    if (startupSettings != nullptr && startupSettings->needsToBeSaved())
        writeSettingsFile (*startupSettings);
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

void SNStandaloneApp::timerCallback()
{
    if (singleCopy.takeFrontRequest() && mainWindow != nullptr)
    {
        mainWindow->setMinimised (false);
        mainWindow->toFront (true);
        SNSingleCopy::raiseWindow (mainWindow->getWindowHandle());
    }

    if (loadingHost != nullptr)
    {
        loadingHost->continueRestoring();
        if (! loadingHost->isRestoring())
            openSession (std::move (loadingHost));
    }

    if (! terminationRequested.exchange (false))
        return;

    // A signal has nobody to answer a question: save and quit at once.
    if (mainWindow != nullptr)
        mainWindow->getHost().saveSession();
    quit();
}
