#pragma once

#include "Palette.h"
#include "PassThroughEngine.h"
#include "ProcessorFixtures.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>
#include <vector>

/** Paints a component and its children, as the window would, over the window background. */
inline juce::Image renderComponent (juce::Component& component, juce::Colour background = Palette::background)
{
    juce::Image image (juce::Image::ARGB, juce::jmax (component.getWidth(), 1), juce::jmax (component.getHeight(), 1),
                       true, juce::SoftwareImageType());
    juce::Graphics g (image);
    g.fillAll (background);
    component.paintEntireComponent (g, true);
    return image;
}

/** Feeds the processor one block of the given samples (mono). */
inline void processSamples (SNAudioProcessor& processor, const std::vector<float>& samples)
{
    juce::AudioBuffer<float> buffer (1, (int) samples.size());
    if (! samples.empty())
        buffer.copyFrom (0, 0, samples.data(), (int) samples.size());
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
}

/** A block whose peak is exactly the given level. */
inline std::vector<float> blockAtLevel (float db, int length = 256)
{
    std::vector<float> samples ((size_t) length, 0.0f);
    samples[0] = std::pow (10.0f, db / 20.0f);
    return samples;
}

/** A sine of the given amplitude, with a whole or fractional number of cycles per 2048 samples. */
inline std::vector<float> sineOverFrame (float cyclesPerFrame, float amplitude = 1.0f, int length = 2048)
{
    std::vector<float> samples ((size_t) length);
    for (int i = 0; i < length; ++i)
        samples[(size_t) i] = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * cyclesPerFrame * i / 2048.0);
    return samples;
}

/** Builds plain pass-through engines for both variants, with a band count per variant and a Lite
    engine that fails to load on demand. */
struct PlaceholderEngines
{
    EngineFactory make()
    {
        return [this] (DereverbModel model) {
            const bool lite = model == DereverbModel::Lite;
            auto engine = std::make_unique<PassThroughEngine> (lite ? liteBands : fullBands);
            if (! (lite && liteFails))
            {
                const auto bytes = PassThroughEngine::writeModel ({ { 48000, 64, 16 } });
                engine->loadModel (bytes.data(), bytes.size());
            }
            return std::unique_ptr<pse::SNDereverbEngine> (std::move (engine));
        };
    }

    bool liteFails = false;
    int fullBands = 24;
    int liteBands = 24;
};

/** Counts what a processor tells its host. */
struct HostRecorder : juce::AudioProcessorListener
{
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        ++parameterChanges;
        lastIndex = index;
        lastValue = value;
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (details.nonParameterStateChanged)
            ++stateChanges;
    }
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++gestureBegins; }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override { ++gestureEnds; }

    int parameterChanges = 0;
    int lastIndex = -1;
    float lastValue = 0.0f;
    int stateChanges = 0;
    int gestureBegins = 0;
    int gestureEnds = 0;
};

/** The first child of the given type, for reaching inside JUCE's composite controls. */
template <typename ChildType>
ChildType* findChild (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
        if (auto* typed = dynamic_cast<ChildType*> (child))
            return typed;
    return nullptr;
}
