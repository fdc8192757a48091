#pragma once

#include "SNLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>

class SNStandaloneHost;

/** One row of the main window's instance list: the instance's number and name (a double-click
    on the top line edits the name in place), a summary of its model, state and Amount, its input and output channel choosers with a thin level bar under each,
    and a red (dropped frames) or yellow (engine behind) number while its engine struggles.

    A click selects the instance, a right-click (or control-click) asks for the row's menu;
    the list's content owns both through the two callbacks.
*/
class SNInstanceRow : public juce::Component,
                      private juce::Timer
{
public:
    explicit SNInstanceRow (SNStandaloneHost& host);
    ~SNInstanceRow() override;

    /** Follows the instance at row (resetting the indicators when it changes) and refills the
        channel choosers from the open device. */
    void update (int row, bool isSelected);

    /** The choosers' change handler: selects the row, then reassigns the instance's channels. */
    void channelsChanged();

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& event) override;
    void mouseDoubleClick (const juce::MouseEvent& event) override;

    /** Opens the name for editing in place: Return keeps it, Escape gives the old one back. */
    void editName();
    juce::Label& getNameLabel() { return nameLabel; }

    /** One tick of the 100 ms timer: levels, drop alert and lag warning. */
    void timerCallback() override;

    std::function<void (int row)> onRowClicked;
    std::function<void (int row, juce::Point<int> screenPosition)> onRowMenu;

    // What the row shows, for its owner and for checks.
    int getRowIndex() const { return rowIndex; }
    bool isRowSelected() const { return selected; }
    juce::ComboBox& getInputBox() { return inputBox; }
    juce::ComboBox& getOutputBox() { return outputBox; }
    float getInputLevelDb() const { return inputLevelDb; }
    float getOutputLevelDb() const { return outputLevelDb; }
    bool isAlertShowing() const { return alertHold >= 1; }
    bool isWarningShowing() const { return showWarning; }
    /** True while another instance writes to the same output channel. */
    bool isOutputShared() const { return ! sharedWith.isEmpty(); }
    juce::Colour getNumberColour() const;
    /** The five runs of the summary (model, dot, state, dot, amount); empty without an instance. */
    juce::AttributedString getSummary() const;

    /** Colour of a level bar at this level. */
    static juce::Colour getLevelColour (float levelDb);
    /** Level in dB shown for a peak: -60 for silence, never above 0. */
    static float peakToLevelDb (float peak);
    /** The displayed level after one tick: instant rise, fall of 1.5 dB per tick. */
    static float nextDisplayedLevel (float displayedDb, float levelDb);

private:
    bool hasValidInstance() const;
    void showName();
    /** The top line's room for the name: the part the summary leaves, all of it while editing. */
    juce::Rectangle<int> nameArea() const;

    SNStandaloneHost& host;
    SNLookAndFeel lookAndFeel { 10.0f, 11.0f };
    juce::ComboBox inputBox, outputBox;
    juce::Label nameLabel;
    juce::Rectangle<int> inLabelArea, outLabelArea, inMeterArea, outMeterArea;
    float inputLevelDb = -60.0f, outputLevelDb = -60.0f;
    std::uint64_t lastDroppedFrames = 0;
    int warnHold = 0;
    int alertHold = 0;
    int rowIndex = -1;
    bool selected = false;
    bool updating = false;
    bool showWarning = false;
    juce::Array<int> sharedWith;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNInstanceRow)
};
