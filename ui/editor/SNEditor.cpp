/*
 * Builds and runs the main editor of an instance: level meters on both sides, the amount dial
 * between them, and the model selector, isolation switch and about button around it. Amount and
 * bypass are tied to the processor's parameters by attachments, while the model is switched by a
 * direct call. Changes made elsewhere come back as change messages from the processor, which
 * refresh the labels, the name and the selected model. Controls updated from the processor are set
 * without notification, so that a refresh is not mistaken for a user's choice.
 */
#include "SNEditor.h"

#include "Palette.h"
#include "SNAboutWindow.h"
#include "SNIcons.h"
#include "SonolveUiData.h"

void SNEditor::becomeTheInstanceEditor() noexcept
{
    // The maker is set on the processor class, not on one instance, so a single call covers them
    // all.
    SNAudioProcessor::setEditorMaker ([] (SNAudioProcessor& processor) -> juce::AudioProcessorEditor* { return new SNEditor (processor); });
}

SNEditor::SNEditor (SNAudioProcessor& processorToEdit)
    : juce::AudioProcessorEditor (processorToEdit),
      processorRef (processorToEdit),
      inputMeter (processorToEdit, true),
      outputMeter (processorToEdit, false),
      isolationSwitch (juce::translate ("Bypassed"), juce::translate ("Engaged")),
      bypassAttachment (*processorToEdit.bypassParam,
                        [this] (float value) { isolationSwitch.setToggleState (value < 0.5f, juce::dontSendNotification); }),
      amountAttachment (*processorToEdit.amountParam, amountSlider)
{
    setLookAndFeel (&editorLookAndFeel);

    for (auto* label : { &inputLabel, &outputLabel })
    {
        label->setFont (juce::Font (10.0f, juce::Font::plain));
        label->setJustificationType (juce::Justification::centred);
        label->setMinimumHorizontalScale (0.75f);
        label->setColour (juce::Label::textColourId, Palette::textSecondary);
        // Clicks on the text fall through to whatever lies beneath.
        label->setInterceptsMouseClicks (false, false);
    }

    const auto modelText = juce::translate ("Model");
    modelSelector.setTitle (modelText);
    // What each model is for, said plainly while the larger one does not isolate better.
    modelSelector.setTooltip (juce::translate ("Lite isolates the voice best today, at a third of Full's cost. Full has "
                                               "finer bands but does not yet isolate better than Lite."));
    modelSelector.setTextWhenNothingSelected (modelText);
    for (const auto model : kDereverbModels)
        modelSelector.addItem (juce::translate (getDereverbModelName (model)), idOfModel (model));
    // Selected silently and before onChange is set, so that opening the editor does not trigger a
    // model switch.
    modelSelector.setSelectedId (idOfModel (processorRef.getModel()), juce::dontSendNotification);
    modelSelector.onChange = [this] { modelChosen(); };

    amountSlider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    // The text box is read-only; the value is changed on the dial.
    amountSlider.setTextBoxStyle (juce::Slider::TextBoxBelow, true, 86, 28);
    amountSlider.setColour (juce::Slider::rotarySliderFillColourId, Palette::accent);
    amountSlider.setColour (juce::Slider::rotarySliderOutlineColourId, Palette::outline);
    amountSlider.setColour (juce::Slider::thumbColourId, Palette::textPrimary);
    amountSlider.setColour (juce::Slider::textBoxTextColourId, Palette::textPrimary);
    amountSlider.setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    amountSlider.setColour (juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);

    // The attachment installed the parameter's unitless texts; the dial shows a percent sign.
    amountSlider.textFromValueFunction = [] (double value) { return juce::String (juce::roundToInt (value * 100.0)) + " %"; };
    // The reverse of the text above: everything but digits and the point is dropped, so "85 %"
    // gives 85 and then 0.85.
    amountSlider.valueFromTextFunction = [] (const juce::String& text) {
        return text.retainCharacters ("0123456789.").getDoubleValue() / 100.0;
    };
    // Redraws the text, which was still made by the earlier function.
    amountSlider.updateText();

    logo.setImage (juce::ImageCache::getFromMemory (SonolveUiData::logo_png, SonolveUiData::logo_pngSize),
                   juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);

    aboutButton.setTooltip (juce::translate ("About"));
    aboutButton.setIcon (SNIcons::create (SNIcons::Icon::info));
    aboutButton.setIconInset (2);
    aboutButton.onClick = [this] { showAboutBox (*this, processorRef); };

    isolationSwitch.setName (juce::translate ("Voice isolation"));
    isolationSwitch.setClickingTogglesState (true);
    isolationSwitch.onClick = [this] {
        // The switch shows isolation and the parameter holds bypass, so the two are opposites:
        // switched on writes 0. The attachment's callback in the initialiser list makes the same
        // inversion the other way. Begin and end of the gesture are sent together, so the host
        // sees one complete change.
        bypassAttachment.setValueAsCompleteGesture (isolationSwitch.getToggleState() ? 0.0f : 1.0f);
    };

    for (auto* child : std::initializer_list<juce::Component*> { &inputMeter, &outputMeter, &inputLabel, &outputLabel,
                                                                 &modelSelector, &amountSlider, &logo, &aboutButton,
                                                                 &isolationSwitch })
        addAndMakeVisible (child);
    nameLabel.setFont (juce::Font (14.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, Palette::textPrimary);
    nameLabel.setJustificationType (juce::Justification::centred);
    nameLabel.setMinimumHorizontalScale (0.6f);
    // Added hidden; showName() reveals it once there is a name.
    addChildComponent (nameLabel);
    // With a name set this already runs resized() while the editor has no size. The limits there
    // cope with that, and setSize() below lays everything out again.
    showName();

    // The attachment does not call back by itself when it is created, so without this the switch
    // would not show the current bypass state.
    bypassAttachment.sendInitialUpdate();
    updateChannelLabels();
    processorRef.addChangeListener (this);
    setSize (420, 380);
}

SNEditor::~SNEditor()
{
    // Unregistered first, so that no change message reaches an editor that is being destroyed.
    processorRef.removeChangeListener (this);
    // The look and feel is a member, so the component must stop referring to it before it is
    // destroyed.
    setLookAndFeel (nullptr);
}

int SNEditor::idOfModel (DereverbModel model)
{
    // A ComboBox reserves id 0 for "nothing selected", so ids start at 1. modelChosen() subtracts
    // the 1 again.
    return indexOfModel (model) + 1;
}

void SNEditor::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
}

// Takes the switch row, gaps and labels off the height, then the meters and their gaps off the
// width; the dial gets what remains. At 420 by 380 the meters are 296 high from y 28, and rest
// shrinks from 310 to 216.
void SNEditor::resized()
{
    const int width = getWidth();
    const int height = getHeight();
    int innerWidth = juce::jmax (width - 56, 0);
    int innerHeight = juce::jmax (height - 20, 0);

    const int rowHeight = juce::jmin (innerHeight, 34);
    innerHeight -= rowHeight;
    isolationSwitch.setBounds (28 + (innerWidth - 230) / 2, 10 + innerHeight + (rowHeight - 30) / 2, 230, 30);

    innerHeight -= juce::jmin (innerHeight, 12);
    const int labelHeight = juce::jmin (innerHeight, 14);
    innerHeight -= labelHeight;
    const int labelGap = juce::jmin (innerHeight, 4);
    innerHeight -= labelGap;
    const int meterTop = 10 + labelHeight + labelGap;

    const int meterWidth = juce::jmin (innerWidth, 54);
    int rest = innerWidth - meterWidth;
    const int gapLeft = juce::jmin (rest, 20);
    inputMeter.setBounds (28, meterTop, meterWidth, innerHeight);
    // The labels are wider than the meters and centred over their bars (8 to 26 pixels in).
    inputLabel.setBounds (1, 10, 88, labelHeight);

    rest -= gapLeft;
    const int rightMeterWidth = juce::jmin (rest, 54);
    outputMeter.setBounds (28 + innerWidth - rightMeterWidth, meterTop, rightMeterWidth, innerHeight);
    outputLabel.setBounds (21 + innerWidth - rightMeterWidth, 10, 88, labelHeight);
    rest = rest - rightMeterWidth - juce::jmin (rest - rightMeterWidth, 20);

    // A name takes the logo's lower part: the two share the space above the model selector.
    const int logoHeight = nameLabel.isVisible() ? 38 : 55;
    logo.setBounds (28, 10, juce::jmax (width - 56, 0), logoHeight);
    // Logo and name together are always 55 high: 38 and 17 with a name, 55 and 0 without. Both end
    // at y 65, just above the selector at 68.
    nameLabel.setBounds (90, 10 + logoHeight, juce::jmax (width - 180, 0), 55 - logoHeight);
    modelSelector.setBounds ((width - 120) / 2, 68, 120, 26);
    aboutButton.setBounds (width - 30, height - 30, 20, 20);

    // The smallest of height, width and 220 keeps the dial square. At the default size that is
    // 216, from 274, 216 and 220.
    const int dial = juce::jmax (juce::jmin (innerHeight - 22, rest, 220), 0);
    // The 30 extra pixels put the dial's top at y 98 at the default size, clear of the selector,
    // which ends at 94.
    amountSlider.setBounds (28 + meterWidth + gapLeft + (rest - dial) / 2, meterTop + 30 + (innerHeight - dial) / 2, dial, dial);
}

void SNEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source != &processorRef)
        return;

    updateChannelLabels();
    showName();

    const int runningId = idOfModel (processorRef.getModel());
    // Follows a model switch made elsewhere. It is set silently, since a notification would run
    // modelChosen() and request the model again.
    if (modelSelector.getSelectedId() != runningId)
        modelSelector.setSelectedId (runningId, juce::dontSendNotification);
}

void SNEditor::showName()
{
    const auto& name = processorRef.getInstanceName();
    // Change messages arrive for other reasons too, so nothing is laid out again unless the name
    // or its visibility differs.
    if (nameLabel.getText() == name && nameLabel.isVisible() == name.isNotEmpty())
        return;
    nameLabel.setText (name, juce::dontSendNotification);
    nameLabel.setVisible (name.isNotEmpty());
    // The logo's height depends on whether the name is visible.
    resized();
}

void SNEditor::updateChannelLabels()
{
    auto show = [] (juce::Label& label, const juce::String& channelName, const juce::AudioProcessor::Bus* bus) {
        // A known channel name comes first, then the bus name; without a bus the label is empty.
        const auto text = channelName.isNotEmpty() ? channelName : (bus != nullptr ? bus->getName() : juce::String());
        if (label.getText() != text)
            label.setText (text, juce::dontSendNotification);
    };

    show (inputLabel, processorRef.inputChannelName, processorRef.getBus (true, 0));
    show (outputLabel, processorRef.outputChannelName, processorRef.getBus (false, 0));
}

void SNEditor::modelChosen()
{
    const auto index = modelSelector.getSelectedId() - 1;
    // With nothing selected the id is 0 and the index -1, which must not reach the array.
    if (index < 0 || index >= (int) kDereverbModels.size())
        return;
    const auto requested = kDereverbModels[(std::size_t) index];

    // A failed switch leaves the old engine running: show that one again.
    if (! processorRef.setModel (requested, true))
        modelSelector.setSelectedId (idOfModel (processorRef.getModel()), juce::dontSendNotification);
}
