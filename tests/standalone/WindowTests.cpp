#include "StandaloneTestSupport.h"

#include "SNCommandLine.h"
#include "SNStandaloneApp.h"
#include "SNStandaloneWindow.h"
#include "SonolveIdentity.h"

namespace
{
struct WindowTest : ::testing::Test
{
    void SetUp() override
    {
        if (! hasDisplay())
            GTEST_SKIP() << "windows need a display: these run again under xvfb-run";
        folder.createDirectory();
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        settings = std::make_unique<juce::PropertiesFile> (folder.getChildFile ("Sonolve.settings"), options);
    }

    void TearDown() override
    {
        window.reset();
        settings.reset();
        folder.deleteRecursively();
    }

    void makeWindow()
    {
        window = std::make_unique<SNStandaloneWindow> (std::make_unique<SNStandaloneHost> (settings.get()), settings.get(), false);
        window->confirmationLauncher = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback) {
            asked.add (options);
            callbacks.push_back (std::move (callback));
        };
        window->quitApplication = [this] { ++quits; };
    }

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
    EXPECT_EQ (constrainer->getMinimumHeight(), window->getContent().getShownEditor()->getHeight() + 20 + 32);
}

TEST_F (WindowTest, TitleBarLayout)
{
    makeWindow();
    EXPECT_EQ (window->getTitleBarHeight(), 32);
    EXPECT_EQ (window->getSettingsButton().getBounds(), juce::Rectangle<int> (8, 5, 22, 22));
    EXPECT_EQ (window->getDeviceLabel().getBounds(), juce::Rectangle<int> (35, 3, 428, 26));
    EXPECT_EQ (window->getSettingsButton().getTooltip(), "Settings");
}

TEST_F (WindowTest, NamedForTaskBarsButTheBarShowsOnlyTheDevice)
{
    makeWindow();
    EXPECT_EQ (window->getName(), SonolveIdentity::productName);

    // The bar looks the same with the name as without it.
    const auto bar = window->getTitleBarArea();
    const auto named = window->createComponentSnapshot (bar);
    window->setName ({});
    const auto unnamed = window->createComponentSnapshot (bar);
    for (int y = 0; y < named.getHeight(); ++y)
        for (int x = 0; x < named.getWidth(); ++x)
            ASSERT_EQ (named.getPixelAt (x, y), unnamed.getPixelAt (x, y)) << x << ", " << y;
}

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

    callbacks[0](1);
    EXPECT_EQ (quits, 0);
    EXPECT_FALSE (window->isQuitConfirmationShowing());

    settings->removeValue ("instanceGraph");
    window->requestQuit();
    ASSERT_EQ (asked.size(), 2);
    callbacks[1](0);
    EXPECT_EQ (quits, 1);
    EXPECT_TRUE (settings->getValue ("instanceGraph").isNotEmpty()); // saved before quitting
}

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
    window.reset();
    EXPECT_TRUE (settings->getValue ("mainWindowState").isNotEmpty());
    auto graph = juce::parseXML (settings->getValue ("instanceGraph"));
    ASSERT_NE (graph, nullptr);
    EXPECT_EQ (graph->getNumChildElements(), 4); // input, output and two instances
}

TEST (CommandLine, OptionsAreReadExactlyAndMistakesNamed)
{
    using Action = SNCommandLine::Action;
    const struct
    {
        const char* line;
        Action action;
        const char* error; // a part of it
        bool diagnostic;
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
        const auto line = SNCommandLine::parse (juce::StringArray::fromTokens (c.line, false));
        EXPECT_EQ (line.action, c.action) << c.line;
        if (c.action == Action::refuse)
        {
            EXPECT_TRUE (line.error.contains (c.error)) << c.line << ": " << line.error;
        }
        if (c.action != Action::run)
            continue;
        EXPECT_EQ (line.diagnosticMode, c.diagnostic) << c.line;
        EXPECT_EQ (line.osc.port, c.port) << c.line;
        EXPECT_EQ (line.osc.replyPort, c.replyPort) << c.line;
        EXPECT_EQ (line.osc.bindAddress, c.bind) << c.line;
    }
}
