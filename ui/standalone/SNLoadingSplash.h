#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A small window shown while a large saved session is rebuilt at start-up, before the main
    window exists: the product name, "Loading instances: N of M" and a bar. The session comes
    back a few instances per turn of the message loop, which paints the splash in between.
*/
class SNLoadingSplash : public juce::Component
{
public:
    SNLoadingSplash();

    /** Shows the count. */
    void setProgress (int built, int total);

    /** Puts the splash on the desktop, centred, above other windows. */
    void show();

    juce::String getText() const;
    float getFraction() const { return total > 0 ? (float) built / (float) total : 0.0f; }

    void paint (juce::Graphics& g) override;

    /** Sessions with fewer instances than this come back without a splash. */
    static constexpr int kMinimumInstances = 16;

private:
    int built = 0;
    int total = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNLoadingSplash)
};
