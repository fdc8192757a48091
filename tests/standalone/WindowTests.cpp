#include "StandaloneTestSupport.h"

#include "SNStandaloneApp.h"
#include "SNStandaloneWindow.h"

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
        window->confirmationLauncher = [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback)
        {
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

    callbacks[0] (1);
    EXPECT_EQ (quits, 0);
    EXPECT_FALSE (window->isQuitConfirmationShowing());

    settings->removeValue ("instanceGraph");
    window->requestQuit();
    ASSERT_EQ (asked.size(), 2);
    callbacks[1] (0);
    EXPECT_EQ (quits, 1);
    EXPECT_TRUE (settings->getValue ("instanceGraph").isNotEmpty()); // saved before quitting
}

TEST_F (WindowTest, AnswerAfterTheWindowIsGoneDoesNothing)
{
    makeWindow();
    window->requestQuit();
    window.reset();
    callbacks[0] (0);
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

TEST (DiagnosticOption, MatchesExactly)
{
    struct Case
    {
        const char* commandLine;
        bool diagnostic;
    };
    for (const auto& c : { Case { "--diagnostic", true },
                           Case { "-x --diagnostic foo", true },
                           Case { "\"--diagnostic\"", false }, // the quotes stay part of the token
                           Case { "foo\t--diagnostic", true },
                           Case { "", false },
                           Case { "--Diagnostic", false },
                           Case { "-diagnostic", false },
                           Case { "--diagnostics", false },
                           Case { "x--diagnostic", false },
                           Case { "\"--diagnostic x\"", false } })
        EXPECT_EQ (SNStandaloneApp::isDiagnosticMode (c.commandLine), c.diagnostic) << c.commandLine;
}
