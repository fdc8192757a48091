/*
 * Shows the audio device setup in combo boxes and applies the user's choices to the device
 * manager. For device, rate and buffer size, a handler edits a copy of the manager's setup,
 * applies it and calls refresh(), which reads the manager back, so the boxes show what was
 * accepted and not what was asked for. The refreshing flag is raised while boxes are refilled, so
 * that neither their handlers nor a change message starts the cycle again. The snapshot MIDI row
 * stays hidden until showSnapshotMidi() supplies its contents.
 */
#include "SNAudioSettings.h"

#include "Palette.h"

namespace
{
// The manager keeps ownership of the result. Null means no type has that name, and the callers
// then treat input and output as one device.
juce::AudioIODeviceType* findType (juce::AudioDeviceManager& deviceManager, const juce::String& name)
{
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (type->getTypeName() == name)
            return type;
    return nullptr;
}

// Item ids are the index plus one because JUCE reserves id 0 for no selection. The second name
// gets id 2; a selected name that is not in the list gives index -1 and so id 0, leaving the box
// without a selection.
void fillBox (juce::ComboBox& box, const juce::StringArray& names, const juce::String& selected)
{
    box.clear (juce::dontSendNotification);
    for (int i = 0; i < names.size(); ++i)
        box.addItem (names[i], i + 1);
    const auto index = names.indexOf (selected);
    box.setSelectedId (index >= 0 ? index + 1 : 0, juce::dontSendNotification);
}
} // namespace

SNAudioSettings::SNAudioSettings (juce::AudioDeviceManager& dm) : deviceManager (dm)
{
    for (auto* box : { &deviceTypeBox, &inputDeviceBox, &outputDeviceBox, &sampleRateBox, &bufferSizeBox })
    {
        box->setLookAndFeel (&lookAndFeel);
        addAndMakeVisible (*box);
    }
    // Added as hidden children. resized() goes by the visibility of the input box, so the row
    // takes no space until showSnapshotMidi() shows it.
    for (auto* box : { &midiInputBox, &midiChannelBox })
    {
        box->setLookAndFeel (&lookAndFeel);
        addChildComponent (*box);
        box->onChange = [this] { snapshotMidiChanged(); };
    }
    midiLabel.setText (juce::translate ("Snapshot MIDI"), juce::dontSendNotification);
    midiLabel.setJustificationType (juce::Justification::centredLeft);
    midiLabel.setFont (juce::Font (15.0f, juce::Font::plain));
    midiLabel.setColour (juce::Label::textColourId, Palette::textSecondary);
    addChildComponent (midiLabel);

    const std::pair<juce::Label*, const char*> labels[] = { { &deviceTypeLabel, "Device Type" },
                                                            { &inputDeviceLabel, "Input Device" },
                                                            { &outputDeviceLabel, "Output Device" },
                                                            { &sampleRateLabel, "Sample Rate" },
                                                            { &bufferSizeLabel, "Buffer Size" },
                                                            { &errorLabel, nullptr } };
    for (auto [label, text] : labels)
    {
        label->setText (text != nullptr ? juce::translate (text) : juce::String(), juce::dontSendNotification);
        label->setJustificationType (juce::Justification::centredLeft);
        label->setFont (juce::Font (15.0f, juce::Font::plain));
        label->setColour (juce::Label::textColourId, Palette::textSecondary);
        addAndMakeVisible (*label);
    }
    // Must follow the loop, which gives every label the same secondary colour.
    errorLabel.setColour (juce::Label::textColourId, juce::Colours::salmon);

    closeButton.setButtonText (juce::translate ("Close"));
    closeButton.setIconInset (4);
    closeButton.onClick = [this] {
        if (auto* dialog = findParentComponentOfClass<juce::DialogWindow>())
            dialog->exitModalState (0);
    };
    addAndMakeVisible (closeButton);

    deviceTypeBox.onChange = [this] { deviceTypeChanged(); };
    inputDeviceBox.onChange = [this] { deviceChanged (true); };
    outputDeviceBox.onChange = [this] { deviceChanged (false); };
    sampleRateBox.onChange = [this] { sampleRateChanged(); };
    bufferSizeBox.onChange = [this] { bufferSizeChanged(); };

    deviceManager.addChangeListener (this);
    // Decides which rows are visible before setSize() lays them out at the real size. The
    // resized() call inside refresh() still sees a width and height of zero here, which its clamps
    // absorb.
    refresh();
    setSize (480, 358);
}

SNAudioSettings::~SNAudioSettings()
{
    // The manager must outlive this panel and would otherwise go on calling a destroyed listener.
    // The boxes are likewise detached from the shared look-and-feel before either goes away.
    deviceManager.removeChangeListener (this);
    for (auto* box : { &deviceTypeBox, &inputDeviceBox, &outputDeviceBox, &sampleRateBox, &bufferSizeBox, &midiInputBox, &midiChannelBox })
        box->setLookAndFeel (nullptr);
}

// One decimal: 44100 gives "44.1 kHz" and 48000 gives "48.0 kHz".
juce::String SNAudioSettings::rateText (double rate)
{
    return juce::String (rate / 1000.0, 1) + " kHz";
}

// The duration is size * 1000 / rate, so 512 samples at 48000 come to 10.67 ms. The rate must not
// be zero; refresh() substitutes a value when the setup has none.
juce::String SNAudioSettings::bufferSizeText (int size, double rate)
{
    const juce::String separator = juce::String ("  ") + juce::String::charToString ((juce::juce_wchar) 0x2022) + "  ";
    return juce::String (size) + " samples" + separator + juce::String (size * 1000.0 / rate, 2) + " ms";
}

void SNAudioSettings::refresh()
{
    // The old value is restored at the end instead of plain false, so a call made while the flag
    // is already up does not lift the caller's guard.
    const auto wasRefreshing = refreshing;
    refreshing = true;

    const auto setup = deviceManager.getAudioDeviceSetup();
    const auto currentTypeName = deviceManager.getCurrentAudioDeviceType();

    const auto& types = deviceManager.getAvailableDeviceTypes();
    deviceTypeBox.clear (juce::dontSendNotification);
    for (int i = 0; i < types.size(); ++i)
        if (types[i]->getTypeName().isNotEmpty())
            deviceTypeBox.addItem (types[i]->getTypeName(), i + 1);
    // Types without a name were skipped above, which leaves gaps in the ids. The current type is
    // therefore found by its text, and its id is read from the item.
    bool typeSelected = false;
    for (int i = 0; i < deviceTypeBox.getNumItems(); ++i)
        if (deviceTypeBox.getItemText (i) == currentTypeName)
        {
            deviceTypeBox.setSelectedId (deviceTypeBox.getItemId (i), juce::dontSendNotification);
            typeSelected = true;
        }
    if (! typeSelected)
        deviceTypeBox.setText (currentTypeName, juce::dontSendNotification);
    // With a single type there is nothing to choose, so the row is hidden and the rows below move
    // up.
    const bool manyTypes = types.size() > 1;
    deviceTypeLabel.setVisible (manyTypes);
    deviceTypeBox.setVisible (manyTypes);

    // When the type does not separate the two directions, the output box stands for both and its
    // label reads "Device".
    auto* type = findType (deviceManager, currentTypeName);
    const bool separate = type != nullptr && type->hasSeparateInputsAndOutputs();
    inputDeviceLabel.setVisible (separate);
    inputDeviceBox.setVisible (separate);
    outputDeviceLabel.setText (juce::translate (separate ? "Output Device" : "Device"), juce::dontSendNotification);

    if (type != nullptr)
    {
        // JUCE requires a scan before the device names are asked for; it also picks up devices
        // plugged in since the last one.
        type->scanForDevices();
        fillBox (outputDeviceBox, type->getDeviceNames (false), setup.outputDeviceName);
        if (separate)
            fillBox (inputDeviceBox, type->getDeviceNames (true), setup.inputDeviceName);
    }

    // Both arrays run parallel to their boxes: entry j is the item with id j + 1. The change
    // handlers rely on this to turn a selected index back into a value.
    sampleRates.clear();
    bufferSizes.clear();
    sampleRateBox.clear (juce::dontSendNotification);
    bufferSizeBox.clear (juce::dontSendNotification);

    // Without an open device both lists stay empty. Otherwise the rates are those the device
    // shares with candidateRates, in the order of candidateRates, and sizes above
    // largestBufferSize are left out.
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        const auto available = device->getAvailableSampleRates();
        for (auto rate : candidateRates)
            if (available.contains (rate))
                sampleRates.add (rate);

        for (auto size : device->getAvailableBufferSizes())
            if (size <= largestBufferSize)
                bufferSizes.add (size);
    }

    for (int j = 0; j < sampleRates.size(); ++j)
        sampleRateBox.addItem (rateText (sampleRates[j]), j + 1);

    const auto rateForMs = setup.sampleRate > 0.0 ? setup.sampleRate : 48000.0;
    for (int j = 0; j < bufferSizes.size(); ++j)
        bufferSizeBox.addItem (bufferSizeText (bufferSizes[j], rateForMs), j + 1);

    // A value missing from the list gives index -1, which becomes id 0 and selects nothing. That
    // is the case for a current rate or size that was filtered out above.
    sampleRateBox.setSelectedId (sampleRates.indexOf (setup.sampleRate) + 1, juce::dontSendNotification);
    bufferSizeBox.setSelectedId (bufferSizes.indexOf (setup.bufferSize) + 1, juce::dontSendNotification);

    // An error from the last change made here takes precedence; the owner is asked only when there
    // is none.
    const auto ownerError = lastChangeError.isEmpty() && getDeviceError != nullptr ? getDeviceError() : juce::String();
    errorLabel.setText (lastChangeError.isNotEmpty() ? lastChangeError : ownerError, juce::dontSendNotification);

    // Runs after the visibility changes above, since the layout skips hidden rows.
    resized();
    refreshing = wasRefreshing;
}

// Brings in changes made outside this panel, such as a device that disappears.
void SNAudioSettings::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &deviceManager && ! refreshing)
        refresh();
}

// An empty error means success and clears the previous message. It is stored before refresh(),
// which writes it to the label, and the owner is told first so that getDeviceError() can already
// reflect the outcome.
void SNAudioSettings::showResult (const juce::String& error)
{
    lastChangeError = error;
    if (onDeviceResult != nullptr)
        onDeviceResult (error);
    refresh();
}

void SNAudioSettings::deviceTypeChanged()
{
    if (refreshing || deviceTypeBox.getSelectedId() == 0)
        return;
    // This call returns no error text, so showResult() is not used. The manager's change message
    // leads to refresh() instead.
    deviceManager.setCurrentAudioDeviceType (deviceTypeBox.getText(), true);
}

void SNAudioSettings::deviceChanged (bool isInput)
{
    if (refreshing)
        return;

    // Starting from the full current setup keeps the settings that are not touched here.
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = outputDeviceBox.getText();
    auto* type = findType (deviceManager, deviceManager.getCurrentAudioDeviceType());
    if (type != nullptr && type->hasSeparateInputsAndOutputs())
        setup.inputDeviceName = inputDeviceBox.getText();
    else
        setup.inputDeviceName = setup.outputDeviceName;

    // The stored channel selection belonged to the former device, so the side whose box changed
    // goes back to its default channels. The other side keeps its selection.
    if (isInput)
        setup.useDefaultInputChannels = true;
    else
        setup.useDefaultOutputChannels = true;

    showResult (deviceManager.setAudioDeviceSetup (setup, true));
}

void SNAudioSettings::sampleRateChanged()
{
    if (refreshing)
        return;
    // The index is -1 when nothing is selected, which the range check rejects along with any index
    // past the list.
    const auto i = sampleRateBox.getSelectedItemIndex();
    if (! juce::isPositiveAndBelow (i, sampleRates.size()))
        return;
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.sampleRate = sampleRates[i];
    // The refresh that follows also recomputes the milliseconds in the buffer size list, which
    // depend on the rate.
    showResult (deviceManager.setAudioDeviceSetup (setup, true));
}

// Mirrors sampleRateChanged(), with bufferSizes as the list behind the box.
void SNAudioSettings::bufferSizeChanged()
{
    if (refreshing)
        return;
    const auto i = bufferSizeBox.getSelectedItemIndex();
    if (! juce::isPositiveAndBelow (i, bufferSizes.size()))
        return;
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.bufferSize = bufferSizes[i];
    showResult (deviceManager.setAudioDeviceSetup (setup, true));
}

void SNAudioSettings::showSnapshotMidi (const juce::Array<juce::MidiDeviceInfo>& inputs, const juce::String& chosenInput, int channel)
{
    // Restores the former value on every way out of this method.
    const juce::ScopedValueSetter<bool> quiet (refreshing, true);
    // Kept so that snapshotMidiChanged() can turn an item id back into an identifier.
    midiInputs = inputs;
    midiInputBox.clear (juce::dontSendNotification);
    midiInputBox.addItem (juce::translate ("None"), 1);
    for (int i = 0; i < inputs.size(); ++i)
        midiInputBox.addItem (inputs[i].name, i + 2);
    // Id 1 is "None" and input i has id i + 2, so the third input has id 4. Matching goes by
    // identifier, which keeps two inputs of the same name apart. An empty or absent identifier
    // stays on "None".
    int chosenId = 1;
    for (int i = 0; i < inputs.size(); ++i)
        if (inputs[i].identifier == chosenInput && chosenInput.isNotEmpty())
            chosenId = i + 2;
    midiInputBox.setSelectedId (chosenId, juce::dontSendNotification);

    midiChannelBox.clear (juce::dontSendNotification);
    midiChannelBox.addItem (juce::translate ("Any"), 1);
    for (int c = 1; c <= 16; ++c)
        midiChannelBox.addItem (juce::translate ("Channel {number}").replace ("{number}", juce::String (c)), c + 1);
    // Channel 0 means any channel and has id 1; channel 10 has id 11. Values out of range are
    // clamped, so 20 selects channel 16.
    midiChannelBox.setSelectedId (juce::jlimit (0, 16, channel) + 1, juce::dontSendNotification);

    for (auto* child : std::initializer_list<juce::Component*> { &midiInputBox, &midiChannelBox, &midiLabel })
        child->setVisible (true);
    resized();
}

void SNAudioSettings::snapshotMidiChanged()
{
    if (refreshing || onSnapshotMidiChosen == nullptr)
        return;
    // Undoes the id offset from showSnapshotMidi(). "None" gives -1 and no selection gives -2;
    // both fail the range check and pass on an empty identifier.
    const int index = midiInputBox.getSelectedId() - 2;
    const auto input = juce::isPositiveAndBelow (index, midiInputs.size()) ? midiInputs[index].identifier : juce::String();
    // Its error is the MIDI input's, not the device's: shown here only.
    lastChangeError = onSnapshotMidiChosen (input, juce::jmax (midiChannelBox.getSelectedId() - 1, 0));
    // Puts the error on the label. The MIDI boxes are not refilled, so they keep showing the
    // user's choice even when it failed.
    refresh();
}

void SNAudioSettings::resized()
{
    // At 480 by 358 the content is 432 wide and 322 high. The button strip and its gap leave 280.
    // Each row with its gap takes 46, so five rows leave 50 for the error text and six leave 4.
    const auto aw = juce::jmax (getWidth() - 48, 0);
    auto remaining = juce::jmax (getHeight() - 36, 0);
    const auto bottom = 18 + remaining;

    const auto ch = juce::jmin (remaining, 28);
    remaining -= ch;
    // The button keeps its full height; in a strip shorter than 28 it is centred on the strip and
    // overhangs it.
    closeButton.setBounds (24 + (aw - 68) / 2, bottom - ch + (ch - 28) / 2, 68, 28);
    remaining -= juce::jmin (remaining, 14);

    auto y = 18;
    const auto labelWidth = juce::jmin (aw, 130);
    // Row height and gap are both cut to what remains, so the total cannot go negative and rows
    // that no longer fit get zero height.
    auto placeRow = [&] (juce::Label& label, juce::ComboBox& box) {
        const auto h = juce::jmin (remaining, 34);
        label.setBounds (24, y, labelWidth, h);
        box.setBounds (24 + labelWidth, y, aw - labelWidth, h);
        remaining -= h;
        y += h;
        const auto gap = juce::jmin (remaining, 12);
        remaining -= gap;
        y += gap;
    };

    if (deviceTypeBox.isVisible())
        placeRow (deviceTypeLabel, deviceTypeBox);
    if (inputDeviceBox.isVisible())
        placeRow (inputDeviceLabel, inputDeviceBox);
    placeRow (outputDeviceLabel, outputDeviceBox);
    placeRow (sampleRateLabel, sampleRateBox);
    placeRow (bufferSizeLabel, bufferSizeBox);
    if (midiInputBox.isVisible())
    {
        // One row: the input, then the channel in a narrow box.
        placeRow (midiLabel, midiInputBox);
        // Splits the box placeRow() has just set. From a width of 302 the input keeps 206 and the
        // channel takes the last 90, leaving 6 between them.
        const auto input = midiInputBox.getBounds();
        midiInputBox.setBounds (input.withTrimmedRight (96));
        midiChannelBox.setBounds (input.withTrimmedLeft (input.getWidth() - 90));
    }

    // Takes what the rows have left over, up to 34 pixels.
    errorLabel.setBounds (24, y, aw, juce::jmin (remaining, 34));
}
