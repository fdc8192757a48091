/*
 * Drives the standalone's main component on a real host and checks that the list selection, the
 * minus button and the editor shown keep to the same instance while instances are added, removed
 * and bypassed. The fixture creates the host, and each test then builds the content on it.
 * Questions to the user go to a recorder, which keeps their callbacks so that a test can answer
 * later, or after the row or the content is gone. Changes in the host reach the content by
 * message, so tests call settle() before they check the outcome.
 */
#include "StandaloneTestSupport.h"

#include "SNAudioProcessor.h"
#include "SNAudioProcessorEditor.h"
#include "SNEditor.h"
#include "SNInstanceRow.h"
#include "SNStandaloneContent.h"

namespace
{
/** Records every confirmation asked for instead of showing it. */
struct ConfirmationRecorder
{
    ConfirmationLauncher launcher()
    {
        // The callback is stored and not run, so the question stays open until a test calls it
        // with a button index. The lambda holds a pointer to this recorder, which must outlive the
        // content that uses it; TearDown() sees to that by resetting the content first.
        return [this] (const juce::MessageBoxOptions& options, std::function<void (int)> callback) {
            asked.add (options);
            callbacks.push_back (std::move (callback));
        };
    }

    juce::Array<juce::MessageBoxOptions> asked;
    std::vector<std::function<void (int)>> callbacks;
};

struct ContentTest : ::testing::Test
{
    void SetUp() override
    {
        host = std::make_unique<SNStandaloneHost> (nullptr);
        // The host starts with one instance, and the row numbers in the tests count on it:
        // addInstances (2) makes three, rows 0 to 2.
        ASSERT_EQ (host->getNumInstances(), 1);
    }

    void TearDown() override
    {
        // The content refers to the host, so it must go first.
        content.reset();
        host.reset();
    }

    void makeContent (bool diagnostic = false)
    {
        content = std::make_unique<SNStandaloneContent> (*host, diagnostic);
        content->confirmationLauncher = recorder.launcher();
    }

    void addInstances (int count)
    {
        for (int i = 0; i < count; ++i)
            content->addInstanceOfModel (1);
        settle();
    }

    int selectedRow() { return content->getInstanceList().getSelectedRow (0); }

    /** The selection, the minus button and the editor agree on the instance. */
    void expectShowing (int row)
    {
        // A row of -1 means that nothing is shown: no row selected, the minus button disabled and
        // no editor, so the comparison of processors is left out.
        EXPECT_EQ (selectedRow(), row);
        EXPECT_EQ (content->getRemoveButton().isEnabled(), row >= 0);
        EXPECT_EQ (content->getShownIndex(), row);
        if (row < 0)
        {
            EXPECT_EQ (content->getShownEditor(), nullptr);
            return;
        }
        auto* editor = dynamic_cast<juce::AudioProcessorEditor*> (content->getShownEditor());
        ASSERT_NE (editor, nullptr);
        // Compares the pointers, so an editor left over from another instance fails even if both
        // look the same.
        EXPECT_EQ (editor->getAudioProcessor(), host->getInstanceProcessor (row));
    }

    std::unique_ptr<SNStandaloneHost> host;
    std::unique_ptr<SNStandaloneContent> content;
    ConfirmationRecorder recorder;
};
} // namespace

TEST_F (ContentTest, StartsWithTheFirstInstanceSelectedAndItsEditorShown)
{
    makeContent();
    expectShowing (0);
    EXPECT_NE (dynamic_cast<SNEditor*> (content->getShownEditor()), nullptr);
    EXPECT_EQ (content->getNumRows(), 1);
}

TEST_F (ContentTest, DiagnosticModeShowsTheDiagnosticEditor)
{
    makeContent (true);
    expectShowing (0);
    EXPECT_NE (dynamic_cast<SNAudioProcessorEditor*> (content->getShownEditor()), nullptr);
}

TEST_F (ContentTest, AddingSelectsTheNewInstanceOfTheChosenModel)
{
    makeContent();
    struct Case
    {
        int menuResult;
        int instances;
        DereverbModel model;
    };
    // The cases build on one another: from one instance, result 2 adds a Lite and result 1 a Full,
    // making three. Result 0, a dismissed menu, adds nothing, so the count stays at three and the
    // last Full stays selected.
    for (const auto& c : { Case { 2, 2, DereverbModel::Lite }, Case { 1, 3, DereverbModel::Full }, Case { 0, 3, DereverbModel::Full } })
    {
        content->addInstanceOfModel (c.menuResult);
        settle();
        ASSERT_EQ (host->getNumInstances(), c.instances);
        expectShowing (c.instances - 1);
        EXPECT_EQ (host->getInstanceProcessor (c.instances - 1)->getModel(), c.model);
    }
}

TEST_F (ContentTest, RemovingTheSelectedLastRowSelectsTheNewLastRow)
{
    makeContent();
    addInstances (2);
    expectShowing (2);

    // Rows count from 0 but the user sees numbers from 1, so row 2 is asked about as #3.
    content->confirmRemoveRow (2);
    ASSERT_EQ (recorder.asked.size(), 1);
    const auto& options = recorder.asked[0];
    EXPECT_EQ (options.getTitle(), "Remove Instance #3?");
    EXPECT_EQ (options.getMessage(), "Are you sure you want to remove Instance #3? This cannot be undone.");
    EXPECT_EQ (options.getButtonText (0), "Remove");
    EXPECT_EQ (options.getButtonText (1), "Cancel");
    EXPECT_EQ (options.getNumButtons(), 2);
    EXPECT_EQ (options.getIconType(), juce::MessageBoxIconType::WarningIcon);
    EXPECT_EQ (options.getAssociatedComponent(), content.get());

    // The answer is the index of the button, so 0 is "Remove" and 1 is "Cancel".
    recorder.callbacks[0](0);
    settle();
    EXPECT_EQ (host->getNumInstances(), 2);
    expectShowing (1);
}

TEST_F (ContentTest, RemovingTheOnlyRowLeavesNothingSelected)
{
    makeContent();
    content->confirmRemoveRow (0);
    ASSERT_EQ (recorder.callbacks.size(), 1u);
    recorder.callbacks[0](0);
    settle();
    EXPECT_EQ (host->getNumInstances(), 0);
    expectShowing (-1);

    content->confirmRemoveRow (0); // nothing left to remove
    EXPECT_EQ (recorder.asked.size(), 1);

    content->addInstanceOfModel (2); // adding to an empty list enables the minus button
    settle();
    expectShowing (0);
}

TEST_F (ContentTest, RemovingARowAboveTheSelectionKeepsEditorAndSelectionTogether)
{
    makeContent();
    addInstances (3);
    auto* lastProcessor = host->getInstanceProcessor (3);
    // The selection keeps its row number, not its instance. Of rows 0 to 3, row 2 is selected and
    // row 0 removed; the old row 3 moves up to row 2, and the editor has to change to that
    // instance, whose processor was noted above.
    content->selectInstance (2);
    content->confirmRemoveRow (0);
    recorder.callbacks[0](0);
    settle();
    ASSERT_EQ (host->getNumInstances(), 3);
    expectShowing (2);
    EXPECT_EQ (host->getInstanceProcessor (2), lastProcessor);
}

TEST_F (ContentTest, OneRemoveQuestionAtATimeAndCancelKeepsTheInstance)
{
    makeContent();
    addInstances (1);
    // triggerClick() only posts the click, so both are handled in settle(). The direct call after
    // it comes while the first question is still open, and neither it nor the second click may ask
    // again.
    content->getRemoveButton().triggerClick();
    content->getRemoveButton().triggerClick();
    settle();
    content->confirmRemoveRow (0);
    EXPECT_EQ (recorder.asked.size(), 1);
    EXPECT_TRUE (content->isRemoveConfirmationShowing());
    EXPECT_EQ (recorder.asked[0].getTitle(), "Remove Instance #2?"); // the selected row

    recorder.callbacks[0](1);
    settle();
    EXPECT_FALSE (content->isRemoveConfirmationShowing());
    EXPECT_EQ (host->getNumInstances(), 2);
    expectShowing (1);

    // Once the first question is answered, even with Cancel, a new one may be asked.
    content->confirmRemoveRow (0);
    EXPECT_EQ (recorder.asked.size(), 2);
}

// The host drops the shown instance before its change message arrives: the editor still shown
// talks to its processor when it goes, so the processor must live until then, and no longer.
TEST_F (ContentTest, ShownInstanceDroppedByTheHostOutlivesItsEditorOnly)
{
    makeContent();
    addInstances (1);
    content->selectInstance (1);
    ASSERT_EQ (content->getShownIndex(), 1);

    // This pointer is the test's own reference, which lets it read the count after the host has
    // let go; a count of 1 then means that no other holder is left.
    juce::AudioProcessorGraph::Node::Ptr node = host->getInstance (1).node;
    host->removeInstance (1);
    EXPECT_GT (node->getReferenceCount(), 1) << "the editor is still shown: its processor must live";

    settle();
    EXPECT_EQ (content->getShownIndex(), 0);
    EXPECT_EQ (node->getReferenceCount(), 1) << "the editor is gone: nothing else may hold the instance";
}

TEST_F (ContentTest, AnswerForARowThatIsGoneOrAContentThatIsGoneDoesNothing)
{
    makeContent();
    addInstances (2);
    content->confirmRemoveRow (2);
    // Removed from the end, so that index 1 is still valid for the second call. One instance
    // remains, and the late answer about row 2 must not remove it.
    host->removeInstance (2);
    host->removeInstance (1);
    settle();
    recorder.callbacks[0](0);
    settle();
    EXPECT_EQ (host->getNumInstances(), 1);

    content->confirmRemoveRow (0);
    // The content goes while its second question is open; the callback outlives it in the recorder
    // and must not touch it.
    content.reset();
    recorder.callbacks[1](0);
    settle();
    EXPECT_EQ (host->getNumInstances(), 1);
}

TEST_F (ContentTest, InvalidRowsSelectNothing)
{
    makeContent();
    addInstances (1);
    // There are two rows, so 2 is the first index past the end.
    for (int row : { -1, 2, 99 })
    {
        // A valid row is selected first each time, so the invalid one has a selection to clear.
        content->selectInstance (1);
        content->selectInstance (row);
        expectShowing (-1);
    }
}

TEST_F (ContentTest, RowMenuOffersBypassOrEngageAndActs)
{
    makeContent();
    auto itemTexts = [this] (int row) {
        juce::StringArray texts;
        // The menu is built anew on each call, so its first item follows the instance's current
        // bypass state.
        const auto menu = content->createRowMenu (row);
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator)
                texts.add (it.getItem().text);
        return texts;
    };

    EXPECT_EQ (itemTexts (0), juce::StringArray ({ "Bypass", "Remove Instance" }));
    content->rowMenuChosen (0, 1);
    settle();
    EXPECT_TRUE (host->getInstanceProcessor (0)->bypassParam->get());
    EXPECT_EQ (itemTexts (0), juce::StringArray ({ "Engage", "Remove Instance" }));
    // A row that does not exist gives an empty menu.
    EXPECT_TRUE (itemTexts (5).isEmpty());

    // Result 0 is a dismissed menu and must leave the bypass as it was; result 2 only asks for
    // confirmation and removes nothing yet.
    content->rowMenuChosen (0, 0);
    EXPECT_TRUE (host->getInstanceProcessor (0)->bypassParam->get());
    content->rowMenuChosen (0, 2);
    EXPECT_EQ (recorder.asked.size(), 1);
}

TEST_F (ContentTest, ChangingARowChooserSelectsThatRow)
{
    openFakeDevice (*host);
    makeContent();
    addInstances (1);
    content->selectInstance (1);
    // Refreshes the list first, since it returns null for a row that has no component yet.
    content->getInstanceList().updateContent();

    auto* row = dynamic_cast<SNInstanceRow*> (content->getInstanceList().getComponentForRowNumber (0));
    ASSERT_NE (row, nullptr);
    EXPECT_EQ (row->getRowIndex(), 0);
    // ComboBox ids start at 1, because 0 means no selection, so id 2 is input channel 1.
    row->getInputBox().setSelectedId (2, juce::sendNotificationSync);
    settle();
    EXPECT_EQ (host->getInstance (0).inputChannel, 1);
    expectShowing (0);
}

TEST_F (ContentTest, Layout)
{
    makeContent();
    EXPECT_EQ (content->getBounds(), juce::Rectangle<int> (0, 0, 550, 420));
    // The buttons lie 7 px below the list, which ends at 378, and end 7 px above the bottom edge:
    // 385 + 28 = 413 of 420.
    EXPECT_EQ (content->getAddButton().getBounds(), juce::Rectangle<int> (38, 385, 28, 28));
    EXPECT_EQ (content->getRemoveButton().getBounds(), juce::Rectangle<int> (74, 385, 28, 28));
    EXPECT_EQ (content->getInstanceList().getBounds(), juce::Rectangle<int> (0, 0, 110, 378));
    auto* editor = content->getShownEditor();
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getY(), 10);
    // The list takes 110 of the 550 px, and the editor is centred in the remaining 440. Its x is
    // relative to its parent component, so the list's width is not added.
    EXPECT_EQ (editor->getX(), (440 - editor->getWidth()) / 2);
}
