#pragma once

// Loads the built Sonolve.vst3 through JUCE's VST3 host, and the processor it must match.

#include "SNAudioProcessor.h"
#include "SNEngineFactory.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>
#include <memory>

namespace vst3test
{
/** The bundle the build made (Sonolve.vst3), from the compile definition the tests get. */
inline juce::File bundle()
{
    return juce::File (SONOLVE_VST3_BINARY_DIR).getParentDirectory().getParentDirectory();
}

/** The plugin's description as the host scans it; null when the bundle holds none. */
inline std::unique_ptr<juce::PluginDescription> describe()
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle().getFullPathName());
    if (types.isEmpty())
        return nullptr;
    return std::make_unique<juce::PluginDescription> (*types[0]);
}

/** A new instance of the plugin. With inlineAnalysis the plugin's engines analyse on the audio
    thread, results one hop late (SONOLVE_PLUGIN_INLINE_ANALYSIS=1, read when an instance is
    made): its output is then reproducible to the bit and comparable with a processor built by
    createInlineEngine. Without it the plugin runs its worker threads, as in a real host.
    Message thread. */
inline std::unique_ptr<juce::AudioPluginInstance> load (double rate, int blockSize, bool inlineAnalysis, juce::String& error)
{
    const auto description = describe();
    if (description == nullptr)
    {
        error = "no plugin found in " + bundle().getFullPathName();
        return nullptr;
    }

    if (inlineAnalysis)
        setenv ("SONOLVE_PLUGIN_INLINE_ANALYSIS", "1", 1);
    else
        unsetenv ("SONOLVE_PLUGIN_INLINE_ANALYSIS");

    juce::VST3PluginFormat format;
    auto instance = format.createInstanceFromDescription (*description, rate, blockSize, error);
    unsetenv ("SONOLVE_PLUGIN_INLINE_ANALYSIS");
    return instance;
}

/** The engine the plugin builds with SONOLVE_PLUGIN_INLINE_ANALYSIS=1 (and sonolve-render uses). */
inline std::unique_ptr<pse::SNDereverbEngine> createInlineEngine (DereverbModel model)
{
    return createReproducibleEngine (model);
}

/** A hosted parameter by its name. */
inline juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& processor, const juce::String& name)
{
    for (auto* parameter : processor.getParameters())
        if (parameter->getName (100) == name)
            return parameter;
    return nullptr;
}
} // namespace vst3test
