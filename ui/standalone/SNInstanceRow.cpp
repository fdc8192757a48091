/*
 * Shows one instance of the host as a row. update() binds the row to an instance index, refills
 * the channel choosers and finds out who shares the output; a 100 ms timer then reads peaks and
 * engine health from the processor and steps the meters and the two warning counters. Edits go the
 * other way: channelsChanged() and the name label's onTextChange write to the host. Both
 * directions depend on rowIndex, which is checked against the host's count before an instance is
 * used, and the updating flag keeps a refresh from being taken for a user's choice.
 */
#include "SNInstanceRow.h"

#include "Palette.h"
#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"

#include <cmath>

namespace
{
constexpr int kAlertTicks = 20;
constexpr float kFloorDb = -60.0f;
constexpr float kFallPerTickDb = 1.5f;

// Half scale, 0.5, gives about -6 dB; 0.0001 would give -80 and is lifted to -60, and 2.0 would
// give +6 and is cut to 0. Zero and negative peaks leave early because they have no usable
// logarithm.
float levelOfPeak (float peak)
{
    if (peak <= 0.0f)
        return kFloorDb;
    return juce::jmin (juce::jmax (20.0f * std::log10 (peak), kFloorDb), 0.0f);
}

// At ten ticks a second the fall is 15 dB a second, so a bar needs four seconds from 0 to -60. The
// fall stops at the real level: -10 shown and -60 measured gives -11.5, but -10 shown and -11
// measured gives -11.
float followLevel (float displayed, float level)
{
    return level > displayed ? level : juce::jmax (displayed - kFallPerTickDb, level);
}

// Item ids are the channel index plus one, since id 0 means no selection in a ComboBox. Blank
// names are left out without closing the gap: "A", "", "C" gives ids 1 and 3, so id minus one is
// still the device's channel index. Nothing is selected afterwards; showChannel() does that.
void fillChannelBox (juce::ComboBox& box, const juce::StringArray& names)
{
    box.clear (juce::dontSendNotification);
    for (int i = 0; i < names.size(); ++i)
        if (names[i].isNotEmpty())
            box.addItem (names[i], i + 1);
}

void setBoxTooltip (juce::ComboBox& box, const juce::String& text)
{
    box.setTooltip (text);
    for (auto* child : box.getChildren())
        if (auto* label = dynamic_cast<juce::Label*> (child))
            label->setTooltip (text);
}

/** Selects the instance's channel; one the device does not have is still shown, by number, in
    the warning colour, with a tooltip that says it is kept. */
void showChannel (juce::ComboBox& box, int channel, bool missing, bool haveDevice)
{
    if (! missing)
    {
        box.setSelectedId (channel + 1, juce::dontSendNotification);
        box.removeColour (juce::ComboBox::textColourId);
        setBoxTooltip (box, box.getText());
        return;
    }

    // Id 0 drops the selection, then plain text takes the place of an item: channel 11 reads
    // "Channel 12".
    box.setSelectedId (0, juce::dontSendNotification);
    box.setText (juce::translate ("Channel {number}").replace ("{number}", juce::String (channel + 1)), juce::dontSendNotification);
    if (haveDevice)
        box.setColour (juce::ComboBox::textColourId, Palette::yellow);
    else
        box.removeColour (juce::ComboBox::textColourId);
    setBoxTooltip (box, juce::translate ("This channel is not on the current device. The instance keeps it and plays there again when the device has it."));
}

/** "#2" or "#2, #5": the instances as the rows number them. */
juce::String instanceNumbers (const juce::Array<int>& indices)
{
    juce::StringArray numbers;
    for (auto index : indices)
        numbers.add ("#" + juce::String (index + 1));
    return numbers.joinIntoString (", ");
}
} // namespace

SNInstanceRow::SNInstanceRow (SNStandaloneHost& h) : host (h)
{
    inputBox.setTextWhenNothingSelected (juce::translate ("Input"));
    outputBox.setTextWhenNothingSelected (juce::translate ("Output"));
    for (auto* box : { &inputBox, &outputBox })
    {
        box->setLookAndFeel (&lookAndFeel);
        addAndMakeVisible (*box);
        box->onChange = [this] { channelsChanged(); };
    }

    nameLabel.setFont (juce::Font (11.0f, juce::Font::bold));
    nameLabel.setColour (juce::Label::textColourId, Palette::textPrimary);
    nameLabel.setBorderSize ({ 0, 2, 0, 2 });
    nameLabel.setInterceptsMouseClicks (false, false); // a click selects the row; a double-click edits
    // The label switches between a short name and a full-width editor, so its bounds are worked
    // out again when the editor opens and when it closes.
    nameLabel.onEditorShow = [this] {
        if (auto* editor = nameLabel.getCurrentTextEditor())
        {
            editor->setInputRestrictions (SNAudioProcessor::kMaxNameLength);
            editor->setTextToShowWhenEmpty (juce::translate ("Name"), Palette::textSecondary);
        }
        resized();
    };
    // The label calls this before it hands the edited text on: the text is left alone here.
    nameLabel.onEditorHide = [this] { resized(); };
    nameLabel.onTextChange = [this] {
        if (hasValidInstance())
            host.setInstanceName (rowIndex, nameLabel.getText());
        showName(); // what the instance took, which a refused name leaves as it was
    };
    addAndMakeVisible (nameLabel);
    startTimer (100);
}

SNInstanceRow::~SNInstanceRow()
{
    stopTimer();
    inputBox.setLookAndFeel (nullptr);
    outputBox.setLookAndFeel (nullptr);
}

bool SNInstanceRow::hasValidInstance() const
{
    return rowIndex >= 0 && rowIndex < host.getNumInstances();
}

void SNInstanceRow::showName()
{
    if (nameLabel.isBeingEdited())
        return;
    const auto name = hasValidInstance() ? host.getInstanceProcessor (rowIndex)->getInstanceName() : juce::String();
    if (nameLabel.getText() != name)
    {
        // Set silently, or onTextChange would write the name straight back to the host. The
        // label's width follows its text, hence the resized() below.
        nameLabel.setText (name, juce::dontSendNotification);
        nameLabel.setTooltip (name);
        resized();
    }
}

juce::Rectangle<int> SNInstanceRow::nameArea() const
{
    // The line starts right of the number and leaves 4 pixels at the right edge. A shown name gets
    // its text width plus 5, which covers the label's two 2-pixel borders, up to half the line: in
    // a row 200 wide the line is 173 and the name at most 86. paint() uses the same width to place
    // the summary.
    const auto line = juce::Rectangle<int> (23, 2, juce::jmax (getWidth() - 27, 0), 22);
    if (nameLabel.isBeingEdited())
        return line;
    // One line high when shown: a long name in a narrow row is squeezed and cut with an
    // ellipsis rather than broken over the input chooser below.
    const auto textWidth = nameLabel.getFont().getStringWidth (nameLabel.getText()) + 5;
    return line.withWidth (juce::jmin (textWidth, line.getWidth() / 2)).withSizeKeepingCentre (juce::jmin (textWidth, line.getWidth() / 2), 14);
}

void SNInstanceRow::editName()
{
    if (hasValidInstance())
        nameLabel.showEditor();
}

void SNInstanceRow::mouseDoubleClick (const juce::MouseEvent& event)
{
    if (event.y < 24 && ! event.mods.isPopupMenu())
        editName();
}

void SNInstanceRow::update (int row, bool isSelected)
{
    // The meters and holds belong to the instance shown before, so a new index clears them;
    // refreshing the same row keeps them running.
    if (row != rowIndex)
    {
        inputLevelDb = outputLevelDb = kFloorDb;
        showWarning = false;
        lastDroppedFrames = 0;
        warnHold = 0;
        alertHold = 0;
    }

    const auto oldIndex = rowIndex;
    rowIndex = row;
    // The earlier value is put back at the end, not plain false, so an update() inside another
    // leaves the guard up until the outer one ends.
    const auto wasUpdating = updating;
    updating = true;

    juce::StringArray inputNames, outputNames;
    if (auto* device = host.deviceManager.getCurrentAudioDevice())
    {
        inputNames = device->getInputChannelNames();
        outputNames = device->getOutputChannelNames();
    }
    fillChannelBox (inputBox, inputNames);
    fillChannelBox (outputBox, outputNames);

    sharedWith.clear();
    if (hasValidInstance())
    {
        const auto& entry = host.getInstance (rowIndex);
        const bool haveDevice = host.deviceManager.getCurrentAudioDevice() != nullptr;
        showChannel (inputBox, entry.inputChannel, host.isInputMissing (rowIndex), haveDevice);
        showChannel (outputBox, entry.outputChannel, host.isOutputMissing (rowIndex), haveDevice);

        // Outputs on one channel add up in one console return: both rows say so.
        if (! host.isOutputMissing (rowIndex))
            sharedWith = host.getInstancesSharingOutput (rowIndex);
        if (! sharedWith.isEmpty())
        {
            // This has to come after showChannel(), which resets the colour and writes the plain
            // tooltip; run earlier, both marks would be lost.
            outputBox.setColour (juce::ComboBox::textColourId, Palette::yellow);
            setBoxTooltip (outputBox, outputBox.getText() + "\n"
                                          + juce::translate ("Shared with {instances}: their outputs are added together into this one channel, so it comes back louder.")
                                                .replace ("{instances}", instanceNumbers (sharedWith)));
        }
    }

    // Drops counted before the row took this instance are no news. Starting from the present
    // total, say 500, keeps the next tick from seeing 500 > 0 and turning the number red.
    if (row != oldIndex && hasValidInstance())
        if (auto* processor = host.getInstanceProcessor (rowIndex))
            lastDroppedFrames = processor->getEngineHealth().droppedFrames;

    showName();
    repaint();
    updating = wasUpdating;
    selected = isSelected;
    repaint();
}

void SNInstanceRow::channelsChanged()
{
    // Both channels go to the host in one call, so both boxes need a real selection; an id of 0
    // means no choice or a missing channel shown as text.
    if (updating || inputBox.getSelectedId() < 1 || outputBox.getSelectedId() < 1)
        return;

    // Copied before the callback, which may refresh rows and so change rowIndex and the boxes. The
    // range is tested again afterwards for the same reason. Id 3 becomes channel 2.
    const auto row = rowIndex;
    const auto input = inputBox.getSelectedId() - 1;
    const auto output = outputBox.getSelectedId() - 1;

    if (onRowClicked != nullptr)
        onRowClicked (row);

    if (row >= 0 && row < host.getNumInstances())
        host.setInstanceChannels (row, input, output);
}

void SNInstanceRow::mouseDown (const juce::MouseEvent& event)
{
    if (event.mods.isPopupMenu() || event.mods.isCtrlDown())
    {
        if (onRowMenu != nullptr)
            onRowMenu (rowIndex, event.getScreenPosition());
    }
    else if (onRowClicked != nullptr)
    {
        onRowClicked (rowIndex);
    }
}

void SNInstanceRow::timerCallback()
{
    auto* processor = hasValidInstance() ? host.getInstanceProcessor (rowIndex) : nullptr;
    if (processor != nullptr)
    {
        inputLevelDb = followLevel (inputLevelDb, levelOfPeak (processor->getInputPeak()));
        outputLevelDb = followLevel (outputLevelDb, levelOfPeak (processor->getOutputPeak()));

        const auto health = processor->getEngineHealth();
        const auto dropped = health.droppedFrames;
        const bool behind = health.resultBehind;

        // A tick with new drops restarts the red hold at 20 and a tick without takes one off, so
        // the alert lasts two seconds past the last drop.
        if (dropped > lastDroppedFrames)
            alertHold = kAlertTicks;
        else if (alertHold > 0)
            --alertHold;
        // Taken over even when it is lower, so that the next drop is still noticed if the counter
        // starts again.
        lastDroppedFrames = dropped;

        const bool bypassed = processor->bypassParam != nullptr && processor->bypassParam->get();
        // Lag counts only while the instance is not bypassed. Returning here leaves the hold at
        // its full 20; under bypass an older hold still runs out.
        if (! bypassed && behind)
        {
            warnHold = kAlertTicks;
            showWarning = true;
            repaint();
            return;
        }

        // Counts the yellow hold down once the engine has caught up. At 1 the warning goes out, so
        // it clears on the 20th tick without lag.
        if (warnHold >= 1)
        {
            showWarning = warnHold != 1;
            --warnHold;
        }
        else
        {
            showWarning = false;
        }
    }
    repaint();
}

juce::Colour SNInstanceRow::getNumberColour() const
{
    if (alertHold >= 1)
        return Palette::red;
    if (showWarning)
        return Palette::yellow;
    return Palette::textPrimary;
}

float SNInstanceRow::peakToLevelDb (float peak) { return levelOfPeak (peak); }
float SNInstanceRow::nextDisplayedLevel (float displayedDb, float levelDb) { return followLevel (displayedDb, levelDb); }

juce::Colour SNInstanceRow::getLevelColour (float levelDb)
{
    if (levelDb >= -6.0f)
        return juce::Colour (0xffff1000);
    if (levelDb >= -18.0f)
        return juce::Colour (0xffc0f000);
    return Palette::green;
}

juce::AttributedString SNInstanceRow::getSummary() const
{
    juce::AttributedString summary;
    auto* processor = hasValidInstance() ? host.getInstanceProcessor (rowIndex) : nullptr;
    if (processor == nullptr)
        return summary;

    const bool bypassed = processor->bypassParam != nullptr && processor->bypassParam->get();
    const auto amount = processor->amountParam != nullptr ? processor->amountParam->get() : 1.0f;
    const juce::Font font (11.0f, juce::Font::plain);
    const juce::String dot = juce::String::charToString ((juce::juce_wchar) 0x00b7);

    summary.append (juce::translate (getDereverbModelName (processor->getModel())), font, Palette::textPrimary);
    summary.append (dot, font, Palette::textSecondary);
    summary.append (juce::translate (bypassed ? "Off" : "On"), font, bypassed ? Palette::red : Palette::textPrimary);
    summary.append (dot, font, Palette::textSecondary);
    summary.append (juce::String (juce::roundToInt (amount * 100.0f)) + "%", font,
                    bypassed ? Palette::textSecondary : Palette::textPrimary);
    return summary;
}

void SNInstanceRow::paint (juce::Graphics& g)
{
    const auto w = getWidth();
    const auto h = getHeight();

    if (selected)
    {
        auto colour = getLookAndFeel().findColour (juce::TextEditor::highlightColourId);
        const auto alpha = juce::jmin (255, juce::roundToInt (colour.getAlpha() * 0.72f));
        g.fillAll (colour.withAlpha ((juce::uint8) alpha));
    }

    g.setFont (juce::Font (11.0f, juce::Font::bold));
    g.setColour (getNumberColour());
    g.drawText ("#" + juce::String (rowIndex + 1), juce::Rectangle<int> (4, 2, 20, 22),
                juce::Justification::centredLeft, false);

    auto summary = getSummary();
    if (summary.getNumAttributes() > 0)
    {
        // The name keeps its part of the line; the summary fits into the rest.
        const auto nameWidth = nameLabel.getText().isEmpty() ? 0 : nameArea().getWidth() + 4;
        const auto available = (float) juce::jmax (w - 27 - nameWidth, 0);
        summary.setJustification (juce::Justification::centredRight);
        summary.setWordWrap (juce::AttributedString::none);
        juce::TextLayout layout;
        // A width of a million pixels with wrapping off gives the summary's natural width on one
        // line, to compare with the room left.
        layout.createLayout (summary, 1.0e6f);
        const auto width = layout.getWidth();
        if (width > available && width > 0.0f)
        {
            juce::AttributedString squeezed;
            squeezed.setJustification (juce::Justification::centredRight);
            squeezed.setWordWrap (juce::AttributedString::none);
            // The scale sits in each run's font, so the runs are rebuilt one by one with their own
            // colours. With 90 pixels free and 120 needed, the letters are drawn at 0.75 of their
            // width.
            for (int i = 0; i < summary.getNumAttributes(); ++i)
            {
                const auto& attribute = summary.getAttribute (i);
                squeezed.append (summary.getText().substring (attribute.range.getStart(), attribute.range.getEnd()),
                                 attribute.font.withHorizontalScale (available / width), attribute.colour);
            }
            summary = squeezed;
        }
        summary.draw (g, juce::Rectangle<float> (23.0f + (float) nameWidth, 2.0f, available, 22.0f));
    }

    g.setColour (Palette::textSecondary);
    g.setFont (juce::Font (9.5f, juce::Font::bold));
    g.drawText (juce::translate ("In"), inLabelArea, juce::Justification::centredLeft, false);
    g.setColour (isOutputShared() ? Palette::yellow : Palette::textSecondary);
    g.drawText (juce::translate ("Out"), outLabelArea, juce::Justification::centredLeft, false);

    for (auto [area, level] : { std::pair { inMeterArea, inputLevelDb }, std::pair { outMeterArea, outputLevelDb } })
    {
        g.setColour (juce::Colour (0x8c000000));
        g.fillRect (area);
        g.setColour (getLevelColour (level));
        // -60 is an empty bar and 0 a full one: -15 gives 45 / 60, so 75 of 100 pixels.
        const auto fraction = juce::jlimit (0.0f, 1.0f, (level + 60.0f) / 60.0f);
        g.fillRect (area.withWidth (juce::jmax (0, juce::roundToInt ((float) area.getWidth() * fraction))));
    }

    if (w >= 1)
    {
        g.setColour (Palette::textSecondary.withAlpha ((juce::uint8) 0x73));
        g.fillRect (0, h - 1, w, 1);
    }
}

void SNInstanceRow::resized()
{
    const auto W = getWidth();
    const auto H = getHeight();
    const auto w = juce::jmax (W - 8, 0);
    // r is the height still free below the 26-pixel top line. Each part takes what it wants or
    // what is left, so a short row loses its lower parts first and no height goes negative.
    // Everything fits from 91 pixels (26 + 28 + 2 + 8 + 25 + 2); at 70, r starts at 44 and the
    // output box gets 6 pixels with no meter under it.
    auto r = juce::jmax (H - 26, 0);
    const auto lw = juce::jmin (w, 18);

    const auto h1 = juce::jmin (r, 28);
    inLabelArea = { 4, 26, lw, h1 };
    inputBox.setBounds (lw + 4, 26, w - lw, h1);
    r -= h1;

    const auto hb = juce::jmin (r, 2);
    inMeterArea = { 22, 26 + h1, juce::jmax (W - 26, 0), hb };
    r -= hb;

    const auto gap = juce::jmin (r, 8);
    r -= gap;
    const auto y2 = 26 + h1 + hb + gap;

    const auto h2 = juce::jmin (r, 25);
    outLabelArea = { 4, y2, lw, h2 };
    outputBox.setBounds (lw + 4, y2, w - lw, h2);
    r -= h2;

    outMeterArea = { 22, y2 + h2, juce::jmax (W - 26, 0), juce::jmin (r, 2) };
    nameLabel.setBounds (nameArea());
}
