/*
 * Runs one instance row, off screen, against a standalone host that has no settings file, and
 * checks what the row shows and what it sends back. The fixture points the row at instance 0;
 * tests then change state at its source: the engine's counters, the parameters or the host's
 * channel assignments. Tests call update() or the timer callback before they read the number's
 * colour or refilled chooser boxes, since the row takes changes over there. Stepping the timer by
 * hand turns the two seconds of an alert into a count of 20 ticks.
 */
#include "StandaloneTestSupport.h"

#include "Palette.h"
#include "SNAudioProcessor.h"
#include "SNInstanceRow.h"

namespace
{
/** The colour of the run that holds the character at index. */
juce::Colour colourAt (const juce::AttributedString& text, int index)
{
    // A juce::Range leaves out its end: with a run of 0 to 4 for "Full", index 3 is inside and
    // index 4, the dot, belongs to the next run.
    for (int i = 0; i < text.getNumAttributes(); ++i)
        if (text.getAttribute (i).range.contains (index))
            return text.getAttribute (i).colour;
    // No run covers the index: the default colour is transparent black.
    return {};
}

// Holds a host and one row bound to its instance 0. The row is built on a reference to the host,
// so the host must exist first and go last.
struct InstanceRowTest : ::testing::Test
{
    void SetUp() override
    {
        host = std::make_unique<SNStandaloneHost> (nullptr);
        // Even without settings the host has to start with an instance, since processor()
        // dereferences number 0. A failure here ends SetUp early and gtest skips the test body.
        ASSERT_GE (host->getNumInstances(), 1);
        row = std::make_unique<SNInstanceRow> (*host);
        // The layout test counts on this size; the editing test sets a wider one itself.
        row->setSize (110, 100);
        row->update (0, false);
    }

    void TearDown() override
    {
        // The row goes first, because it still refers to the host.
        row.reset();
        host.reset();
    }

    // Looked up again at each call, so it stays right when instances are added; instance 0 must
    // exist.
    SNAudioProcessor& processor() { return *host->getInstanceProcessor (0); }
    // Calls the callback directly: no time passes and no message loop is needed, so each call
    // counts as exactly one 100 ms step.
    void ticks (int n)
    {
        for (int i = 0; i < n; ++i)
            row->timerCallback();
    }

    // Declared before the row: members are destroyed in reverse order, which keeps the host alive
    // longest here too.
    std::unique_ptr<SNStandaloneHost> host;
    std::unique_ptr<SNInstanceRow> row;
};
} // namespace

// The name is edited in its row: Return keeps what was typed (32 characters at most, as the
// session takes), Escape gives the old name back, an empty name gives the number alone.
TEST_F (InstanceRowTest, TheNameIsEditedInPlace)
{
    row->setSize (220, 100);
    // Opens the editor, puts the text in and ends with Return or Escape. An ASSERT inside leaves
    // just this lambda, so the checks after the call still run.
    const auto edit = [&] (const juce::String& typed, bool confirm) {
        row->editName();
        auto* editor = row->getNameLabel().getCurrentTextEditor();
        ASSERT_NE (editor, nullptr) << typed;
        EXPECT_EQ (row->getNameLabel().getWidth(), 220 - 27) << "the editor has the whole line";
        // Set without the editor's change message: off screen the label has no keyboard focus,
        // and would take any change as the focus leaving.
        editor->setText (typed, false);
        editor->keyPressed (juce::KeyPress (confirm ? juce::KeyPress::returnKey : juce::KeyPress::escapeKey));
        dispatchPendingMessages(); // the editor posts the key to itself
        EXPECT_EQ (row->getNameLabel().getCurrentTextEditor(), nullptr) << typed;
    };
    // The order matters, for each step starts from the name the one before left: Escape on "Other"
    // has to bring back "Lead vocal" from the first step. Outer spaces are trimmed, so "  Kick  "
    // becomes "Kick".
    const struct
    {
        const char* typed;
        bool confirm;
        juce::String name;
    } steps[] = {
        { "Lead vocal", true, "Lead vocal" },
        { "Other", false, "Lead vocal" },
        { "  Kick  ", true, "Kick" },
        { "", true, "" },
    };
    for (const auto& step : steps)
    {
        edit (step.typed, step.confirm);
        // The name must agree in the session and in the label, also after Escape.
        EXPECT_EQ (processor().getInstanceName(), step.name) << step.typed;
        EXPECT_EQ (row->getNameLabel().getText(), step.name) << step.typed;
        // 193 pixels halved in whole numbers: with no editor open the label may take 96 at most.
        EXPECT_LE (row->getNameLabel().getWidth(), (220 - 27) / 2) << "the summary keeps the other half";
    }

    // Typing stops at 32 characters.
    row->editName();
    // Fetched anew, since the editor of the last step is gone once its edit has ended.
    auto* editor = row->getNameLabel().getCurrentTextEditor();
    ASSERT_NE (editor, nullptr);
    // Inserted at the caret, as typing is, so that the editor's length limit applies. The name is
    // empty after the last step, so 40 digits go in and 32 stay: three full tens and "01".
    editor->insertTextAtCaret ("0123456789012345678901234567890123456789");
    EXPECT_EQ (editor->getText(), "01234567890123456789012345678901");
    editor->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    dispatchPendingMessages();
    EXPECT_EQ (processor().getInstanceName(), "01234567890123456789012345678901");

    // A name given elsewhere (over OSC) reaches the row at its next update.
    host->setInstanceName (0, "Snare");
    row->update (0, false);
    EXPECT_EQ (row->getNameLabel().getText(), "Snare");
}

// The alert starts from a rise in the engine's running count of dropped frames, which the row
// compares with the count it last saw.
TEST_F (InstanceRowTest, DroppedFrameShowsRedForTwoSeconds)
{
    ticks (3);
    EXPECT_EQ (row->getNumberColour(), Palette::textPrimary);

    processor().getEngine().droppedFrames += 1;
    ticks (1);
    EXPECT_TRUE (row->isAlertShowing());
    EXPECT_EQ (row->getNumberColour(), Palette::red);

    // 20 ticks of 100 ms in all, counting the one that saw the drop.
    ticks (19);
    EXPECT_EQ (row->getNumberColour(), Palette::red);
    // The drop was seen at the first tick, the colour held through the 20th, and this 21st tick
    // ends it.
    ticks (1);
    EXPECT_FALSE (row->isAlertShowing());
    EXPECT_EQ (row->getNumberColour(), Palette::textPrimary);
}

// The second drop is seen at tick 16 and starts the 20 ticks again: red lasts through tick 35 and
// ends at 36. Without the restart the number would be back to normal at tick 21.
TEST_F (InstanceRowTest, NewDropRestartsTheAlert)
{
    processor().getEngine().droppedFrames += 1;
    ticks (15);
    processor().getEngine().droppedFrames += 2;
    ticks (1);
    ticks (19);
    EXPECT_EQ (row->getNumberColour(), Palette::red);
    ticks (1);
    EXPECT_EQ (row->getNumberColour(), Palette::textPrimary);
}

// Unlike a drop, lag is a state and not a count: the warning lasts as long as the flag is set, and
// its 20 ticks run from the last tick that saw it.
TEST_F (InstanceRowTest, LaggingEngineShowsYellowWhileBehindAndTwoSecondsAfter)
{
    processor().getEngine().resultBehind = true;
    // Longer than the 20-tick hold, so yellow at the end shows that the flag renews it.
    ticks (30);
    EXPECT_TRUE (row->isWarningShowing());
    EXPECT_EQ (row->getNumberColour(), Palette::yellow);

    processor().getEngine().resultBehind = false;
    // Tick 30 was the last to see the lag and counts as the first of the 20, so tick 49 is still
    // yellow and tick 50 is not.
    ticks (19);
    EXPECT_EQ (row->getNumberColour(), Palette::yellow);
    ticks (1);
    EXPECT_FALSE (row->isWarningShowing());
    EXPECT_EQ (row->getNumberColour(), Palette::textPrimary);
}

// The lag flag stays set throughout; bypass alone has to keep the warning away.
TEST_F (InstanceRowTest, BypassedInstanceShowsNoLagWarning)
{
    processor().bypassParam->setValueNotifyingHost (1.0f);
    processor().getEngine().resultBehind = true;
    ticks (3);
    EXPECT_FALSE (row->isWarningShowing());
    EXPECT_EQ (row->getNumberColour(), Palette::textPrimary);
}

// Red covers the warning without clearing it: isWarningShowing() stays true underneath.
TEST_F (InstanceRowTest, RedWinsOverYellow)
{
    processor().getEngine().resultBehind = true;
    processor().getEngine().droppedFrames += 1;
    ticks (1);
    EXPECT_TRUE (row->isWarningShowing());
    EXPECT_EQ (row->getNumberColour(), Palette::red);
}

// Binding a row to an instance has to take that engine's present count as the starting point.
// Otherwise the five old drops would look new at the next tick.
TEST_F (InstanceRowTest, ReusedRowDoesNotFlashForOldDrops)
{
    processor().getEngine().droppedFrames += 5;
    host->addInstance (0, 0, nullptr, DereverbModel::Lite);
    // The detour to instance 1 makes the following update a change of instance.
    row->update (1, false);
    row->update (0, false); // back to an instance whose engine dropped frames long ago
    ticks (1);
    EXPECT_FALSE (row->isAlertShowing());
}

// The summary joins model, state and amount with dots, each part in its own colour run. In bypass
// the state turns red and the amount is dimmed, while the model keeps its colour.
TEST_F (InstanceRowTest, SummaryRuns)
{
    struct Case
    {
        bool bypassed;
        float amount;
        juce::String text;
        juce::Colour stateColour, amountColour;
    };
    // Made from its code point, so the test doesn't depend on the encoding of the source.
    const juce::String dot = juce::String::charToString ((juce::juce_wchar) 0x00b7);
    for (const auto& c : { Case { false, 1.2f, "Full" + dot + "On" + dot + "120%", Palette::textPrimary, Palette::textPrimary },
                           Case { false, 0.0f, "Full" + dot + "On" + dot + "0%", Palette::textPrimary, Palette::textPrimary },
                           Case { true, 0.5f, "Full" + dot + "Off" + dot + "50%", Palette::red, Palette::textSecondary } })
    {
        // This takes the normalised value, 0 or 1 for a switch; the amount is assigned in its own
        // units, where 1.2 reads as 120%.
        processor().bypassParam->setValueNotifyingHost (c.bypassed ? 1.0f : 0.0f);
        *processor().amountParam = c.amount;
        const auto summary = row->getSummary();
        EXPECT_EQ (summary.getText(), c.text);
        // "Full" fills 0 to 3, so the first dot is at 4 and the state at 5. The amount is found
        // from the last dot because "On" and "Off" differ in length: it starts at 8 in
        // "Full·On·120%" and at 9 when bypassed.
        const auto model = 0, firstDot = 4, state = 5, amount = summary.getText().lastIndexOf (dot) + 1;
        EXPECT_EQ (colourAt (summary, model), Palette::textPrimary);
        EXPECT_EQ (colourAt (summary, firstDot), Palette::textSecondary);
        EXPECT_EQ (colourAt (summary, amount - 1), Palette::textSecondary);
        EXPECT_EQ (colourAt (summary, state), c.stateColour);
        EXPECT_EQ (colourAt (summary, amount), c.amountColour);
        // The percent sign belongs to the amount's run.
        EXPECT_EQ (colourAt (summary, summary.getText().length() - 1), c.amountColour);
    }

    // No instance has index 5: the row has to accept it and give an empty summary.
    row->update (5, false);
    EXPECT_EQ (row->getSummary().getNumAttributes(), 0);
}

TEST_F (InstanceRowTest, LiteModelInSummary)
{
    host->addInstance (0, 0, nullptr, DereverbModel::Lite);
    row->update (1, false);
    EXPECT_TRUE (row->getSummary().getText().startsWith ("Lite"));
}

// The conversions are static, so they need neither host nor row. Levels are kept within -60 to 0
// dB: a peak of 0.25 gives 20 log10 (0.25) = -12.04, a peak of 2 would be about +6 and stops at 0,
// and 1.0e-6 would be -120 and stops at -60. Zero and negative peaks, which have no logarithm,
// give the floor too.
TEST (InstanceRowLevels, PeaksColoursAndFall)
{
    struct Case
    {
        float peak, levelDb;
        juce::Colour colour;
    };
    for (const auto& c : { Case { 1.0f, 0.0f, juce::Colour (0xffff1000) },
                           Case { 2.0f, 0.0f, juce::Colour (0xffff1000) },
                           Case { 0.25f, -12.04f, juce::Colour (0xffc0f000) },
                           Case { 0.1f, -20.0f, Palette::green },
                           Case { 0.0f, -60.0f, Palette::green },
                           Case { -1.0f, -60.0f, Palette::green },
                           Case { 1.0e-6f, -60.0f, Palette::green } })
    {
        const auto level = SNInstanceRow::peakToLevelDb (c.peak);
        EXPECT_NEAR (level, c.levelDb, 0.01f) << c.peak;
        EXPECT_EQ (SNInstanceRow::getLevelColour (level), c.colour) << c.peak;
    }

    // A rise is shown at once. A fall takes 1.5 dB a step at most: from -10 towards -60 it reaches
    // -11.5, while -11 is near enough to be reached directly.
    EXPECT_FLOAT_EQ (SNInstanceRow::nextDisplayedLevel (-40.0f, -10.0f), -10.0f);
    EXPECT_FLOAT_EQ (SNInstanceRow::nextDisplayedLevel (-10.0f, -60.0f), -11.5f);
    EXPECT_FLOAT_EQ (SNInstanceRow::nextDisplayedLevel (-10.0f, -11.0f), -11.0f);
}

TEST_F (InstanceRowTest, ChoosersListDeviceChannelsAndShowAssignment)
{
    EXPECT_EQ (row->getInputBox().getNumItems(), 0); // no device yet
    // Id 0 is the combo box's way of saying that nothing is selected, which lets the prompt text
    // show.
    EXPECT_EQ (row->getInputBox().getSelectedId(), 0);
    EXPECT_EQ (row->getInputBox().getTextWhenNothingSelected(), "Input");
    EXPECT_EQ (row->getOutputBox().getTextWhenNothingSelected(), "Output");

    openFakeDevice (*host);
    row->update (0, false);
    // All four channels of the interface are offered, not just the ones it has open.
    EXPECT_EQ (row->getInputBox().getNumItems(), 4);
    EXPECT_EQ (row->getOutputBox().getNumItems(), 4);
    EXPECT_EQ (row->getInputBox().getText(), "In 1");
    EXPECT_EQ (row->getOutputBox().getText(), "Out 1");
    EXPECT_EQ (row->getInputBox().getTooltip(), "In 1");
}

// A channel the device lacks stays assigned and is shown by number, in the warning colour; an
// output that another instance writes too is marked in both rows.
TEST_F (InstanceRowTest, MissingChannelsAndSharedOutputsAreShown)
{
    openFakeDevice (*host);
    // Channels are counted from 0 here and from 1 on screen: input 5 shows as "Channel 6", and the
    // interface ends at 4.
    host->setInstanceChannels (0, 5, 0);
    row->update (0, false);
    EXPECT_EQ (row->getInputBox().getText(), "Channel 6");
    EXPECT_EQ (row->getInputBox().findColour (juce::ComboBox::textColourId), Palette::yellow);
    EXPECT_TRUE (row->getInputBox().getTooltip().contains ("not on the current device"));
    EXPECT_EQ (row->getOutputBox().getText(), "Out 1");
    // The warning colour belongs to one box: a missing input leaves the output unmarked.
    EXPECT_NE (row->getOutputBox().findColour (juce::ComboBox::textColourId), Palette::yellow);
    EXPECT_FALSE (row->isOutputShared());

    // Takes input 1 and output 0, the output instance 0 already writes.
    host->addInstance (1, 0, nullptr, DereverbModel::Lite);
    SNInstanceRow second (*host);
    // Sharing concerns both rows, so both have to be updated after the new instance arrives.
    for (auto* r : { row.get(), &second })
        r->update (r == row.get() ? 0 : 1, false);
    for (auto [r, other] : { std::pair { row.get(), "#2" }, std::pair { &second, "#1" } })
    {
        EXPECT_TRUE (r->isOutputShared());
        EXPECT_EQ (r->getOutputBox().findColour (juce::ComboBox::textColourId), Palette::yellow);
        EXPECT_TRUE (r->getOutputBox().getTooltip().contains (juce::String ("Shared with ") + other)) << r->getOutputBox().getTooltip();
    }

    // Back on a channel of its own and on one the device has: no marks left.
    host->setInstanceChannels (0, 1, 1);
    row->update (0, false);
    EXPECT_FALSE (row->isOutputShared());
    EXPECT_EQ (row->getInputBox().getText(), "In 2");
    EXPECT_NE (row->getInputBox().findColour (juce::ComboBox::textColourId), Palette::yellow);
    EXPECT_EQ (row->getInputBox().getTooltip(), "In 2");
}

// Item ids are the channel plus one, so id 2 assigns channel 1. The row reports its own index,
// then assigns to that instance alone.
TEST_F (InstanceRowTest, ChangingAChooserSelectsTheRowFirstThenAssigns)
{
    openFakeDevice (*host);
    host->addInstance (0, 0, nullptr, DereverbModel::Lite);
    row->update (1, false);

    struct Case
    {
        bool inputBox;
        int id;
        int expectedInput, expectedOutput;
    };
    // The cases build on one another: input and output go from 0, 0 to 1, 0, then 1, 1, then 0, 1.
    for (const auto& c : { Case { true, 2, 1, 0 }, Case { false, 2, 1, 1 }, Case { true, 1, 0, 1 } })
    {
        juce::Array<int> clicked;
        // A value no channel has, so a callback that didn't run can't pass for one that did.
        int inputAtClick = -99;
        const auto before = host->getInstance (1).inputChannel;
        // Reads the assignment inside the callback, which is how the order of the two steps
        // becomes visible.
        row->onRowClicked = [&] (int r) {
            clicked.add (r);
            inputAtClick = host->getInstance (1).inputChannel;
        };
        (c.inputBox ? row->getInputBox() : row->getOutputBox()).setSelectedId (c.id, juce::sendNotificationSync);
        settle();
        EXPECT_EQ (clicked, juce::Array<int> ({ 1 }));
        EXPECT_EQ (inputAtClick, before); // selected before the assignment changed
        EXPECT_EQ (host->getInstance (1).inputChannel, c.expectedInput);
        EXPECT_EQ (host->getInstance (1).outputChannel, c.expectedOutput);
        EXPECT_EQ (host->getInstance (0).inputChannel, 0);
        row->update (1, false);
    }
}

TEST_F (InstanceRowTest, ChooserWithoutSelectionOrWhileUpdatingDoesNothing)
{
    openFakeDevice (*host);
    row->update (0, false);
    int clicks = 0;
    row->onRowClicked = [&] (int) { ++clicks; };
    // Id 0 names no channel, so clearing the box has nothing to assign.
    row->getOutputBox().setSelectedId (0, juce::sendNotificationSync);
    row->getInputBox().setSelectedId (3, juce::sendNotificationSync);
    EXPECT_EQ (clicks, 0);
    EXPECT_EQ (host->getInstance (0).inputChannel, 0);

    row->update (0, false); // refilling the boxes sends nothing
    EXPECT_EQ (clicks, 0);
}

TEST_F (InstanceRowTest, ClicksSelectOrAskForTheMenu)
{
    juce::Array<int> clicked, menus;
    row->onRowClicked = [&] (int r) { clicked.add (r); };
    row->onRowMenu = [&] (int r, juce::Point<int>) { menus.add (r); };

    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto at = juce::Point<float> (50.0f, 10.0f);
    // Builds a single click on the row itself, differing just in its modifiers; mouseDown can then
    // be called without a window or a pointer.
    auto event = [&] (juce::ModifierKeys mods) {
        return juce::MouseEvent (source, at, mods, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, row.get(), row.get(),
                                 juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1, false);
    };
    row->mouseDown (event (juce::ModifierKeys::leftButtonModifier));
    row->mouseDown (event (juce::ModifierKeys::rightButtonModifier));
    // Ctrl with the left button asks for the menu as the right button does, and must not select
    // the row as well.
    row->mouseDown (event (juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier)));
    EXPECT_EQ (clicked, juce::Array<int> ({ 0 }));
    EXPECT_EQ (menus, juce::Array<int> ({ 0, 0 }));
}

// The boxes start at 22 and end 4 short of the right edge: 110 - 22 - 4 = 84 wide.
TEST_F (InstanceRowTest, LayoutAtListRowHeight)
{
    EXPECT_EQ (row->getInputBox().getBounds(), juce::Rectangle<int> (22, 26, 84, 28));
    EXPECT_EQ (row->getOutputBox().getBounds(), juce::Rectangle<int> (22, 64, 84, 25));
    // Far too small a row must give empty or cut boxes and no negative sizes: the left edge is
    // held at 20 - 4 = 16 with width 0, and the input box keeps the 4 pixels from 26 to 30.
    row->setSize (20, 30);
    EXPECT_EQ (row->getInputBox().getBounds(), juce::Rectangle<int> (16, 26, 0, 4));
    EXPECT_EQ (row->getOutputBox().getHeight(), 0);
}
