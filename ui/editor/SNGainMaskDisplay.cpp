/*
 * Draws an instance's gain mask over the spectrum of its input on one logarithmic frequency axis.
 * Each timer tick gathers the data: it copies the mask under the engine lock, turns the latest
 * input samples into a smoothed level per FFT bin and asks for a repaint. Painting works from
 * those copies without taking the engine lock, and maps them to pixels through the three static
 * position functions. The last band centre read from the engine sets the right end of the axis, so
 * without bands neither curve nor any frequency line appears.
 */
#include "SNGainMaskDisplay.h"

#include "Palette.h"

#include <cmath>

namespace
{
// The gain axis runs from +6 dB down to 6 - 54 = -48 dB. The grid in paint() is written for this
// range: 0 dB lies 6/54 = 1/9 of the way down and each further 12 dB adds 2/9, so these constants
// and those ninths must change together.
constexpr float topGainDb = 6.0f;
constexpr float gainRangeDb = 54.0f;
constexpr float spectrumRangeDb = 48.0f;
constexpr float minimumMaskGain = 1.0e-4f;
constexpr float fontHeight = 11.0f;

// Integer division gives 5k for 5000 but would also give 1k for 1500. The labelled lines are 1, 2
// or 5 times a power of ten, so nothing is lost.
juce::String frequencyLabel (double hz)
{
    const auto whole = (juce::int64) hz;
    return whole < 1000 ? juce::String (whole) : juce::String (whole / 1000) + "k";
}
} // namespace

SNGainMaskDisplay::SNGainMaskDisplay (SNAudioProcessor& processorToShow)
    : processor (processorToShow),
      fftBuffer ((size_t) (2 * fftSize), 0.0f),
      analysisWindow ((size_t) fftSize),
      spectrumDb ((size_t) numBins, floorDb)
{
    // Room for the largest engine, so that a model switch never allocates on a tick.
    maskGains.reserve ((size_t) pse::SNDereverbEngine::kMaxMaskBands);
    bandCentresHz.reserve ((size_t) pse::SNDereverbEngine::kMaxMaskBands);
    // Reads the band layout alone; the mask stays flat at gain 1 until the first tick.
    readEngine (false);

    // Periodic Hann window: its sum is exactly half the length, which calibrates the levels.
    windowSum = 0.0f;
    for (int i = 0; i < fftSize; ++i)
    {
        analysisWindow[(size_t) i] = 0.5f * (1.0f - std::cos (juce::MathConstants<float>::twoPi * (float) i / (float) fftSize));
        windowSum += analysisWindow[(size_t) i];
    }

    setOpaque (true);
    startTimer (timerIntervalMs);
}

SNGainMaskDisplay::~SNGainMaskDisplay()
{
    // Ends the callbacks before the members they use are destroyed; the Timer base goes only after
    // them.
    stopTimer();
}

float SNGainMaskDisplay::frequencyToX (float hz, float topHz, float width)
{
    const float span = std::log (topHz / leftEdgeHz);
    // Written as negated comparisons so that NaN is caught too. A topHz of 0, as paint() passes
    // without bands, or one at or below the left edge also ends here. Otherwise, with topHz at
    // 5000, 500 Hz lands at log 10 / log 100, half the width.
    if (! (span > 0.0f) || ! (hz > 0.0f))
        return 0.0f;
    return juce::jlimit (0.0f, 1.0f, std::log (hz / leftEdgeHz) / span) * width;
}

float SNGainMaskDisplay::gainToY (float gainDb, float height)
{
    return juce::jlimit (0.0f, 1.0f, (topGainDb - gainDb) / gainRangeDb) * height;
}

float SNGainMaskDisplay::spectrumToY (float levelDb, float hz, float height)
{
    // A level of -30 dB at 2 kHz is lifted to -27 dB and lands 27/48 of the way down. The
    // logarithm needs hz above zero, which paint() ensures by skipping bins below the left edge.
    const float tilted = levelDb + 3.0f * std::log2 (hz / 1000.0f);
    return juce::jlimit (0.0f, 1.0f, -tilted / spectrumRangeDb) * height;
}

void SNGainMaskDisplay::readEngine (bool withMask)
{
    // The audio thread waits for this lock: on most ticks it is held for the mask alone.
    const juce::ScopedLock lock (processor.getEngineLock());
    auto& engine = processor.getEngine();

    // The stored generation starts empty, so the first call reads the layout whatever the engine's
    // number is. If a later engine has the same band count, the old gains stay until the next mask
    // copy replaces them.
    if (bandsReadFromGeneration != processor.getEngineGeneration())
    {
        const int bands = juce::jlimit (0, pse::SNDereverbEngine::kMaxMaskBands, engine.getNumMaskBands());
        if ((int) maskGains.size() != bands)
        {
            // Within the reserved capacity: no allocation. A new engine starts flat.
            maskGains.assign ((size_t) bands, 1.0f);
            bandCentresHz.resize ((size_t) bands);
        }

        for (int band = 0; band < bands; ++band)
            bandCentresHz[(size_t) band] = engine.getMaskBandCentreHz (band);
        bandsReadFromGeneration = processor.getEngineGeneration();
    }

    // The engine receives a bare pointer without a length, so the resize above has to come first,
    // under the same lock.
    if (! maskGains.empty() && withMask)
        engine.copyGainMask (maskGains.data());
}

void SNGainMaskDisplay::timerCallback()
{
    readEngine (true);
    bypassed = processor.bypassParam->get();

    processor.copyAnalysisSnapshot (fftBuffer.data());
    juce::FloatVectorOperations::multiply (fftBuffer.data(), analysisWindow.data(), fftSize);
    // The transform works in place on twice fftSize floats and leaves its results there, so the
    // upper half is cleared again on each tick.
    std::fill (fftBuffer.begin() + fftSize, fftBuffer.end(), 0.0f);

    fft.performFrequencyOnlyForwardTransform (fftBuffer.data());

    for (int bin = 0; bin < numBins; ++bin)
    {
        // A full-scale sine centred on a bin has magnitude windowSum / 2, so the factor 2 /
        // windowSum brings it to 0 dB. The small addend keeps log10 away from zero on silence.
        float level = 20.0f * std::log10 (2.0f * fftBuffer[(size_t) bin] / windowSum + 1.0e-12f);
        // A NaN or infinite input would otherwise stay in the smoothed spectrum for good.
        level = std::isfinite (level) ? juce::jmax (level, floorDb) : floorDb;

        auto& smoothed = spectrumDb[(size_t) bin];
        // A drop from -20 to a steady -60 dB passes through -36 and then -45.6 dB.
        smoothed = level > smoothed ? level : smoothed + 0.4f * (level - smoothed);
    }

    repaint();
}

void SNGainMaskDisplay::paint (juce::Graphics& g)
{
    const float w = (float) getWidth();
    const float h = (float) getHeight();
    const float topHz = bandCentresHz.empty() ? 0.0f : bandCentresHz.back();

    g.fillAll (Palette::background);
    g.setFont (juce::Font (fontHeight, juce::Font::plain));

    // Grid lines first and their labels over them, so that no line runs through a label.
    // Gain lines are 12 dB apart from 0 dB down.
    int gainLineY[5];
    for (int step = 0; step < 5; ++step)
    {
        gainLineY[step] = (int) (h * (float) (2 * step + 1) / 9.0f);
        g.setColour (step == 0 ? Palette::outline : Palette::surface);
        g.fillRect (0, gainLineY[step], getWidth(), 1);
    }

    // Frequency lines at every 1-9 multiple of each decade, labelled at 1, 2 and 5.
    auto forEachFrequencyLine = [&] (auto&& drawLine) {
        if (! (topHz > 10.0f))
            return;

        // With topHz at 8000 the decades 10, 100 and 1000 are visited. The first contributes only
        // 50 to 90 Hz, because the check below drops what lies left of the axis.
        for (double decade = 10.0; decade == 10.0 || decade < (double) topHz; decade *= 10.0)
        {
            for (int multiple = 1; multiple <= 9; ++multiple)
            {
                const double hz = multiple * decade;
                if (hz >= (double) leftEdgeHz && hz <= (double) topHz)
                    drawLine (hz, (int) frequencyToX ((float) hz, topHz, w), multiple == 1 || multiple == 2 || multiple == 5);
            }
        }
    };

    forEachFrequencyLine ([&] (double, int x, bool major) {
        g.setColour (major ? Palette::outline : Palette::surface);
        g.fillRect (x, 0, 1, getHeight());
    });

    constexpr int gainLabelRight = 4 + 46;
    g.setColour (Palette::textSecondary);
    for (int step = 0; step < 5; ++step)
        g.drawText (juce::String (-12 * step) + " dB", 4, gainLineY[step] - 13, 46, 12, juce::Justification::centredLeft, true);

    // The bottom gain label holds the lower left corner; a frequency label there would overprint it.
    forEachFrequencyLine ([&] (double hz, int x, bool major) {
        if (major && x + 3 >= gainLabelRight)
            g.drawText (frequencyLabel (hz), x + 3, getHeight() - 14, 40, 12, juce::Justification::centredLeft, true);
    });

    // Legend.
    const int right = getWidth();
    g.setColour (Palette::textSecondary);
    g.fillRect (right - 190, 9, 10, 3);
    g.drawText (juce::translate ("input") + " +" + juce::String (3) + "dB/oct", right - 176, 4, 120, 14,
                juce::Justification::centredLeft, true);
    g.setColour (Palette::blue);
    g.fillRect (right - 52, 9, 10, 3);
    g.setColour (Palette::textSecondary);
    g.drawText (juce::translate ("mask"), right - 38, 4, 40, 14, juce::Justification::centredLeft, true);

    // Input spectrum.
    const double rate = processor.getSampleRate() > 0.0 ? processor.getSampleRate() : 48000.0;
    spectrumPath.clear();
    bool started = false;
    for (int bin = 1; bin < numBins; ++bin)
    {
        // At 48 kHz the bins are 23.4375 Hz apart, so bin 2 (46.9 Hz) is skipped and the curve
        // starts at bin 3 (70.3 Hz).
        const float hz = (float) ((double) bin * rate / (double) fftSize);
        if (hz < leftEdgeHz)
            continue;
        if (hz > topHz)
            break;

        const juce::Point<float> point (frequencyToX (hz, topHz, w), spectrumToY (spectrumDb[(size_t) bin], hz, h));
        if (started)
            spectrumPath.lineTo (point);
        else
            spectrumPath.startNewSubPath (point);
        started = true;
    }
    g.setColour (Palette::textSecondary.withAlpha ((juce::uint8) 0xa6));
    g.strokePath (spectrumPath, juce::PathStrokeType (1.0f));

    if (bypassed)
    {
        g.setColour (Palette::textSecondary);
        g.drawText (juce::translate ("bypassed"), getLocalBounds(), juce::Justification::centred, true);
    }
    else if (! maskGains.empty())
    {
        maskLine.clear();
        maskFill.clear();
        maskFill.startNewSubPath (frequencyToX (bandCentresHz.front(), topHz, w), h);

        for (size_t band = 0; band < maskGains.size(); ++band)
        {
            // Zero would give an infinite logarithm, and NaN fails the comparison, so both become
            // 1e-4. That is -80 dB, which gainToY() clamps to the bottom edge.
            const float gain = maskGains[band] > minimumMaskGain ? maskGains[band] : minimumMaskGain;
            const juce::Point<float> point (frequencyToX (bandCentresHz[band], topHz, w),
                                            gainToY (20.0f * std::log10 (gain), h));
            if (band == 0)
                maskLine.startNewSubPath (point);
            else
                maskLine.lineTo (point);
            maskFill.lineTo (point);
        }

        // The last band is the axis's right end, so this drops straight down from the curve before
        // the outline closes along the bottom.
        maskFill.lineTo (w, h);
        maskFill.closeSubPath();

        g.setColour (Palette::blue.withAlpha ((juce::uint8) 0x33));
        g.fillPath (maskFill);
        g.setColour (Palette::blue);
        g.strokePath (maskLine, juce::PathStrokeType (1.6f));
    }

    g.setColour (Palette::outline);
    g.drawRect (getLocalBounds(), 1);
}
