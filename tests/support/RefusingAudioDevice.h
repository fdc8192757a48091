/*
 * Lets device tests meet a refused setup without hardware. The type offers JUCE a single device
 * name and creates its private device on request; the device keeps just enough state to report
 * itself open, playing or failed, and delivers no audio blocks. openRefusingDevice() registers the
 * type, selects it and opens a setup the device accepts, so a test can then ask for a higher
 * channel.
 */
#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

/** A device type with one silent device of four inputs and four outputs that refuses to open
    with any channel above the second: a stand-in for an interface that rejects a setup. */
class RefusingAudioDeviceType : public juce::AudioIODeviceType
{
public:
    static constexpr const char* kTypeName = "Refusing";
    static constexpr const char* kDeviceName = "Picky Interface";

    RefusingAudioDeviceType() : juce::AudioIODeviceType (kTypeName) {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override { return { kDeviceName }; }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override { return device != nullptr ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override { return true; }

    /* The caller owns the returned device; both names are ignored because there is just one. */
    juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override { return new Device(); }

private:
    class Device : public juce::AudioIODevice
    {
    public:
        Device() : juce::AudioIODevice (kDeviceName, kTypeName) {}

        juce::StringArray getOutputChannelNames() override { return { "Out 1", "Out 2", "Out 3", "Out 4" }; }
        juce::StringArray getInputChannelNames() override { return { "In 1", "In 2", "In 3", "In 4" }; }
        juce::Array<double> getAvailableSampleRates() override { return { 48000.0 }; }
        juce::Array<int> getAvailableBufferSizes() override { return { 64 }; }
        int getDefaultBufferSize() override { return 64; }

        juce::String open (const juce::BigInteger& inputs, const juce::BigInteger& outputs, double, int) override
        {
            /* getHighestBit() gives an index, or -1 for an empty set. Channels 0 and 1 give 1 and
               pass, channel 2 alone gives 2 and is refused. A refusal leaves the active channels
               and the open flag as they were. */
            if (inputs.getHighestBit() > 1 || outputs.getHighestBit() > 1)
                return lastError = "this interface opens only its first two channels";
            activeInputs = inputs;
            activeOutputs = outputs;
            opened = true;
            /* JUCE reads an empty string as success, so this also clears an earlier refusal. */
            return lastError = {};
        }

        void close() override { opened = false; }
        bool isOpen() override { return opened; }
        void start (juce::AudioIODeviceCallback* callback) override
        {
            if (callback != nullptr)
                callback->audioDeviceAboutToStart (this);
            playing = true;
        }
        void stop() override { playing = false; }
        bool isPlaying() override { return playing; }
        juce::String getLastError() override { return lastError; }
        int getCurrentBufferSizeSamples() override { return 64; }
        double getCurrentSampleRate() override { return 48000.0; }
        int getCurrentBitDepth() override { return 32; }
        juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
        juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

    private:
        juce::BigInteger activeInputs, activeOutputs;
        juce::String lastError;
        bool opened = false, playing = false;
    };
};

/** Opens the refusing interface on a device manager with its first input and output channel on.
    True when it is open. */
inline bool openRefusingDevice (juce::AudioDeviceManager& deviceManager)
{
    /* The type has to be registered before it can be selected by name; the manager takes
       ownership. */
    deviceManager.addAudioDeviceType (std::make_unique<RefusingAudioDeviceType>());
    deviceManager.setCurrentAudioDeviceType (RefusingAudioDeviceType::kTypeName, true);
    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.inputDeviceName = setup.outputDeviceName = RefusingAudioDeviceType::kDeviceName;
    setup.inputChannels.setBit (0);
    setup.outputChannels.setBit (0);
    /* With the defaults left on, the manager would pick the channels itself and ignore the bits
       set above. */
    setup.useDefaultInputChannels = setup.useDefaultOutputChannels = false;
    /* An empty error alone does not prove that a device exists, so the current device is checked
       too. */
    return deviceManager.setAudioDeviceSetup (setup, true).isEmpty() && deviceManager.getCurrentAudioDevice() != nullptr;
}
