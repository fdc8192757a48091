#pragma once

#include "SNButton.h"
#include "SNLookAndFeel.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The audio settings dialog's panel: device type, input and output devices, sample rate and
    buffer size of the host's device manager. It lists only the sample rates the engines run
    at and buffer sizes up to 512 samples (each also in milliseconds), and shows the device
    manager's error when a change fails. Channels are chosen per instance, not here. When its
    owner asks, a last row chooses the MIDI input and channel whose program changes recall
    snapshots.
*/
class SNAudioSettings : public juce::Component,
                        public juce::ChangeListener
{
public:
    explicit SNAudioSettings (juce::AudioDeviceManager& deviceManager);
    ~SNAudioSettings() override;

    /** Rebuilds every box from the device manager. */
    void refresh();

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void resized() override;

    void deviceTypeChanged();
    void deviceChanged (bool isInput);
    void sampleRateChanged();
    void bufferSizeChanged();

    /** The rates the panel offers, in order. */
    static constexpr double candidateRates[] = { 32000.0, 44100.0, 48000.0, 88200.0, 96000.0 };
    static constexpr int largestBufferSize = 512;

    /** The rate item's text: 48000 reads "48.0 kHz". */
    static juce::String rateText (double rate);
    /** The buffer-size item's text: 64 at 48000 Hz reads "64 samples  •  1.33 ms". */
    static juce::String bufferSizeText (int size, double rate);

    /** Shows the snapshot MIDI row: the inputs to choose from, the one chosen ("" for none) and
        the channel (0 for any). A choice goes to onSnapshotMidiChosen, whose error the panel shows. */
    void showSnapshotMidi (const juce::Array<juce::MidiDeviceInfo>& inputs, const juce::String& chosenInput, int channel);
    std::function<juce::String (const juce::String& input, int channel)> onSnapshotMidiChosen;
    void snapshotMidiChanged();

    /** Told the outcome ("" for success) of every change the panel makes. */
    std::function<void (const juce::String& error)> onDeviceResult;

    /** Why the chosen device is not running, when the panel's own change did not say: the
        device is opened by its owner after the panel chooses it. */
    std::function<juce::String()> getDeviceError;

    // For checks.
    juce::ComboBox& getDeviceTypeBox() { return deviceTypeBox; }
    juce::ComboBox& getInputDeviceBox() { return inputDeviceBox; }
    juce::ComboBox& getOutputDeviceBox() { return outputDeviceBox; }
    juce::ComboBox& getSampleRateBox() { return sampleRateBox; }
    juce::ComboBox& getBufferSizeBox() { return bufferSizeBox; }
    juce::Label& getOutputDeviceLabel() { return outputDeviceLabel; }
    juce::Label& getErrorLabel() { return errorLabel; }
    juce::ComboBox& getMidiInputBox() { return midiInputBox; }
    juce::ComboBox& getMidiChannelBox() { return midiChannelBox; }
    SNButton& getCloseButton() { return closeButton; }

private:
    void showResult (const juce::String& error);

    juce::AudioDeviceManager& deviceManager;
    SNLookAndFeel lookAndFeel { 15.0f, 15.0f };
    juce::ComboBox deviceTypeBox, inputDeviceBox, outputDeviceBox, sampleRateBox, bufferSizeBox;
    juce::Label deviceTypeLabel, inputDeviceLabel, outputDeviceLabel, sampleRateLabel, bufferSizeLabel, errorLabel;
    juce::ComboBox midiInputBox, midiChannelBox;
    juce::Label midiLabel;
    juce::Array<juce::MidiDeviceInfo> midiInputs;
    SNButton closeButton { {} };
    juce::Array<double> sampleRates;
    juce::Array<int> bufferSizes;
    bool refreshing = false;
    juce::String lastChangeError;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNAudioSettings)
};
