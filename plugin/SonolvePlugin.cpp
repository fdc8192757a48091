// The plugin entry: the program's processor, with its editor, in a plugin host.

#include "SNAudioProcessor.h"
#include "SNEditor.h"
#include "SNEngineFactory.h"
#include "Translations.h"

#include <cstdlib>
#include <cstring>

namespace
{
/** The analysis runs on the engine's worker thread, as in the program, unless the environment
    has SONOLVE_PLUGIN_INLINE_ANALYSIS=1: then it runs inline and the output is reproducible to the
    bit, for tests and for offline comparisons with sonolve-render. */
EngineFactory chooseEngineFactory()
{
    const char* inlineAnalysis = std::getenv ("SONOLVE_PLUGIN_INLINE_ANALYSIS");
    if (inlineAnalysis != nullptr && std::strcmp (inlineAnalysis, "1") == 0)
        return [] (DereverbModel model) { return createReproducibleEngine (model); };
    return createEngineWithEmbeddedModel;
}

class SonolvePluginProcessor : public SNAudioProcessor
{
public:
    SonolvePluginProcessor() : SNAudioProcessor (DereverbModel::Full, chooseEngineFactory())
    {
        SNEditor::becomeTheInstanceEditor();
    }

    /** In VST3 our "Bypass" is the host's bypass (otherwise the wrapper adds a second one). In
        LV2 it stays an ordinary parameter: JUCE's LV2 wrapper would overwrite a bypass parameter
        from the optional lv2:enabled port on every block; a host that disables the plugin there
        gets the dry signal from processBlockBypassed instead. */
    juce::AudioProcessorParameter* getBypassParameter() const override
    {
        return wrapperType == wrapperType_VST3 ? bypassParam : nullptr;
    }

    /** The editor speaks the user's language, as the program does; the tables are installed into
        this plugin's own copy of JUCE when the first editor opens. */
    juce::AudioProcessorEditor* createEditor() override
    {
        static const bool installed = [] { installTranslations(); return true; }();
        juce::ignoreUnused (installed);
        return SNAudioProcessor::createEditor();
    }
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new SonolvePluginProcessor();
}
