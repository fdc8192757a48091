/*
 * Checks the two editors against a real processor running on placeholder engines. Changes are made
 * from either side: through a control, with the effect read from the processor and from the counts
 * of the recording host, or through the processor, with the effect read from the control. Some
 * updates arrive at once and others as messages, so many tests call dispatchPendingMessages()
 * before they look. Where a check stands before that call, the timing itself is part of what is
 * tested.
 */
#include "MessageDispatch.h"
#include "SNAudioProcessorEditor.h"
#include "SNEditor.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

namespace
{
/** A processor of plain engines, for editor behaviour that does not depend on the signal. */
struct EditedProcessor
{
    // The failure flag is set before make() is called, so it already holds when the processor asks
    // for its first engine. The host starts listening only after construction, so its counts leave
    // out whatever the constructor reports.
    explicit EditedProcessor (bool liteFails = false)
    {
        engines.liteFails = liteFails;
        processor = std::make_unique<SNAudioProcessor> (DereverbModel::Full, engines.make());
        processor->addListener (&host);
    }

    ~EditedProcessor() { processor->removeListener (&host); }

    // Members are destroyed in reverse order: the processor goes first, while the engines' source
    // and the host it refers to still exist. Tests declare their editor after this object for the
    // same reason, so that the editor goes before its processor.
    PlaceholderEngines engines;
    HostRecorder host;
    std::unique_ptr<SNAudioProcessor> processor;
};

// Builds a saved state of nine bytes: one for bypass, four for the amount and four for the model,
// numbers little-endian. stateBlob (true, 1.0f, 0) gives 01, 00 00 80 3F, 00 00 00 00. The field
// order has to match what setStateInformation() reads. Model 1 is Lite, whereas the selector's
// item id for it is 2.
std::vector<std::uint8_t> stateBlob (bool bypass, float amount, std::int32_t model)
{
    juce::MemoryOutputStream out;
    out.writeByte (bypass ? 1 : 0);
    out.writeFloat (amount);
    out.writeInt (model);
    const auto* bytes = static_cast<const std::uint8_t*> (out.getData());
    // Copies the bytes, since the stream's memory is gone once the function returns.
    return { bytes, bytes + out.getDataSize() };
}

// Finds the label that JUCE puts inside a slider as its text box. If there is none, the odd text
// returned makes the comparison fail with a readable message.
juce::String textBoxOf (juce::Slider& slider)
{
    auto* label = findChild<juce::Label> (slider);
    return label != nullptr ? label->getText() : juce::String ("<no text box>");
}
} // namespace

//==============================================================================================
TEST (Editor, ProcessorCreatesTheInstanceEditorOnceItIsInstalled)
{
    EditedProcessor edited;
    // The maker belongs to the class, not to one processor, so an earlier test may have installed
    // one. Clearing it makes the first half independent of the test order.
    SNAudioProcessor::setEditorMaker (nullptr);
    EXPECT_FALSE (edited.processor->hasEditor());
    EXPECT_EQ (edited.processor->createEditor(), nullptr);

    SNEditor::becomeTheInstanceEditor();
    // The caller owns the new editor; declared after the processor, it is deleted before it.
    std::unique_ptr<juce::AudioProcessorEditor> editor (edited.processor->createEditor());
    ASSERT_NE (dynamic_cast<SNEditor*> (editor.get()), nullptr);
    EXPECT_TRUE (edited.processor->hasEditor());
}

TEST (Editor, LayoutAtItsDefaultSize)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);
    ASSERT_EQ (editor.getBounds(), juce::Rectangle<int> (0, 0, 420, 380));

    // Bounds are relative to the editor. Switch, logo, selector and dial share the centre line x =
    // 210, half the width of 420: the dial, for example, has 102 + 216 / 2.
    const std::pair<juce::Component*, juce::Rectangle<int>> expected[] = {
        { &editor.getIsolationSwitch(), { 95, 338, 230, 30 } },
        { &editor.getInputMeter(), { 28, 28, 54, 296 } },
        { &editor.getInputLabel(), { 1, 10, 88, 14 } },
        { &editor.getOutputMeter(), { 338, 28, 54, 296 } },
        { &editor.getOutputLabel(), { 331, 10, 88, 14 } },
        { &editor.getLogo(), { 28, 10, 364, 55 } },
        { &editor.getModelSelector(), { 150, 68, 120, 26 } },
        { &editor.getAboutButton(), { 390, 350, 20, 20 } },
        { &editor.getAmountSlider(), { 102, 98, 216, 216 } },
    };

    for (const auto& [component, bounds] : expected)
    {
        EXPECT_EQ (component->getBounds(), bounds) << component->getName();
        EXPECT_TRUE (component->isVisible());
        // Bounds count from the parent, so the numbers above mean what they say only for direct
        // children.
        EXPECT_EQ (component->getParentComponent(), &editor);
    }

    // The labels sit centred over the meters' bars (8 to 26 pixels into the input meter).
    EXPECT_EQ (editor.getInputLabel().getBounds().getCentreX(),
               editor.getInputMeter().getX() + editor.getInputMeter().getBarBounds().getCentreX());
    // The two bars lie at different places in their meters. On the input side the label's centre
    // is 1 + 44 = 45, which is 17 pixels into the meter at 28; on the output side it is 331 + 44 =
    // 375, 37 pixels into the meter at 338.
    EXPECT_EQ (editor.getOutputLabel().getBounds().getCentreX(),
               editor.getOutputMeter().getX() + editor.getOutputMeter().getBarBounds().getCentreX());
}

TEST (Editor, LayoutNeverGivesNegativeSizes)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);

    // Each size is smaller than the space the default layout uses, so subtracting fixed margins
    // without a lower limit would give negative sizes.
    for (const auto size : { juce::Point<int> (0, 0), juce::Point<int> (60, 40), juce::Point<int> (200, 120) })
    {
        editor.setSize (size.x, size.y);
        for (auto* child : editor.getChildren())
        {
            EXPECT_GE (child->getWidth(), 0) << size.toString();
            EXPECT_GE (child->getHeight(), 0) << size.toString();
        }
    }
}

TEST (Editor, ControlsCarryTheirTexts)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);

    auto& selector = editor.getModelSelector();
    EXPECT_EQ (selector.getNumItems(), 2);
    EXPECT_EQ (selector.getItemText (0), "Full");
    // Item ids start at 1 because a JUCE combo box uses 0 for no selection.
    EXPECT_EQ (selector.getItemId (0), 1);
    EXPECT_EQ (selector.getItemText (1), "Lite");
    EXPECT_EQ (selector.getItemId (1), 2);
    EXPECT_EQ (selector.getTextWhenNothingSelected(), "Model");
    EXPECT_TRUE (selector.getTooltip().contains ("Lite isolates the voice best today"));
    EXPECT_EQ (selector.getSelectedId(), 1);

    auto& toggle = editor.getIsolationSwitch();
    EXPECT_EQ (toggle.getName(), "Voice isolation");
    EXPECT_EQ (toggle.getOffLabel(), "Bypassed");
    EXPECT_EQ (toggle.getOnLabel(), "Engaged");
    EXPECT_TRUE (toggle.getToggleState()) << "a new instance is engaged";

    EXPECT_EQ (editor.getAboutButton().getTooltip(), "About");
    EXPECT_TRUE (editor.getAboutButton().hasIcon());
    EXPECT_EQ (editor.getAboutButton().getIconInset(), 2);

    const auto logo = editor.getLogo().getImage();
    // This is the size of the picture itself; the component showing it is 364 by 55 at the default
    // size.
    EXPECT_EQ (logo.getWidth(), 900);
    EXPECT_EQ (logo.getHeight(), 300);
}

//==============================================================================================
TEST (Editor, ChannelLabelsFollowTheHost)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);
    EXPECT_EQ (editor.getInputLabel().getText(), "Input");
    EXPECT_EQ (editor.getOutputLabel().getText(), "Output");

    // The names are plain fields, so writing them tells nobody; the editor hears of it through
    // sendChangeMessage().
    edited.processor->inputChannelName = "Mic 3";
    edited.processor->outputChannelName = "Return 3";
    edited.processor->sendChangeMessage();
    EXPECT_EQ (editor.getInputLabel().getText(), "Input") << "the change arrives as a message";
    dispatchPendingMessages();
    EXPECT_EQ (editor.getInputLabel().getText(), "Mic 3");
    EXPECT_EQ (editor.getOutputLabel().getText(), "Return 3");

    // An empty name brings back the default label instead of leaving it blank.
    edited.processor->inputChannelName.clear();
    edited.processor->sendChangeMessage();
    dispatchPendingMessages();
    EXPECT_EQ (editor.getInputLabel().getText(), "Input");
}

// A name shows under a smaller logo; without one the logo has its whole place again.
TEST (Editor, TheInstancesNameShowsInTheHeader)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);
    // Kept for the end of the test, where removing the name has to restore exactly these bounds.
    const auto fullLogo = editor.getLogo().getBounds();
    EXPECT_FALSE (editor.getNameLabel().isVisible());

    ASSERT_TRUE (edited.processor->setInstanceName ("Lead vocal"));
    dispatchPendingMessages();
    EXPECT_TRUE (editor.getNameLabel().isVisible());
    EXPECT_EQ (editor.getNameLabel().getText(), "Lead vocal");
    EXPECT_LT (editor.getLogo().getHeight(), fullLogo.getHeight());
    EXPECT_GE (editor.getNameLabel().getY(), editor.getLogo().getBottom());
    EXPECT_LE (editor.getNameLabel().getBottom(), editor.getModelSelector().getY()) << "the name runs into the model selector";

    ASSERT_TRUE (edited.processor->setInstanceName (""));
    dispatchPendingMessages();
    EXPECT_FALSE (editor.getNameLabel().isVisible());
    EXPECT_EQ (editor.getLogo().getBounds(), fullLogo);
}

TEST (Editor, SwitchFollowsBypassFromAnywhere)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);
    auto& toggle = editor.getIsolationSwitch();
    ASSERT_TRUE (toggle.getToggleState());

    // Another view sets the parameter: the switch moves at once.
    edited.processor->bypassParam->setValueNotifyingHost (1.0f);
    // The switch shows engaged, the opposite of the bypass parameter, so 1.0 turns it off. No
    // messages are dispatched in between, which proves that it follows directly.
    EXPECT_FALSE (toggle.getToggleState());
    edited.processor->bypassParam->setValueNotifyingHost (0.0f);
    EXPECT_TRUE (toggle.getToggleState());

    // A restored session bypasses the instance.
    const auto blob = stateBlob (true, 1.0f, 0);
    // The blob has bypass set, and loading it has to move the switch without a dispatch as well.
    edited.processor->setStateInformation (blob.data(), (int) blob.size());
    EXPECT_FALSE (toggle.getToggleState());
}

TEST (Editor, ClickingTheSwitchBypassesInOneGesture)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);
    auto& toggle = editor.getIsolationSwitch();

    // triggerClick() only posts the click, so nothing has happened until the messages are
    // dispatched.
    toggle.triggerClick();
    dispatchPendingMessages();
    EXPECT_FALSE (toggle.getToggleState());
    EXPECT_TRUE (edited.processor->bypassParam->get());
    EXPECT_EQ (edited.host.gestureBegins, 1);
    EXPECT_EQ (edited.host.gestureEnds, 1);
    // One change for one click: the switch's own update must not be sent back to the parameter as
    // a second change.
    EXPECT_EQ (edited.host.parameterChanges, 1);

    toggle.triggerClick();
    dispatchPendingMessages();
    EXPECT_TRUE (toggle.getToggleState());
    EXPECT_FALSE (edited.processor->bypassParam->get());
    // The counts run on from the first click, so two means one more gesture.
    EXPECT_EQ (edited.host.gestureBegins, 2);
    EXPECT_EQ (edited.host.gestureEnds, 2);
}

//==============================================================================================
TEST (Editor, ChoosingAModelSwitchesTheEngineAndTellsTheHost)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);

    // The synchronous notification runs the selector's handler inside this call, so the model can
    // be checked before any message is dispatched.
    editor.getModelSelector().setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (edited.processor->getModel(), DereverbModel::Lite);
    EXPECT_EQ (editor.getModelSelector().getSelectedId(), 2);
    dispatchPendingMessages();
    EXPECT_EQ (edited.host.stateChanges, 1);
    // Checked again after the dispatch, because a late change message could still move the
    // selector.
    EXPECT_EQ (editor.getModelSelector().getSelectedId(), 2);

    // Choosing the running variant again changes nothing and tells the host nothing.
    editor.getModelSelector().setSelectedId (1, juce::dontSendNotification);
    // A combo box does not notify when its id stays the same. The silent step to 1 just before
    // makes this a real change, so the handler runs and has to notice that Lite is already in use.
    editor.getModelSelector().setSelectedId (2, juce::sendNotificationSync);
    dispatchPendingMessages();
    EXPECT_EQ (edited.processor->getModel(), DereverbModel::Lite);
    EXPECT_EQ (edited.host.stateChanges, 1);
}

TEST (Editor, SelectorFallsBackAfterAFailedSwitch)
{
    // With true, the Lite engine fails, so the processor has to stay with Full.
    EditedProcessor edited (true);
    SNEditor editor (*edited.processor);

    editor.getModelSelector().setSelectedId (2, juce::sendNotificationSync);
    EXPECT_EQ (edited.processor->getModel(), DereverbModel::Full);
    // The selector had already moved to 2 when the switch failed; it has to be back at 1 within
    // the same call and stay there after the dispatch.
    EXPECT_EQ (editor.getModelSelector().getSelectedId(), 1);
    dispatchPendingMessages();
    EXPECT_EQ (editor.getModelSelector().getSelectedId(), 1);
    EXPECT_EQ (edited.host.stateChanges, 0);
}

TEST (Editor, SelectorFollowsASwitchMadeElsewhere)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);

    // Model 1 in the blob is Lite, so the selector has to end at id 2.
    const auto blob = stateBlob (false, 1.0f, 1);
    edited.processor->setStateInformation (blob.data(), (int) blob.size());
    ASSERT_EQ (edited.processor->getModel(), DereverbModel::Lite);
    // The processor has changed its model already; the selector follows with the message.
    dispatchPendingMessages();
    EXPECT_EQ (editor.getModelSelector().getSelectedId(), 2);
    EXPECT_EQ (edited.host.stateChanges, 0) << "a restore does not ask the host to save again";
}

//==============================================================================================
TEST (Editor, AmountTextsArePercentages)
{
    EditedProcessor edited;
    SNEditor editor (*edited.processor);
    auto& dial = editor.getAmountSlider();

    const std::pair<double, const char*> shown[] = { { 1.0, "100 %" }, { 1.2, "120 %" }, { 0.853, "85 %" }, { 0.0, "0 %" } };
    // The dial's value is a factor, shown in whole percent: 0.853 becomes 85 %.
    for (const auto& [value, text] : shown)
        EXPECT_EQ (dial.getTextFromValue (value), text) << value;

    const std::pair<const char*, double> typed[] = { { "85 %", 0.85 }, { "120", 1.2 }, { "7.5%", 0.075 }, { "abc", 0.0 } };
    // Typed text is read as a percentage with or without the sign, so 7.5% gives 0.075. Text
    // without a number gives 0.
    for (const auto& [text, value] : typed)
        EXPECT_NEAR (dial.getValueFromText (text), value, 1e-9) << text;

    EXPECT_EQ (textBoxOf (dial), "100 %") << "the text box shows the dial's own text from the start";
    EXPECT_FALSE (dial.isTextBoxEditable());
    EXPECT_EQ (dial.getSliderStyle(), juce::Slider::RotaryHorizontalVerticalDrag);

    // This call takes the normalised position from 0 to 1, not the amount. 1.0 is therefore the
    // top of the range, 1.2 or 120 %.
    edited.processor->amountParam->setValueNotifyingHost (1.0f);
    EXPECT_NEAR (dial.getValue(), 1.2, 1e-6);
    EXPECT_EQ (textBoxOf (dial), "120 %");
    EXPECT_NEAR (dial.getMaximum(), 1.2, 1e-6);
    EXPECT_DOUBLE_EQ (dial.getDoubleClickReturnValue(), 1.0);
}

//==============================================================================================
TEST (DiagnosticEditor, Layout)
{
    EditedProcessor edited;
    SNAudioProcessorEditor editor (*edited.processor);
    ASSERT_EQ (editor.getBounds(), juce::Rectangle<int> (0, 0, 420, 380));

    // The lower row is gapless: the button ends at 10 + 90 = 100, the label at 160 and the slider
    // at 410, ten pixels from the right edge.
    EXPECT_EQ (editor.getBypassButton().getBounds(), juce::Rectangle<int> (10, 336, 90, 34));
    EXPECT_EQ (editor.getAmountLabel().getBounds(), juce::Rectangle<int> (100, 336, 60, 34));
    EXPECT_EQ (editor.getAmountSlider().getBounds(), juce::Rectangle<int> (160, 336, 250, 34));
    EXPECT_EQ (editor.getDisplay().getBounds(), juce::Rectangle<int> (10, 10, 400, 318));

    // Button and label alone need 150 pixels at their default widths, so at a width of 50 nothing
    // is left for the slider, whose width must not fall below zero.
    editor.setSize (50, 30);
    for (auto* child : editor.getChildren())
        EXPECT_GE (child->getWidth(), 0);
}

TEST (DiagnosticEditor, ControlsActOnTheParameters)
{
    EditedProcessor edited;
    SNAudioProcessorEditor editor (*edited.processor);

    EXPECT_EQ (editor.getBypassButton().getButtonText(), "Bypass");
    EXPECT_EQ (editor.getAmountLabel().getText(), "Amount");

    editor.getBypassButton().triggerClick();
    dispatchPendingMessages();
    // The button shows the parameter as it is, unlike the main editor's switch, which shows its
    // opposite.
    EXPECT_TRUE (edited.processor->bypassParam->get()) << "on means bypassed";

    // The parameter's own unitless texts, and the box can be typed into.
    auto& slider = editor.getAmountSlider();
    EXPECT_TRUE (slider.isTextBoxEditable());
    EXPECT_EQ (textBoxOf (slider), "100");
    EXPECT_EQ (slider.getTextFromValue (0.853), "85");
    // The box works in percent while the slider holds the factor, so 75 is read as 0.75.
    EXPECT_NEAR (slider.getValueFromText ("75"), 0.75, 1e-6);

    slider.setValue (0.5, juce::sendNotificationSync);
    // get() returns the amount in its own range, so 0.5 is expected here; the normalised value
    // would be 0.5 / 1.2, about 0.42.
    EXPECT_NEAR (edited.processor->amountParam->get(), 0.5f, 1e-6f);
}
