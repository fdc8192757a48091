#pragma once

#include "SNAudioProcessor.h"

#include <juce_dsp/juce_dsp.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <optional>
#include <vector>

/** The live analysis view of an instance: the engine's gain mask over the input's spectrum.

    Thirty times a second it copies the engine's display mask and the last 2048 input samples,
    smooths the input spectrum (instant rise, 40 % of the way down per tick) and draws both over
    a logarithmic frequency axis from 50 Hz to the engine's top band. The spectrum is tilted by
    +3 dB per octave around 1 kHz so that speech, whose level falls with frequency, reads flat.
    While the instance is bypassed the mask gives way to the word "bypassed".
*/
class SNGainMaskDisplay : public juce::Component,
                          public juce::Timer
{
public:
    static constexpr int fftOrder = 11;
    static constexpr int fftSize = 1 << fftOrder;
    static constexpr int numBins = fftSize / 2 + 1;
    static constexpr float floorDb = -140.0f;
    static constexpr float leftEdgeHz = 50.0f;
    static constexpr int timerIntervalMs = 33;

    explicit SNGainMaskDisplay (SNAudioProcessor& processor);
    ~SNGainMaskDisplay() override;

    /** Horizontal position of a frequency on an axis from 50 Hz to topHz that is width wide. */
    static float frequencyToX (float hz, float topHz, float width);

    /** Vertical position of a gain: +6 dB at the top, -48 dB at the bottom. */
    static float gainToY (float gainDb, float height);

    /** Vertical position of a spectrum level at a frequency, tilted +3 dB per octave around
        1 kHz: 0 dB at the top, -48 dB at the bottom. */
    static float spectrumToY (float levelDb, float hz, float height);

    /** One analysis step: copies the mask and the input, updates the spectrum, repaints.
        Message thread; the timer calls it every 33 ms. */
    void timerCallback() override;

    const std::vector<float>& getSpectrumDb() const { return spectrumDb; }
    const std::vector<float>& getMaskGains() const { return maskGains; }
    const std::vector<float>& getBandCentresHz() const { return bandCentresHz; }
    bool isShowingBypassed() const { return bypassed; }

    void paint (juce::Graphics& g) override;

private:
    /** Copies the engine's mask when asked, and its band count and centres when the engine was
        replaced or prepared again since they were read; a change of band count resets the mask
        to flat. Holds the engine lock. */
    void readEngine (bool withMask);

    SNAudioProcessor& processor;
    std::vector<float> maskGains;
    std::vector<float> bandCentresHz;
    std::optional<std::uint32_t> bandsReadFromGeneration;
    bool bypassed = false;
    juce::dsp::FFT fft { fftOrder };
    std::vector<float> fftBuffer;
    std::vector<float> analysisWindow;
    float windowSum = 0.0f;
    std::vector<float> spectrumDb;
    juce::Path spectrumPath;
    juce::Path maskLine;
    juce::Path maskFill;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNGainMaskDisplay)
};
