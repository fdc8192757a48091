/*
 * Checks the table that lists the host's instances one to a line: its texts and marks, its clicks,
 * and whether 32 lines fit the window. The fixture opens a fake interface, sets up three instances
 * with different channels and records which one the overview asks to open. Changes are made in the
 * host or an engine and show after a tick, which the tests give by calling the timer callback
 * themselves. Clicks go straight to the list's callback with a made-up mouse event, so no window
 * is needed.
 */
#include "StandaloneTestSupport.h"

#include "SNAudioProcessor.h"
#include "SNOverview.h"

namespace
{
// The overview refers to the host, so it is built after it and destroyed before it. Line i stands
// for instance i.
struct OverviewTest : ::testing::Test
{
    void SetUp() override
    {
        host = std::make_unique<SNStandaloneHost> (nullptr);
        openFakeDevice (*host);
        // The fake interface opens its first two channels only; output 8 it does not have.
        host->addInstance (1, 1, nullptr, DereverbModel::Lite);
        host->addInstance (0, 7, nullptr, DereverbModel::Full);
        // The host starts with one instance of its own, which makes three with the two added here.
        ASSERT_EQ (host->getNumInstances(), 3);
        overview = std::make_unique<SNOverview> (*host);
        overview->setSize (550, 868); // the window's largest content: 900 pixels less the title bar
        overview->onInstanceChosen = [this] (int index) { chosen.push_back (index); };
    }

    void TearDown() override
    {
        overview.reset();
        host.reset();
    }

    // One call stands for one timer period, with no waiting.
    void ticks (int n)
    {
        for (int i = 0; i < n; ++i)
            overview->timerCallback();
    }

    /** A click at x on line row, as the list reports it (in the line's coordinates). */
    void clickLine (int row, int x)
    {
        // The overview tells a click on bypass from one elsewhere by x, so that is the part of the
        // event that matters; y is fixed at 10.
        const auto source = juce::Desktop::getInstance().getMainMouseSource();
        const juce::Point<float> at ((float) x, 10.0f);
        const juce::MouseEvent event (source, at, {}, juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, overview.get(),
                                      overview.get(), juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1, false);
        overview->listBoxItemClicked (row, event);
    }

    std::unique_ptr<SNStandaloneHost> host;
    std::unique_ptr<SNOverview> overview;
    // Collects the indices in order, so a test can also see that nothing was chosen.
    std::vector<int> chosen;
};
} // namespace

TEST_F (OverviewTest, EachLineShowsItsInstanceAsTheSessionHasIt)
{
    // The call returns an error text; empty means the name was taken.
    ASSERT_EQ (host->setInstanceName (1, "Lead vocal"), "");
    host->toggleInstanceBypass (2);
    ticks (1);
    EXPECT_EQ (overview->getList().getModel()->getNumRows(), 3);

    // Channels count from 1 on screen. The third instance has input 0 and output 7, shown as "1 >
    // (8)": the brackets mark the channel the interface lacks, and the line is flagged as well.
    // Channels that are there have no brackets.
    const struct
    {
        const char *number, *name, *channels;
        bool bypassed, missing;
    } expected[] = {
        { "#1", "", "1 > 1", false, false },
        { "#2", "Lead vocal", "2 > 2", false, false },
        { "#3", "", "1 > (8)", true, true },
    };
    for (int i = 0; i < 3; ++i)
    {
        const auto line = overview->getLine (i);
        const auto& e = expected[i];
        EXPECT_EQ (line.number, e.number);
        EXPECT_EQ (line.name, e.name);
        EXPECT_EQ (line.channels, e.channels);
        EXPECT_EQ (line.bypassed, e.bypassed) << i;
        EXPECT_EQ (line.channelMissing, e.missing) << i;
        EXPECT_EQ (line.isolation, e.bypassed ? juce::String ("Off") : juce::String ("0.0 dB")) << "nothing processed yet: a flat mask";
        EXPECT_FALSE (line.dropping);
    }

    // A change anywhere shows at the next tick; a removed instance takes its line with it.
    host->removeInstance (0);
    ticks (1);
    EXPECT_EQ (overview->getList().getModel()->getNumRows(), 2);
    EXPECT_EQ (overview->getLine (0).name, "Lead vocal");
    // Numbers follow the position, so "Lead vocal" moves from #2 to #1 when the instance before it
    // goes.
    EXPECT_EQ (overview->getLine (0).number, "#1");
}

// Each line watches its own engine's count. The tick that sees the drop is the first of 20, so the
// mark is still there after 19 more and gone one tick later.
TEST_F (OverviewTest, DroppedFramesAreMarkedForTwoSeconds)
{
    // Lets the overview see the count before the drop, so that the three frames are a rise.
    ticks (1);
    host->getInstanceProcessor (1)->getEngine().droppedFrames += 3;
    ticks (1);
    EXPECT_TRUE (overview->getLine (1).dropping);
    EXPECT_FALSE (overview->getLine (0).dropping);
    ticks (19);
    EXPECT_TRUE (overview->getLine (1).dropping);
    ticks (1);
    EXPECT_FALSE (overview->getLine (1).dropping);
}

TEST_F (OverviewTest, AClickOnBypassTogglesItAndElsewhereOpensTheInstance)
{
    ticks (1);
    // The area depends on the width of a line, so it is asked for with the visible row width and
    // hit at its centre.
    const auto bypass = overview->bypassArea (overview->getList().getVisibleRowWidth());
    clickLine (1, bypass.getCentreX());
    EXPECT_TRUE (host->getInstanceProcessor (1)->bypassParam->get());
    // A click on bypass must not open the instance too, or the user would be taken out of the
    // overview.
    EXPECT_TRUE (chosen.empty());
    // A second click on the same spot turns bypass off again.
    clickLine (1, bypass.getCentreX());
    EXPECT_FALSE (host->getInstanceProcessor (1)->bypassParam->get());

    // Well to the left of the bypass area.
    clickLine (2, 60);
    EXPECT_EQ (chosen, std::vector<int> { 2 });
}

// Fills the session to 32 instances and checks that the list has room for all lines at the full
// window height, with no scroll bar. The state is varied so that the picture saved at the end
// shows names, bypass and a drop together.
TEST_F (OverviewTest, ThirtyTwoLinesFitWithoutScrolling)
{
    while (host->getNumInstances() < 32)
        host->addInstance (0, 0, nullptr, DereverbModel::Lite);
    // A show: names, a few bypassed, one dropping frames.
    const char* names[] = { "Lead vocal", "Backing 1", "Backing 2", "Choir L", "Choir R", "Guitar amp", "Acoustic", "Kick in" };
    for (int i = 0; i < 8; ++i)
        host->setInstanceName (i, names[i]);
    for (int i : { 5, 11, 20 })
        host->toggleInstanceBypass (i);
    // This tick comes before the drop, so the next one sees the count go up.
    ticks (1);
    host->getInstanceProcessor (7)->getEngine().droppedFrames += 1;
    ticks (1);
    auto& list = overview->getList();
    // The viewport's height is compared, not the component's, because the list's header takes its
    // share.
    EXPECT_GE (list.getViewport()->getViewHeight(), 32 * SNOverview::kLineHeight);
    EXPECT_EQ (list.getViewport()->getVerticalScrollBar().isVisible(), false);

    // For looking at: the overview of 32 instances at the window's full height.
    const auto image = overview->createComponentSnapshot (overview->getLocalBounds());
    const juce::File folder (SONOLVE_UI_SNAPSHOT_DIR);
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("overview-32-instances.png");
    // A file stream in JUCE adds to the end of an existing file, so an older picture has to go
    // first.
    file.deleteFile();
    {
        // The block closes the stream, which writes out what it still holds before the file is
        // read back.
        juce::FileOutputStream stream (file);
        ASSERT_TRUE (stream.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, stream));
    }
    EXPECT_TRUE (juce::ImageFileFormat::loadFrom (file).isValid());
}
