/*
 * Lays out a plain editor for one processor: the gain-mask display fills the space above a single
 * row with the bypass toggle, the amount label and the slider. The attachments tie both controls
 * to their parameters.
 */
#include "SNAudioProcessorEditor.h"

#include "Palette.h"

SNAudioProcessorEditor::SNAudioProcessorEditor (SNAudioProcessor& processorToEdit)
    : juce::AudioProcessorEditor (processorToEdit),
      display (processorToEdit),
      bypassButton (juce::translate ("Bypass")),
      amountSlider (juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight),
      amountLabel ({}, juce::translate ("Amount")),
      bypassAttachment (*processorToEdit.bypassParam, bypassButton),
      amountAttachment (*processorToEdit.amountParam, amountSlider)
{
    bypassButton.setClickingTogglesState (true);
    amountSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 56, 22);
    amountLabel.setJustificationType (juce::Justification::centredRight);

    addAndMakeVisible (display);
    addAndMakeVisible (bypassButton);
    addAndMakeVisible (amountLabel);
    addAndMakeVisible (amountSlider);
    // Comes last because it calls resized(), which places the children.
    setSize (420, 380);
}

// Members are destroyed in reverse order, so the attachments let go before their controls
// disappear.
SNAudioProcessorEditor::~SNAudioProcessorEditor() = default;

void SNAudioProcessorEditor::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
}

void SNAudioProcessorEditor::resized()
{
    const int innerWidth = juce::jmax (getWidth() - 20, 0);
    const int innerHeight = juce::jmax (getHeight() - 20, 0);
    const int rowHeight = juce::jmin (innerHeight, 34);
    // At 420 by 380 the row is 34 high and starts at 336. Each size is capped by the space left,
    // so a tiny window gives empty bounds, never negative ones.
    const int rowY = 10 + innerHeight - rowHeight;

    const int toggleWidth = juce::jmin (innerWidth, 90);
    const int labelWidth = juce::jmin (innerWidth - toggleWidth, 60);
    bypassButton.setBounds (10, rowY, toggleWidth, rowHeight);
    amountLabel.setBounds (10 + toggleWidth, rowY, labelWidth, rowHeight);
    amountSlider.setBounds (10 + toggleWidth + labelWidth, rowY, innerWidth - toggleWidth - labelWidth, rowHeight);

    const int aboveRow = innerHeight - rowHeight;
    display.setBounds (10, 10, innerWidth, aboveRow - juce::jmin (aboveRow, 8));
}
