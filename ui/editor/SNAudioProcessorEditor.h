#pragma once

#include "SNAudioProcessor.h"
#include "SNGainMaskDisplay.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

/** The diagnostic editor of an instance: the live gain-mask display above a plain Bypass
    toggle and a linear, editable Amount slider. Shown instead of SNEditor when the program runs
    with its diagnostic option; it uses the application's default look and feel.
*/
class SNAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    explicit SNAudioProcessorEditor (SNAudioProcessor& processor);
    ~SNAudioProcessorEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // The controls, reachable for the program's tests.
    SNGainMaskDisplay& getDisplay() { return display; }
    juce::ToggleButton& getBypassButton() { return bypassButton; }
    juce::Slider& getAmountSlider() { return amountSlider; }
    juce::Label& getAmountLabel() { return amountLabel; }

private:
    SNGainMaskDisplay display;
    juce::ToggleButton bypassButton;
    juce::Slider amountSlider;
    juce::Label amountLabel;
    juce::ButtonParameterAttachment bypassAttachment;
    juce::SliderParameterAttachment amountAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNAudioProcessorEditor)
};
