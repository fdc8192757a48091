#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <vector>

class SNStandaloneHost;

/** The main window's second view: one compact line per instance, so that a whole show is seen at
    once. Each line shows the instance's number and name, its input and output channel, its
    input level, how much it takes away now (the mean attenuation of its mask, in dB), its bypass
    (a click there toggles it) and a mark while it drops frames (red) or a channel of it is not on
    the device (yellow). A click anywhere else on a line opens that instance in the normal view.
*/
class SNOverview : public juce::Component,
                   public juce::ListBoxModel,
                   private juce::Timer
{
public:
    static constexpr int kLineHeight = 24;
    static constexpr int kHeaderHeight = 22;

    explicit SNOverview (SNStandaloneHost& host);
    ~SNOverview() override;

    /** What one line shows, in words. */
    struct Line
    {
        juce::String number; // "#7"
        juce::String name; // "" without one
        juce::String channels; // "3 > 4", a channel the device lacks in brackets
        float inputLevelDb = -60.0f;
        juce::String isolation; // "-6.2 dB", or "off" while bypassed
        bool bypassed = false;
        bool dropping = false; // dropped frames within the last two seconds
        bool channelMissing = false;
    };
    /** The line of instance index as the view shows it now. */
    Line getLine (int index) const;

    /** Called with the instance a click on a line (not on its bypass) asks to open. */
    std::function<void (int index)> onInstanceChosen;

    /** One tick of the 100 ms timer: levels, isolation and drop marks. */
    void timerCallback() override;

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent& event) override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::ListBox& getList() { return list; }
    /** Where a line's bypass switch is, in the line's coordinates. */
    juce::Rectangle<int> bypassArea (int width) const;

private:
    struct Watch
    {
        const void* processor = nullptr; // the instance the figures below belong to
        float inputLevelDb = -60.0f;
        float attenuationDb = 0.0f;
        std::uint64_t droppedFrames = 0;
        int alertTicks = 0;
    };

    SNStandaloneHost& host;
    juce::ListBox list;
    std::vector<Watch> watches;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNOverview)
};
