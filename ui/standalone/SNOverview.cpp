/*
 * Lists the host's instances, one line each, as the model of its own ListBox. A 100 ms timer steps
 * one watch per instance (meter level, attenuation, drop alert) and repaints the list; painting
 * then asks getLine() to join that watch with live data from the host. Watches are matched by
 * index and processor pointer, so that a list that changes between two ticks does not show one
 * instance's history on another. Clicks go back to the host as a bypass toggle, or to
 * onInstanceChosen.
 */
#include "SNOverview.h"

#include "Palette.h"
#include "SNAudioProcessor.h"
#include "SNInstanceRow.h"
#include "SNStandaloneHost.h"

#include <cmath>

namespace
{
constexpr int kAlertTicks = 20; // a drop stays marked for two seconds

/** The columns of a line of the given width, left to right. */
struct Columns
{
    explicit Columns (int width)
    {
        // Placed from the right edge inwards; the name takes what remains. At width 500, mark
        // starts at 478, bypass at 426, isolation at 358, meter at 262 and channels at 192, so
        // name runs from 38 to 186. At 352 pixels and below the name has no width. Heights stay 0
        // until inLine() sets them.
        mark = { width - 22, 0, 18, 0 };
        bypass = { mark.getX() - 52, 0, 48, 0 };
        isolation = { bypass.getX() - 68, 0, 64, 0 };
        meter = { isolation.getX() - 96, 0, 90, 0 };
        channels = { meter.getX() - 70, 0, 64, 0 };
        number = { 6, 0, 30, 0 };
        name = { 38, 0, juce::jmax (channels.getX() - 44, 0), 0 };
    }

    juce::Rectangle<int> number, name, channels, meter, isolation, bypass, mark;
};

juce::Rectangle<int> inLine (juce::Rectangle<int> column, int height) { return column.withHeight (height); }
} // namespace

SNOverview::SNOverview (SNStandaloneHost& h) : host (h)
{
    list.setModel (this);
    list.setRowHeight (kLineHeight);
    list.setColour (juce::ListBox::backgroundColourId, Palette::background);
    list.setOutlineThickness (0);
    addAndMakeVisible (list);
    startTimer (100);
}

SNOverview::~SNOverview()
{
    stopTimer();
    // The list is a member and outlives this body, so it must not keep pointing at a model that is
    // being destroyed.
    list.setModel (nullptr);
}

juce::Rectangle<int> SNOverview::bypassArea (int width) const
{
    return inLine (Columns (width).bypass, kLineHeight).reduced (0, 3);
}

void SNOverview::timerCallback()
{
    const int count = host.getNumInstances();
    watches.resize ((std::size_t) juce::jmax (count, 0));
    for (int index = 0; index < count; ++index)
    {
        auto* processor = host.getInstanceProcessor (index);
        auto& watch = watches[(std::size_t) index];
        if (processor == nullptr)
        {
            watch = {};
            continue;
        }
        const auto health = processor->getEngineHealth();
        // An instance can take another's place in the list, so the pointer tells whether this is
        // still the same one. The drop baseline starts at the present total, which keeps old drops
        // from raising an alert.
        if (watch.processor != processor)
            watch = { processor, -60.0f, 0.0f, health.droppedFrames, 0 }; // a new instance at this place
        watch.inputLevelDb = SNInstanceRow::nextDisplayedLevel (watch.inputLevelDb, SNInstanceRow::peakToLevelDb (processor->getInputPeak()));
        // A mean gain of 0.1 reads -20 dB. The floor of 0.0001 stops at -80 and keeps zero out of
        // the logarithm.
        watch.attenuationDb = 20.0f * std::log10 (juce::jmax (processor->getMeanMaskGain(), 1.0e-4f));
        if (health.droppedFrames > watch.droppedFrames)
            watch.alertTicks = kAlertTicks;
        else if (watch.alertTicks > 0)
            --watch.alertTicks;
        watch.droppedFrames = health.droppedFrames;
    }
    // The row count may have changed, so the list learns of it first; the repaint is for lines
    // that stayed in place but whose levels moved.
    list.updateContent();
    list.repaint();
}

SNOverview::Line SNOverview::getLine (int index) const
{
    Line line;
    auto* processor = host.getInstanceProcessor (index);
    if (processor == nullptr)
        return line;
    const auto& entry = host.getInstance (index);
    const auto channel = [] (int number, bool missing) {
        // Channels read from 1, and one the device lacks stands in brackets: input 0 and a missing
        // output 1 give "1 > (2)".
        return missing ? "(" + juce::String (number + 1) + ")" : juce::String (number + 1);
    };
    line.number = "#" + juce::String (index + 1);
    line.name = processor->getInstanceName();
    line.channelMissing = host.isInputMissing (index) || host.isOutputMissing (index);
    line.channels = channel (entry.inputChannel, host.isInputMissing (index)) + " > " + channel (entry.outputChannel, host.isOutputMissing (index));
    line.bypassed = processor->bypassParam->get();
    // Between ticks the watches can lag behind the host's list; a line without a matching watch
    // shows no drop and 0.0 dB until the next tick.
    if (juce::isPositiveAndBelow (index, (int) watches.size()) && watches[(std::size_t) index].processor == processor)
    {
        const auto& watch = watches[(std::size_t) index];
        line.inputLevelDb = watch.inputLevelDb;
        line.dropping = watch.alertTicks > 0;
        line.isolation = juce::String (watch.attenuationDb, 1) + " dB";
    }
    else
    {
        line.isolation = "0.0 dB";
    }
    if (line.bypassed)
        line.isolation = juce::translate ("Off");
    return line;
}

int SNOverview::getNumRows()
{
    return host.getNumInstances();
}

void SNOverview::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool)
{
    // A ListBox may ask for rows past the last one, and instances may have gone since its last
    // update.
    if (! juce::isPositiveAndBelow (row, host.getNumInstances()))
        return;
    const auto line = getLine (row);
    const Columns columns (width);
    if (row % 2 == 1)
        g.fillAll (Palette::surface.withAlpha (0.25f));

    g.setFont (juce::Font (12.0f, juce::Font::bold));
    g.setColour (line.dropping ? Palette::red : Palette::textPrimary);
    g.drawText (line.number, inLine (columns.number, height), juce::Justification::centredLeft, false);
    g.setColour (Palette::textPrimary);
    g.drawText (line.name, inLine (columns.name, height), juce::Justification::centredLeft, true);

    g.setFont (juce::Font (12.0f, juce::Font::plain));
    g.setColour (line.channelMissing ? Palette::yellow : Palette::textSecondary);
    g.drawText (line.channels, inLine (columns.channels, height), juce::Justification::centred, false);

    const auto meter = inLine (columns.meter, height).reduced (0, height / 2 - 3);
    g.setColour (juce::Colour (0x8c000000));
    g.fillRect (meter);
    g.setColour (SNInstanceRow::getLevelColour (line.inputLevelDb));
    const auto fraction = juce::jlimit (0.0f, 1.0f, (line.inputLevelDb + 60.0f) / 60.0f);
    g.fillRect (meter.withWidth (juce::roundToInt ((float) meter.getWidth() * fraction)));

    g.setColour (line.bypassed ? Palette::textSecondary : Palette::accent);
    g.drawText (line.isolation, inLine (columns.isolation, height), juce::Justification::centredRight, false);

    const auto pill = bypassArea (width).toFloat();
    g.setColour (line.bypassed ? Palette::red.withAlpha (0.85f) : Palette::surface);
    g.fillRoundedRectangle (pill, pill.getHeight() / 2.0f);
    g.setColour (Palette::textPrimary);
    g.setFont (juce::Font (11.0f, juce::Font::bold));
    g.drawText (juce::translate (line.bypassed ? "Off" : "On"), pill.toNearestInt(), juce::Justification::centred, false);

    if (line.dropping || line.channelMissing)
    {
        g.setColour (line.dropping ? Palette::red : Palette::yellow);
        const auto dot = inLine (columns.mark, height).toFloat().withSizeKeepingCentre (9.0f, 9.0f);
        g.fillEllipse (dot);
    }
}

void SNOverview::listBoxItemClicked (int row, const juce::MouseEvent& event)
{
    if (! juce::isPositiveAndBelow (row, host.getNumInstances()))
        return;
    // The same bypassArea() places the painted pill, so target and picture agree. Only x is
    // tested, so a click just above or below the pill toggles as well.
    if (bypassArea (list.getVisibleRowWidth()).getHorizontalRange().contains (event.x))
    {
        host.toggleInstanceBypass (row);
        list.repaintRow (row);
        return;
    }
    if (onInstanceChosen != nullptr)
        onInstanceChosen (row);
}

void SNOverview::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
    // Uses the list's row width, not this component's, so the headings stay over their columns
    // when a scroll bar takes room.
    const Columns columns (list.getVisibleRowWidth());
    g.setColour (Palette::textSecondary);
    g.setFont (juce::Font (10.5f, juce::Font::bold));
    const auto header = [&] (juce::Rectangle<int> column, const juce::String& text, juce::Justification justification) {
        g.drawText (text, inLine (column, kHeaderHeight), justification, true);
    };
    header (columns.number.withWidth (columns.name.getRight() - columns.number.getX()), juce::translate ("Instance"),
            juce::Justification::centredLeft);
    header (columns.channels, juce::translate ("In") + " > " + juce::translate ("Out"), juce::Justification::centred);
    header (columns.meter, juce::translate ("Input"), juce::Justification::centredLeft);
    header (columns.isolation, juce::translate ("Isolation"), juce::Justification::centredRight);
    header (columns.bypass, juce::translate ("On") + "/" + juce::translate ("Off"), juce::Justification::centred);
    g.fillRect (0, kHeaderHeight - 1, getWidth(), 1);
}

void SNOverview::resized()
{
    list.setBounds (getLocalBounds().withTrimmedTop (kHeaderHeight));
}
