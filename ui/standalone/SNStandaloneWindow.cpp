/*
 * Frames the host's instances in a window whose title bar carries the settings, view and snapshot
 * buttons and a line about the audio device. The window owns the host, the normal content and,
 * while it is shown, the overview; the two views take turns as its content component without
 * handing over ownership. Change messages from the device manager and the host refresh the device
 * line. Closing goes through requestQuit(), which asks, saves the session and then calls
 * quitApplication; the destructor saves the window's state and the session as well.
 */
#include "SNStandaloneWindow.h"

#include "Palette.h"
#include "SNAudioSettings.h"
#include "SNIcons.h"
#include "SNStandaloneHost.h"
#include "SettingsFileWriter.h"
#include "SonolveIdentity.h"

SNStandaloneWindow::SNStandaloneWindow (std::unique_ptr<SNStandaloneHost> hostToOwn, juce::PropertiesFile* settingsFile,
                                        bool diagnosticMode)
    : juce::DocumentWindow (SonolveIdentity::productName, Palette::background, minimiseButton | closeButton),
      host (std::move (hostToOwn)),
      settings (settingsFile)
{
    setUsingNativeTitleBar (false);
    setTitleBarHeight (32);
    setTitleBarTextCentred (false);
    setTitleBarButtonsRequired (minimiseButton | closeButton, false);

    settingsButton.setIcon (SNIcons::create (SNIcons::Icon::gear));
    settingsButton.setTooltip (juce::translate ("Settings"));
    settingsButton.setIconInset (4);
    settingsButton.addListener (this);
    // The base class is named because ResizableWindow's own version warns against adding children
    // directly. These belong to the title bar, not to the content.
    juce::Component::addAndMakeVisible (settingsButton);

    deviceLabel.setJustificationType (juce::Justification::centredLeft);
    deviceLabel.setFont (juce::Font (14.0f, juce::Font::plain));
    deviceLabel.setColour (juce::Label::textColourId, Palette::textSecondary);
    // Mouse clicks pass through to the window, so it can still be dragged by the device text.
    deviceLabel.setInterceptsMouseClicks (false, false);
    juce::Component::addAndMakeVisible (deviceLabel);

    viewButton.setButtonText (juce::translate ("Overview"));
    viewButton.setTooltip (juce::translate ("Every instance at a glance (Ctrl+O)"));
    viewButton.addListener (this);
    juce::Component::addAndMakeVisible (viewButton);

    // resized() returns early until this pointer is set, so the button belongs after the other
    // title bar parts have been set up.
    snapshotMenu = std::make_unique<SNSnapshotMenu> (*host);
    snapshotMenu->setIconInset (4);
    juce::Component::addAndMakeVisible (*snapshotMenu);

    content = std::make_unique<SNStandaloneContent> (*host, diagnosticMode);
    // Read before the content is handed over, because with false the window fits the content to
    // itself and the content's own size is lost.
    const auto contentSize = content->getBounds();
    setContentNonOwned (content.get(), false);
    setResizable (true, false);

    // The minimum height shows the whole editor with its 10 pixels above and below: 600 gives 600
    // + 20 + 32 = 652. Without an editor it is 420 + 32 = 452. The cap at 900 keeps it from
    // exceeding the maximum, and equal width limits leave just the height adjustable.
    const auto minimumHeight = (content->getShownEditor() != nullptr ? content->getShownEditor()->getHeight() + 20
                                                                     : contentSize.getHeight())
                             + getTitleBarHeight();
    setResizeLimits (550, juce::jmin (minimumHeight, 900), 550, 900);

    const auto savedState = settings != nullptr ? settings->getValue ("mainWindowState") : juce::String();
    // With no saved state, one that cannot be read, or one that gives an empty window, the
    // content's own size is used, centred on the screen.
    if (savedState.isEmpty() || ! restoreWindowStateFromString (savedState) || getWidth() < 1 || getHeight() < 1)
        centreWithSize (contentSize.getWidth(), contentSize.getHeight() + getTitleBarHeight());

    updateDeviceLabel();
    host->deviceManager.addChangeListener (this);
    host->addChangeListener (this); // the device it opens, loses or cannot open
}

SNStandaloneWindow::~SNStandaloneWindow()
{
    // Both listeners go first, so that no message reaches a window being taken down. The window's
    // state is read while it still has its bounds, and the content is detached before the overview
    // is deleted.
    host->deviceManager.removeChangeListener (this);
    host->removeChangeListener (this);
    if (settings != nullptr)
    {
        settings->setValue ("mainWindowState", getWindowStateAsString());
        if (settings->needsToBeSaved())
            writeSettingsFile (*settings);
    }
    host->saveSession();
    clearContentComponent();
    overview.reset();
    settingsButton.removeListener (this);
    viewButton.removeListener (this);
}

void SNStandaloneWindow::paint (juce::Graphics& g)
{
    // The name is for task bars and window switchers; the bar itself shows the device, so it is
    // drawn with no room for the name.
    juce::ResizableWindow::paint (g);
    const auto bar = getTitleBarArea();
    // The look and feel draws the bar from 0, 0, so the origin moves to the bar and the clip keeps
    // the drawing inside it.
    g.reduceClipRegion (bar);
    g.setOrigin (bar.getPosition());
    getLookAndFeel().drawDocumentWindowTitleBar (*this, g, bar.getWidth(), bar.getHeight(), 0, 0, nullptr, true);
}

void SNStandaloneWindow::resized()
{
    juce::DocumentWindow::resized();
    if (snapshotMenu == nullptr)
        return; // the title bar is being set up
    const auto t = getTitleBarHeight();
    settingsButton.setBounds (8, 5, juce::jmax (t - 10, 0), juce::jmax (t - 10, 0));
    // The title bar's own buttons take its last 87 pixels.
    const int snapshotWidth = juce::jmin (100, juce::jmax (getWidth() - 340, 0));
    const int viewWidth = juce::jmin (90, juce::jmax (getWidth() - 340, 0));
    snapshotMenu->setBounds (getWidth() - 87 - snapshotWidth, 5, snapshotWidth, juce::jmax (t - 10, 0));
    viewButton.setBounds (snapshotMenu->getX() - 4 - viewWidth, 5, viewWidth, juce::jmax (t - 10, 0));
    deviceLabel.setBounds (35, 3, juce::jmax (viewButton.getX() - 41, 0), juce::jmax (t - 6, 0));
    // Keeps the buttons above the content and the label; false leaves the keyboard focus where it
    // is.
    settingsButton.toFront (false);
    viewButton.toFront (false);
    snapshotMenu->toFront (false);
}

void SNStandaloneWindow::closeButtonPressed()
{
    requestQuit();
}

void SNStandaloneWindow::requestQuit()
{
    if (quitConfirmationShowing)
        return;
    // Set before the launcher runs, since the callback clears it and a replacement launcher may
    // call back at once. Repeated clicks on the close button then do not stack up questions.
    quitConfirmationShowing = true;

    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::WarningIcon)
                             .withTitle (juce::translate ("Are you sure?"))
                             .withMessage (juce::translate ("Do you want to quit? This may interrupt your audio. "
                                                            "Bypass the insert on your mixer first."))
                             .withButton (juce::translate ("Quit"))
                             .withButton (juce::translate ("Cancel"))
                             .withAssociatedComponent (this);

    juce::Component::SafePointer<SNStandaloneWindow> safeThis (this);
    confirmationLauncher (options, [safeThis] (int result) {
        if (safeThis == nullptr)
            return;

        // Cleared before the answer is looked at, so that quitting can be asked for again after a
        // Cancel.
        safeThis->quitConfirmationShowing = false;
        if (result != 0)
            return;

        // Saved before quitApplication is called, which may be empty; in that case the window
        // stays open.
        safeThis->host->saveSession();
        if (safeThis->quitApplication != nullptr)
            safeThis->quitApplication();
    });
}

juce::String SNStandaloneWindow::describeDevice (juce::AudioDeviceManager& deviceManager, const juce::String& deviceError)
{
    // A device that is not running shows why, not a name: one that was created but never
    // opened, or lost, has no name worth showing.
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr || ! device->isOpen())
    {
        // The title bar has room for one line, so the rest of a longer error is dropped here;
        // updateDeviceLabel() puts the full text in the tooltip.
        const auto firstLine = deviceError.trim().upToFirstOccurrenceOf ("\n", false, false).trim();
        return firstLine.isNotEmpty() ? firstLine : juce::translate ("Select Audio Device");
    }

    const auto setup = deviceManager.getAudioDeviceSetup();
    // A side without a name of its own takes the device's. "In" and "Out" with 256 samples give
    // "In → Out (256 samples)", and equal names appear once. A buffer size below 1 is left out.
    auto a = setup.inputDeviceName.isNotEmpty() ? setup.inputDeviceName : device->getName();
    auto b = setup.outputDeviceName.isNotEmpty() ? setup.outputDeviceName : device->getName();

    juce::String text;
    if (a.isNotEmpty() && b.isNotEmpty() && a != b)
        text = a + " " + juce::String::charToString ((juce::juce_wchar) 0x2192) + " " + b;
    else
        text = a.isNotEmpty() ? a : b;

    if (setup.bufferSize >= 1)
        text << " (" << setup.bufferSize << " samples)";
    return text;
}

void SNStandaloneWindow::updateDeviceLabel()
{
    const auto text = describeDevice (host->deviceManager, host->getDeviceError());
    deviceLabel.setText (text, juce::dontSendNotification);
    deviceLabel.setTooltip (host->getDeviceError().isNotEmpty() ? host->getDeviceError() : text);
    // The colour follows the error, not the text: with an error reported while a device is open,
    // the device's name appears in salmon. Both cases set it, so the label returns to normal once
    // the error is gone.
    deviceLabel.setColour (juce::Label::textColourId, host->getDeviceError().isNotEmpty() ? juce::Colours::salmon : Palette::textSecondary);
}

void SNStandaloneWindow::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Either source leads to the same update, as the label is made from the state of both.
    if (source == &host->deviceManager || source == host.get())
        updateDeviceLabel();
}

void SNStandaloneWindow::buttonClicked (juce::Button* button)
{
    if (button == &settingsButton)
        openAudioSettings();
    else if (button == &viewButton)
        showOverview (! isShowingOverview());
}

bool SNStandaloneWindow::keyPressed (const juce::KeyPress& key)
{
    if (key == overviewKey())
    {
        showOverview (! isShowingOverview());
        // Returning true ends the key's journey; other keys go on to the base class.
        return true;
    }
    return juce::DocumentWindow::keyPressed (key);
}

void SNStandaloneWindow::showOverview (bool shouldShow)
{
    if (shouldShow == isShowingOverview())
        return;
    if (shouldShow)
    {
        // The overview exists just while it is shown, so this pointer also tells which view is up.
        // The normal content stays alive behind it with its selection and editor, and goes on
        // following the host.
        overview = std::make_unique<SNOverview> (*host);
        overview->setSize (content->getWidth(), content->getHeight());
        overview->onInstanceChosen = [this] (int index) {
            // Out of the overview's own click handler first: showing the list deletes the overview.
            juce::Component::SafePointer<SNStandaloneWindow> safeThis (this);
            juce::MessageManager::callAsync ([safeThis, index] {
                if (safeThis == nullptr)
                    return;
                safeThis->showOverview (false);
                // The instance may have gone between the click and this call; selectInstance()
                // then selects nothing.
                safeThis->content->selectInstance (index);
            });
        };
        setContentNonOwned (overview.get(), false);
        viewButton.setButtonText (juce::translate ("Instances"));
        viewButton.setTooltip (juce::translate ("The instance list and the selected instance's editor (Ctrl+O)"));
    }
    else
    {
        // The window takes the normal content back before the overview is deleted, so it is not
        // left holding a deleted component.
        setContentNonOwned (content.get(), false);
        overview.reset();
        viewButton.setButtonText (juce::translate ("Overview"));
        viewButton.setTooltip (juce::translate ("Every instance at a glance (Ctrl+O)"));
    }
    // Places the title bar's buttons again and brings them in front of the content just added.
    resized();
}

void SNStandaloneWindow::openAudioSettings()
{
    auto panel = std::make_unique<SNAudioSettings> (host->deviceManager);
    // The dialog runs on its own and may outlive this window, so its callbacks check the pointer
    // and otherwise do nothing or return an empty text.
    juce::Component::SafePointer<SNStandaloneWindow> safeThis (this);
    panel->onDeviceResult = [safeThis] (const juce::String& error) {
        if (safeThis != nullptr)
            safeThis->host->reportDeviceError (error);
    };
    panel->getDeviceError = [safeThis] {
        return safeThis != nullptr ? safeThis->host->getDeviceError() : juce::String();
    };
    panel->onSnapshotMidiChosen = [safeThis] (const juce::String& input, int channel) {
        return safeThis != nullptr ? safeThis->host->setSnapshotMidi (input, channel) : juce::String();
    };
    // The panel gets the present choice before it is shown; later changes reach the host through
    // onSnapshotMidiChosen.
    panel->showSnapshotMidi (SNSnapshotMidi::availableInputs(), host->getSnapshotMidi().getInput(), host->getSnapshotMidi().getChannel());
    panel->setSize (480, 404);

    juce::DialogWindow::LaunchOptions options;
    // The dialog takes over the panel and deletes it when it closes, so nothing here may use it
    // after this line.
    options.content.setOwned (panel.release());
    options.dialogTitle = juce::translate ("Settings");
    options.dialogBackgroundColour = Palette::background;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    options.componentToCentreAround = nullptr;
    options.launchAsync();
}
