/*
 * Runs the audio settings panel on a real juce::AudioDeviceManager whose devices are fakes, and
 * checks the texts it offers, what a choice does to the device and where the rows lie. The
 * fixture's open() registers one fake type per flag, opens the first type's device and only then
 * builds the panel, so the panel starts from a running setup. Tests make choices through the combo
 * boxes, call settle() and then compare the manager's setup with the texts shown. The panel refers
 * to the manager, so it has to go first.
 */
#include "StandaloneTestSupport.h"

#include "SNAudioSettings.h"

namespace
{
/** A device type with one silent device whose rates, buffer sizes and device layout a test chooses. */
class ChoosableDeviceType : public juce::AudioIODeviceType
{
public:
    ChoosableDeviceType (juce::String name, bool separateDevices, juce::Array<double> rates, juce::Array<int> sizes)
        : juce::AudioIODeviceType (name), separate (separateDevices), rates (rates), sizes (sizes)
    {
    }

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override { return { "Desk" }; }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    // There is one device, so any device has index 0; -1 is JUCE's index for none.
    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override { return device != nullptr ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override { return separate; }
    juce::AudioIODevice* createDevice (const juce::String&, const juce::String&) override
    {
        // The caller owns the returned device, as JUCE's device types require. Both names are
        // ignored because there is only "Desk", and getTypeName() ties the device to the type that
        // made it.
        return new Device (getTypeName(), rates, sizes);
    }

private:
    class Device : public juce::AudioIODevice
    {
    public:
        Device (const juce::String& type, juce::Array<double> r, juce::Array<int> s)
            : juce::AudioIODevice ("Desk", type), rates (r), sizes (s)
        {
        }

        juce::StringArray getOutputChannelNames() override { return { "Out 1", "Out 2" }; }
        juce::StringArray getInputChannelNames() override { return { "In 1", "In 2" }; }
        juce::Array<double> getAvailableSampleRates() override { return rates; }
        juce::Array<int> getAvailableBufferSizes() override { return sizes; }
        int getDefaultBufferSize() override { return 64; }
        juce::String open (const juce::BigInteger&, const juce::BigInteger&, double rate, int size) override
        {
            // A rate or size of zero or less asks for the default: the first rate in the list, or
            // 64 samples. The requested channels are ignored, and the empty string returned below
            // is JUCE's sign of success.
            currentRate = rate > 0 ? rate : rates[0];
            currentSize = size > 0 ? size : 64;
            opened = true;
            return {};
        }
        void close() override { opened = false; }
        bool isOpen() override { return opened; }
        void start (juce::AudioIODeviceCallback* callback) override
        {
            // The callback is told that the device is starting but is not kept, so no audio block
            // ever reaches it.
            if (callback != nullptr)
                callback->audioDeviceAboutToStart (this);
            playing = true;
        }
        void stop() override { playing = false; }
        bool isPlaying() override { return playing; }
        juce::String getLastError() override { return {}; }
        int getCurrentBufferSizeSamples() override { return currentSize; }
        double getCurrentSampleRate() override { return currentRate; }
        int getCurrentBitDepth() override { return 32; }
        // The value 1 is a bit mask with only bit 0 set: the first channel is active, whatever
        // open() was asked for.
        juce::BigInteger getActiveOutputChannels() const override { return 1; }
        juce::BigInteger getActiveInputChannels() const override { return 1; }
        int getOutputLatencyInSamples() override { return 0; }
        int getInputLatencyInSamples() override { return 0; }

    private:
        juce::Array<double> rates;
        juce::Array<int> sizes;
        double currentRate = 48000.0;
        int currentSize = 64;
        bool opened = false, playing = false;
    };

    bool separate;
    juce::Array<double> rates;
    juce::Array<int> sizes;
};

// Both lists go beyond what the panel is to offer: 192 kHz and the sizes 1024 and 2048 are there
// to be left out.
const juce::Array<double> kRates { 44100.0, 48000.0, 192000.0 };
const juce::Array<int> kSizes { 32, 64, 128, 256, 512, 1024, 2048 };

struct AudioSettingsTest : ::testing::Test
{
    // Each flag says whether that type has separate input and output devices. The rate and size
    // must be ones the tests expect the device to report back, since the setup is made with them.
    void open (std::initializer_list<bool> separateForEachType, double rate = 48000.0, int size = 256)
    {
        int n = 0;
        // The counter is raised before use, so the names start at "Type 1", the one selected
        // below.
        for (bool separate : separateForEachType)
            deviceManager->addAudioDeviceType (std::make_unique<ChoosableDeviceType> ("Type " + juce::String (++n), separate, kRates, kSizes));
        // The type has to be chosen before the setup is applied: the setup names only the device,
        // and every type calls its device "Desk".
        deviceManager->setCurrentAudioDeviceType ("Type 1", true);
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.inputDeviceName = setup.outputDeviceName = "Desk";
        setup.sampleRate = rate;
        setup.bufferSize = size;
        // The manager returns an error text, so empty means the device opened.
        ASSERT_TRUE (deviceManager->setAudioDeviceSetup (setup, true).isEmpty());
        settle();
        ASSERT_NE (deviceManager->getCurrentAudioDevice(), nullptr);
        panel = std::make_unique<SNAudioSettings> (*deviceManager);
    }

    void TearDown() override
    {
        // The panel holds a reference to the manager, so it is destroyed before the device closes
        // and could send it a change.
        panel.reset();
        deviceManager->closeAudioDevice();
        settle();
    }

    static juce::StringArray items (juce::ComboBox& box)
    {
        juce::StringArray texts;
        for (int i = 0; i < box.getNumItems(); ++i)
            texts.add (box.getItemText (i));
        return texts;
    }

    std::unique_ptr<juce::AudioDeviceManager> deviceManager = std::make_unique<juce::AudioDeviceManager>();
    std::unique_ptr<SNAudioSettings> panel;
};

// Built from its code point because juce::String takes a plain char literal as ASCII, which has no
// bullet.
const juce::String dot = juce::String::charToString ((juce::juce_wchar) 0x2022);
} // namespace

TEST (AudioSettingsTexts, RatesAndBufferSizes)
{
    EXPECT_EQ (SNAudioSettings::rateText (44100.0), "44.1 kHz");
    EXPECT_EQ (SNAudioSettings::rateText (48000.0), "48.0 kHz");
    EXPECT_EQ (SNAudioSettings::rateText (96000.0), "96.0 kHz");
    // The time is size / rate: 64 / 48000 s is 1.333 ms, shown with two decimals as 1.33.
    EXPECT_EQ (SNAudioSettings::bufferSizeText (64, 48000.0), "64 samples  " + dot + "  1.33 ms");
    EXPECT_EQ (SNAudioSettings::bufferSizeText (256, 48000.0), "256 samples  " + dot + "  5.33 ms");
    EXPECT_EQ (SNAudioSettings::bufferSizeText (441, 44100.0), "441 samples  " + dot + "  10.00 ms");
}

TEST_F (AudioSettingsTest, OffersOnlyTheEngineRatesAndSizesUpTo512)
{
    open ({ true, true });
    EXPECT_EQ (items (panel->getSampleRateBox()), juce::StringArray ({ "44.1 kHz", "48.0 kHz" }));
    EXPECT_EQ (panel->getSampleRateBox().getText(), "48.0 kHz");
    const auto sizes = items (panel->getBufferSizeBox());
    // Of the seven sizes the device has, 32 to 512 remain, so index 3 is 256, the size open()
    // asked for.
    ASSERT_EQ (sizes.size(), 5);
    EXPECT_EQ (sizes[0], "32 samples  " + dot + "  0.67 ms");
    EXPECT_EQ (sizes[3], "256 samples  " + dot + "  5.33 ms");
    EXPECT_EQ (sizes[4], "512 samples  " + dot + "  10.67 ms");
    EXPECT_EQ (panel->getBufferSizeBox().getText(), sizes[3]);
}

TEST_F (AudioSettingsTest, ChoosingASizeOrRateChangesTheDevice)
{
    open ({ true, true });
    // Index 1 is 64 samples. The synchronous notification runs the box's change handler before the
    // call returns.
    panel->getBufferSizeBox().setSelectedItemIndex (1, juce::sendNotificationSync);
    settle();
    EXPECT_EQ (deviceManager->getAudioDeviceSetup().bufferSize, 64);
    EXPECT_EQ (panel->getBufferSizeBox().getText(), "64 samples  " + dot + "  1.33 ms");
    EXPECT_TRUE (panel->getErrorLabel().getText().isEmpty());

    panel->getSampleRateBox().setSelectedItemIndex (0, juce::sendNotificationSync);
    settle();
    EXPECT_EQ (deviceManager->getAudioDeviceSetup().sampleRate, 44100.0);
    EXPECT_EQ (panel->getSampleRateBox().getText(), "44.1 kHz");
    // The size stays, but its time must be worked out again for the new rate: 64 / 44100 s is 1.45
    // ms.
    EXPECT_EQ (panel->getBufferSizeBox().getText(), "64 samples  " + dot + "  1.45 ms");
}

TEST_F (AudioSettingsTest, RateNotOfferedShowsNoSelection)
{
    // The device supports 192 kHz and opens at it, but the panel has no entry for that rate. An id
    // of 0 is how a ComboBox says that nothing is selected.
    open ({ true, true }, 192000.0, 64);
    EXPECT_EQ (deviceManager->getAudioDeviceSetup().sampleRate, 192000.0);
    EXPECT_EQ (panel->getSampleRateBox().getSelectedId(), 0);
}

TEST_F (AudioSettingsTest, RowsAndTheirPlaces)
{
    struct Case
    {
        std::initializer_list<bool> types;
        bool typeRow, inputRow;
        juce::String outputLabel;
        int outputY, rateY, sizeY, errorY;
    };
    // Rows are 46 px apart from y = 18, and a hidden row takes no space. With type and input rows
    // above it the output box is at 18 + 2 * 46 = 110, with one of them at 64, with neither at 18.
    // In the last case the current type is the first, which has no separate inputs, so the input
    // row stays hidden although the second type has them.
    for (const auto& c : { Case { { true, true }, true, true, "Output Device", 110, 156, 202, 248 },
                           Case { { true }, false, true, "Output Device", 64, 110, 156, 202 },
                           Case { { false }, false, false, "Device", 18, 64, 110, 156 },
                           Case { { false, true }, true, false, "Device", 64, 110, 156, 202 } })
    {
        // Called by hand so that the old panel goes before its manager is replaced; on the first
        // pass there is no panel yet. A new manager is needed because added types would pile up
        // from case to case.
        TearDown();
        deviceManager = std::make_unique<juce::AudioDeviceManager>();
        open (c.types);
        EXPECT_EQ (panel->getDeviceTypeBox().isVisible(), c.typeRow);
        EXPECT_EQ (panel->getInputDeviceBox().isVisible(), c.inputRow);
        EXPECT_EQ (panel->getOutputDeviceLabel().getText(), c.outputLabel);
        EXPECT_EQ (panel->getOutputDeviceBox().getY(), c.outputY);
        EXPECT_EQ (panel->getSampleRateBox().getY(), c.rateY);
        EXPECT_EQ (panel->getBufferSizeBox().getY(), c.sizeY);
        EXPECT_EQ (panel->getErrorLabel().getY(), c.errorY);
        // The y was checked above and differs by case, so it is zeroed to compare the position
        // across and the size, which do not.
        EXPECT_EQ (panel->getOutputDeviceBox().getBounds().withY (0), juce::Rectangle<int> (154, 0, 302, 34));
        EXPECT_EQ (panel->getCloseButton().getBounds(), juce::Rectangle<int> (206, 312, 68, 28));
        EXPECT_EQ (panel->getCloseButton().getButtonText(), "Close");
    }
}

TEST_F (AudioSettingsTest, NoDeviceLeavesRateAndSizeEmpty)
{
    // Does not use open(), which would open a device: here a type is registered but none of its
    // devices is.
    deviceManager->addAudioDeviceType (std::make_unique<ChoosableDeviceType> ("Type 1", true, kRates, kSizes));
    panel = std::make_unique<SNAudioSettings> (*deviceManager);
    EXPECT_EQ (panel->getSampleRateBox().getNumItems(), 0);
    EXPECT_EQ (panel->getBufferSizeBox().getNumItems(), 0);
}
