/*
 * Tests the standalone window with its title bar, view switch, snapshot menu and quit question,
 * and then the command line parser, which needs no window. The fixture keeps settings in a
 * temporary folder and makes the window in each test by makeWindow(). Dialogs and quitting go
 * through functions the window and the menu let others replace: the tests record the question and
 * give the answer themselves, so nothing waits for a user and the process goes on. Destroying the
 * window is part of what is tested, since it saves the window state and the session to the
 * settings.
 */
#include "StandaloneTestSupport.h"

#include "SNAudioProcessor.h"
#include "SNCommandLine.h"
#include "SNStandaloneApp.h"
#include "SNStandaloneWindow.h"
#include "SonolveIdentity.h"

namespace
{
// Settings, window and folder depend on one another in that order of life: the window writes to
// the settings as it closes, and the settings file lies in the folder.
struct WindowTest : ::testing::Test
{
    void SetUp() override
    {
        // The skip leaves SetUp before anything is made. TearDown still runs then, and finds null
        // pointers and no folder.
        if (! hasDisplay())
            GTEST_SKIP() << "windows need a display: these run again under xvfb-run";
        folder.createDirectory();
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        settings = std::make_unique<juce::PropertiesFile> (folder.getChildFile ("Sonolve.settings"), options);
    }

    void TearDown() override
    {
        // The window has to go while the settings still live, because it saves into them. The
        // properties file writes pending changes when destroyed, so the folder is removed last.
        window.reset();
        settings.reset();
        folder.deleteRecursively();
    }

    // Called by the tests and not by SetUp, so each decides when the window appears. The window
    // takes ownership of the host, and both use the same settings.
    void makeWindow()
    {
        window = std::make_unique<SNStandaloneWindow> (std::make_unique<SNStandaloneHost> (settings.get()), settings.get(), false);
        // Keeps the question and its callback without showing anything. A test answers later by
        // calling callbacks[n] with the index of a button.
        window->confirmationLauncher = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback) {
            asked.add (options);
            callbacks.push_back (std::move (callback));
        };
        // Counts instead of ending the test process.
        window->quitApplication = [this] { ++quits; };
    }

    // The random number keeps runs at the same time out of each other's folder.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("sonolve-window-test-" + juce::String (juce::Random::getSystemRandom().nextInt64()));
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<SNStandaloneWindow> window;
    juce::Array<juce::MessageBoxOptions> asked;
    std::vector<std::function<void (int)>> callbacks;
    int quits = 0;
};
} // namespace

TEST_F (WindowTest, WidthFixedAt550AndHeightAtMost900)
{
    makeWindow();
    EXPECT_EQ (window->getWidth(), 550);
    struct Case
    {
        int width, height, expectedWidth, expectedHeight;
    };
    // Too wide and too tall comes down to 550 by 900, too narrow goes up to 550, and a height of
    // 700 within the limits is kept.
    for (const auto& c : { Case { 800, 2000, 550, 900 }, Case { 300, 700, 550, 700 }, Case { 550, 900, 550, 900 } })
    {
        window->setBoundsConstrained (window->getBounds().withSize (c.width, c.height));
        EXPECT_EQ (window->getWidth(), c.expectedWidth);
        EXPECT_EQ (window->getHeight(), c.expectedHeight);
    }
    auto* constrainer = window->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 550);
    EXPECT_EQ (constrainer->getMaximumWidth(), 550);
    EXPECT_EQ (constrainer->getMaximumHeight(), 900);
    // The lower limit isn't a constant: it follows the height of the editor shown, plus 52 pixels,
    // of which 32 are the title bar.
    EXPECT_EQ (constrainer->getMinimumHeight(), window->getContent().getShownEditor()->getHeight() + 20 + 32);
}

// Items stand from left to right without overlap: the label ends at 35 + 228 = 263 before the view
// button at 269, which ends at 359 before the menu at 363. Each is centred in the 32 pixels: (32 -
// 22) / 2 = 5 and (32 - 26) / 2 = 3.
TEST_F (WindowTest, TitleBarLayout)
{
    makeWindow();
    EXPECT_EQ (window->getTitleBarHeight(), 32);
    EXPECT_EQ (window->getSettingsButton().getBounds(), juce::Rectangle<int> (8, 5, 22, 22));
    EXPECT_EQ (window->getDeviceLabel().getBounds(), juce::Rectangle<int> (35, 3, 228, 26));
    EXPECT_EQ (window->getViewButton().getBounds(), juce::Rectangle<int> (269, 5, 90, 22));
    EXPECT_EQ (window->getSnapshotMenu().getBounds(), juce::Rectangle<int> (363, 5, 100, 22));
    EXPECT_EQ (window->getSettingsButton().getTooltip(), "Settings");
}

// The overview takes the content's place and gives it back, by the view switch or by its key; a
// click on a line opens that instance in the list.
TEST_F (WindowTest, TheOverviewSwitchesWithTheListAndOpensAnInstance)
{
    makeWindow();
    auto& host = window->getHost();
    while (host.getNumInstances() < 3)
        host.addInstance (0, 0, nullptr, DereverbModel::Lite);
    // Noted before the switch, so both views can be held to the same place.
    const auto contentBounds = window->getContent().getBounds();

    window->getViewButton().triggerClick();
    // triggerClick() posts the click as a message, so it has to be delivered before the view
    // changes.
    settle();
    ASSERT_TRUE (window->isShowingOverview());
    EXPECT_EQ (window->getContentComponent(), window->getOverview());
    EXPECT_EQ (window->getOverview()->getBounds(), contentBounds);
    // The button names the view it leads to, not the one on show.
    EXPECT_EQ (window->getViewButton().getButtonText(), "Instances");

    EXPECT_TRUE (window->keyPressed (SNStandaloneWindow::overviewKey()));
    EXPECT_FALSE (window->isShowingOverview());
    EXPECT_EQ (window->getContentComponent(), &window->getContent());
    EXPECT_EQ (window->getContent().getBounds(), contentBounds);
    EXPECT_EQ (window->getViewButton().getButtonText(), "Overview");

    window->showOverview (true);
    // Calls what the window installed on the overview, as a click on the third line would.
    window->getOverview()->onInstanceChosen (2);
    settle();
    EXPECT_FALSE (window->isShowingOverview());
    EXPECT_EQ (window->getContent().getShownIndex(), 2);
}

// The snapshot menu stores, recalls, overwrites and deletes; a recall that leaves instances out
// tells the user which.
TEST_F (WindowTest, TheSnapshotMenuStoresRecallsAndDeletes)
{
    makeWindow();
    auto& host = window->getHost();
    auto& menu = window->getSnapshotMenu();
    juce::StringArray told;
    // Stands in for the message box, so the texts can be read and nothing blocks.
    menu.tell = [&] (const juce::String&, const juce::String& message) { told.add (message); };
    int asked = -1;
    // Takes just the number the dialog would offer; the test then calls storeFromDialog() as if
    // the user had confirmed.
    menu.askForNewSnapshot = [&] (int suggested) { asked = suggested; };
    host.addInstance (0, 0, nullptr, DereverbModel::Lite);
    ASSERT_EQ (host.setInstanceName (1, "Kick"), "");

    menu.menuChosen (SNSnapshotMenu::kStoreNew);
    EXPECT_EQ (asked, 1) << "the dialog offers the first free number";
    // An empty result means stored, any other text is the reason for refusing. Numbers run from 1
    // to 128, so 0, 129 and "x" are turned down.
    EXPECT_EQ (menu.storeFromDialog ("1", "Verse"), "");
    EXPECT_NE (menu.storeFromDialog ("0", ""), "");
    EXPECT_NE (menu.storeFromDialog ("x", ""), "");
    EXPECT_NE (menu.storeFromDialog ("129", ""), "");
    // Number 1 is taken and the refused entries stored nothing, so 2 comes next.
    EXPECT_EQ (menu.firstFreeNumber(), 2);
    ASSERT_NE (host.getSnapshots().find (1), nullptr);
    EXPECT_EQ (host.getSnapshots().find (1)->name, "Verse");

    // The menu lists what is stored, under each of its three verbs.
    const auto items = menu.buildMenu();
    juce::Array<int> ids;
    // The iterator goes into submenus too. Entries with id 0, such as separators and the headings
    // of submenus, can't be chosen and are left out.
    for (juce::PopupMenu::MenuItemIterator it (items, true); it.next();)
        if (it.getItem().itemID != 0)
            ids.add (it.getItem().itemID);
    // An id is the verb's base plus the snapshot's number, which is how menuChosen() gets both
    // from one value.
    EXPECT_EQ (ids, juce::Array<int> ({ SNSnapshotMenu::kStoreNew, SNSnapshotMenu::kStoreOver + 1, SNSnapshotMenu::kRecall + 1,
                                        SNSnapshotMenu::kDelete + 1 }));

    // Moves the session away from the snapshot in two ways: bypass, which a recall can set back,
    // and a missing instance, which it reports and doesn't add again.
    host.getInstanceProcessor (0)->bypassParam->setValueNotifyingHost (1.0f);
    host.removeInstance (1);
    menu.menuChosen (SNSnapshotMenu::kRecall + 1);
    EXPECT_FALSE (host.getInstanceProcessor (0)->bypassParam->get());
    ASSERT_EQ (told.size(), 1);
    EXPECT_TRUE (told[0].contains ("Kick")) << told[0];

    menu.menuChosen (SNSnapshotMenu::kStoreOver + 1);
    // The session is down to one instance, so the overwritten snapshot holds one instead of two.
    EXPECT_EQ (host.getSnapshots().find (1)->instances.size(), 1u);
    EXPECT_EQ (host.getSnapshots().find (1)->name, "Verse") << "overwriting keeps the name";
    menu.menuChosen (SNSnapshotMenu::kDelete + 1);
    EXPECT_TRUE (host.getSnapshots().isEmpty());
    // Overwriting and deleting tell the user nothing; the one message is from the recall.
    EXPECT_EQ (told.size(), 1);
}

// The window needs a name for the system to list it by, but its own title bar must not draw it.
TEST_F (WindowTest, NamedForTaskBarsButTheBarShowsOnlyTheDevice)
{
    makeWindow();
    EXPECT_EQ (window->getName(), SonolveIdentity::productName);

    // The bar looks the same with the name as without it.
    const auto bar = window->getTitleBarArea();
    const auto named = window->createComponentSnapshot (bar);
    // The name is the one thing changed between the two pictures, so a pixel that differs would
    // have to come from it.
    window->setName ({});
    const auto unnamed = window->createComponentSnapshot (bar);
    for (int y = 0; y < named.getHeight(); ++y)
        for (int x = 0; x < named.getWidth(); ++x)
            ASSERT_EQ (named.getPixelAt (x, y), unnamed.getPixelAt (x, y)) << x << ", " << y;
}

// With no device the label invites the user to choose one; with a device it gives name and buffer
// size. The tooltip repeats the text, which helps when the label is too narrow for it.
TEST_F (WindowTest, DeviceLabelTexts)
{
    makeWindow();
    EXPECT_EQ (window->getDeviceLabel().getText(), "Select Audio Device");
    EXPECT_EQ (window->getDeviceLabel().getTooltip(), "Select Audio Device");

    openFakeDevice (window->getHost());
    settle();
    EXPECT_EQ (window->getDeviceLabel().getText(), "Picky Interface (64 samples)");
    EXPECT_EQ (window->getDeviceLabel().getTooltip(), "Picky Interface (64 samples)");
}

// Closing the window and asking to quit lead to the same question. While it is open a second
// request adds none; after Cancel it can be asked again.
TEST_F (WindowTest, OneQuitQuestionAtATimeAndOnlyQuitQuits)
{
    makeWindow();
    window->requestQuit();
    window->closeButtonPressed();
    ASSERT_EQ (asked.size(), 1);
    EXPECT_TRUE (window->isQuitConfirmationShowing());
    EXPECT_EQ (asked[0].getTitle(), "Are you sure?");
    EXPECT_EQ (asked[0].getMessage(), "Do you want to quit? This may interrupt your audio. Bypass the insert on your mixer first.");
    EXPECT_EQ (asked[0].getButtonText (0), "Quit");
    EXPECT_EQ (asked[0].getButtonText (1), "Cancel");
    EXPECT_EQ (asked[0].getIconType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (asked[0].getAssociatedComponent(), window.get());

    // The index of the button: 1 is Cancel, 0 is Quit.
    callbacks[0](1);
    EXPECT_EQ (quits, 0);
    EXPECT_FALSE (window->isQuitConfirmationShowing());

    // Takes out any session saved so far, so that a value found at the end can come just from the
    // quit.
    settings->removeValue ("instanceGraph");
    window->requestQuit();
    ASSERT_EQ (asked.size(), 2);
    callbacks[1](0);
    EXPECT_EQ (quits, 1);
    EXPECT_TRUE (settings->getValue ("instanceGraph").isNotEmpty()); // saved before quitting
}

// The answer may arrive when the window is already destroyed, as the callback is held outside it.
// It must then neither touch the window nor quit.
TEST_F (WindowTest, AnswerAfterTheWindowIsGoneDoesNothing)
{
    makeWindow();
    window->requestQuit();
    window.reset();
    callbacks[0](0);
    EXPECT_EQ (quits, 0);
}

TEST_F (WindowTest, ClosingSavesTheWindowStateAndTheSession)
{
    makeWindow();
    window->getContent().addInstanceOfModel (2);
    // The destructor does the saving; the settings outlive it and can be read afterwards.
    window.reset();
    EXPECT_TRUE (settings->getValue ("mainWindowState").isNotEmpty());
    auto graph = juce::parseXML (settings->getValue ("instanceGraph"));
    ASSERT_NE (graph, nullptr);
    // The host began with one instance and the content added one, next to the graph's input and
    // output.
    EXPECT_EQ (graph->getNumChildElements(), 4); // input, output and two instances
}

// Parses whole lines and compares the action first, then the fields that matter for it. Names must
// match exactly, capitals and dashes included, values follow after a space, and the options for
// address and reply port need a port. A request for help wins even over an unknown option on the
// same line.
TEST (CommandLine, OptionsAreReadExactlyAndMistakesNamed)
{
    using Action = SNCommandLine::Action;
    // Which columns count depends on the action: the error is compared for refusals, the rest for
    // lines that run. Elsewhere the values just fill the row.
    const struct
    {
        const char* line;
        Action action;
        const char* error; // a part of it
        bool diagnostic;
        // 0 means not given: it can't be typed, since the accepted ports start at 1.
        int port, replyPort;
        const char* bind;
    } cases[] = {
        { "", Action::run, "", false, 0, 0, "127.0.0.1" },
        { "--diagnostic", Action::run, "", true, 0, 0, "127.0.0.1" },
        { "--osc-port 9000", Action::run, "", false, 9000, 0, "127.0.0.1" },
        { "--diagnostic --osc-port 9000 --osc-bind 192.168.1.20 --osc-reply-port 9001", Action::run, "", true, 9000, 9001, "192.168.1.20" },
        // The address is the remote's to judge when it starts: it says why it cannot listen.
        { "--osc-port 9000 --osc-bind ::1", Action::run, "", false, 9000, 0, "::1" },
        { "--help", Action::printUsage, "", false, 0, 0, "" },
        { "-h", Action::printUsage, "", false, 0, 0, "" },
        { "--osc-prot 9000 --help", Action::printUsage, "", false, 0, 0, "" },
        { "--version", Action::printVersion, "", false, 0, 0, "" },
        { "--osc-prot 9000", Action::refuse, "unknown option \"--osc-prot\"", false, 0, 0, "" },
        { "--osc-port=9000", Action::refuse, "unknown option \"--osc-port=9000\" (give the value after a space: --osc-port \"9000\")", false, 0, 0, "" },
        { "--osc-port 9000 --osc-reply-port", Action::refuse, "--osc-reply-port needs a value", false, 0, 0, "" },
        { "--osc-reply-port --osc-port 9000", Action::refuse, "--osc-reply-port needs a value", false, 0, 0, "" },
        { "--osc-port", Action::refuse, "--osc-port needs a value", false, 0, 0, "" },
        { "--osc-port 0", Action::refuse, "--osc-port needs a port from 1 to 65535, not \"0\"", false, 0, 0, "" },
        { "--osc-port 65536", Action::refuse, "not \"65536\"", false, 0, 0, "" },
        { "--osc-port 90x", Action::refuse, "not \"90x\"", false, 0, 0, "" },
        { "--osc-port 9000 --osc-port 9001", Action::refuse, "--osc-port is given twice", false, 0, 0, "" },
        { "--osc-bind 0.0.0.0", Action::refuse, "--osc-bind needs --osc-port", false, 0, 0, "" },
        { "--osc-reply-port 9001", Action::refuse, "--osc-reply-port needs --osc-port", false, 0, 0, "" },
        { "--Diagnostic", Action::refuse, "unknown option \"--Diagnostic\"", false, 0, 0, "" },
        { "-diagnostic", Action::refuse, "unknown option \"-diagnostic\"", false, 0, 0, "" },
        { "--diagnostics", Action::refuse, "unknown option \"--diagnostics\"", false, 0, 0, "" },
        { "x--diagnostic", Action::refuse, "unexpected argument \"x--diagnostic\"", false, 0, 0, "" },
    };
    for (const auto& c : cases)
    {
        // Splits at white space as a shell would for these lines; the empty line gives no
        // arguments at all.
        const auto line = SNCommandLine::parse (juce::StringArray::fromTokens (c.line, false));
        EXPECT_EQ (line.action, c.action) << c.line;
        if (c.action == Action::refuse)
        {
            // Looks for a part of the message, so a row can name just the piece that matters, such
            // as the refused value.
            EXPECT_TRUE (line.error.contains (c.error)) << c.line << ": " << line.error;
        }
        // Help, version and refusal don't start the program, so their options aren't compared.
        if (c.action != Action::run)
            continue;
        EXPECT_EQ (line.diagnosticMode, c.diagnostic) << c.line;
        EXPECT_EQ (line.osc.port, c.port) << c.line;
        EXPECT_EQ (line.osc.replyPort, c.replyPort) << c.line;
        EXPECT_EQ (line.osc.bindAddress, c.bind) << c.line;
    }
}
