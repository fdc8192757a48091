#pragma once

#include "SNAudioProcessor.h"
#include "SNButton.h"
#include "SNLevelMeter.h"
#include "SNLookAndFeel.h"
#include "SNToggleButton.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

/** The instance editor: input and output meters on either side of the Amount dial, the model
    selector under the logo, the voice-isolation switch at the bottom and an About button.

    All state is the processor's: the switch and the dial follow their parameters through
    attachments, and the selector and the channel labels follow the processor's change messages
    (a model switch, or new channel names from the host).
*/
class SNEditor : public juce::AudioProcessorEditor,
                 public juce::ChangeListener
{
public:
    explicit SNEditor (SNAudioProcessor& processor);
    ~SNEditor() override;

    /** From now on every instance's createEditor() returns an SNEditor. The program and the
        plugin call it once at start; calling it again changes nothing.
    */
    static void becomeTheInstanceEditor() noexcept;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** Shows the device channel names, or the bus names while the host has set none. */
    void updateChannelLabels();
    /** The instance's name under the logo, or no name and the whole logo. */
    void showName();

    /** Combo-box and menu id of a variant: 1 for Full, 2 for Lite. */
    static int idOfModel (DereverbModel model);

    // The controls, reachable for the program's tests.
    SNLevelMeter& getInputMeter() { return inputMeter; }
    SNLevelMeter& getOutputMeter() { return outputMeter; }
    juce::Label& getInputLabel() { return inputLabel; }
    juce::Label& getOutputLabel() { return outputLabel; }
    juce::ComboBox& getModelSelector() { return modelSelector; }
    juce::Slider& getAmountSlider() { return amountSlider; }
    juce::ImageComponent& getLogo() { return logo; }
    juce::Label& getNameLabel() { return nameLabel; }
    SNButton& getAboutButton() { return aboutButton; }
    SNToggleButton& getIsolationSwitch() { return isolationSwitch; }

private:
    void modelChosen();

    SNAudioProcessor& processorRef; // the base class already names the plain processor "processor"
    SNLookAndFeel editorLookAndFeel { 15.0f, 15.0f };
    SNLevelMeter inputMeter;
    SNLevelMeter outputMeter;
    juce::Label inputLabel;
    juce::Label outputLabel;
    juce::ComboBox modelSelector;
    juce::Slider amountSlider;
    juce::ImageComponent logo;
    juce::Label nameLabel; // the instance's name under a smaller logo; hidden without one
    SNButton aboutButton { {} };
    SNToggleButton isolationSwitch;
    juce::ParameterAttachment bypassAttachment;
    juce::SliderParameterAttachment amountAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNEditor)
};
