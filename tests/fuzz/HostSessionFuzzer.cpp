// Session restore: the input, as text, is the "instanceGraph" value of a settings file from which
// an SNStandaloneHost builds its instances and routing (no audio device is configured, so none
// opens), then saves the session again on the way down. The same text is also the file's oldest
// key, the single instance's "filterState", which is read when the graph is not a current one:
// every place a saved state is decoded sees fuzzed text. tests/fuzz/dicts/ gives the mutator the
// graph's tokens and the sizes at the edges of their ranges.

#include "MessageDispatch.h"
#include "SNStandaloneHost.h"
#include "SessionText.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <cstdint>
#include <memory>

namespace
{
juce::File settingsFolder()
{
    static const auto folder = []
    {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("sonolve-session-fuzz-" + juce::String (juce::Random::getSystemRandom().nextInt64()));
        f.createDirectory();
        return f;
    }();
    return folder;
}

/** Removes the folder at exit; holds its own copy, the function's static may be gone by then. */
struct Cleanup
{
    ~Cleanup() { folder.deleteRecursively(); }
    juce::File folder;
};
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    juce::MessageManager::getInstance();
    static Cleanup cleanup { settingsFolder() };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Every instance decrypts and loads a model: a few dozen of them is plenty per run.
    if (size > 4096)
        return -1;

    // A settings file is text: the program sets aside any that is not UTF-8 without zero bytes
    // before JUCE, whose conversion expects valid sequences, reads it.
    if (! isWellFormedText (data, size))
        return -1;

    const auto file = settingsFolder().getChildFile ("Sonolve.settings");
    file.deleteFile();

    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    juce::PropertiesFile settings (file, options);
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);
    settings.setValue ("instanceGraph", text);
    settings.setValue ("filterState", text);

    {
        SNStandaloneHost host (&settings);
        if (host.getNumInstances() < 1)
            std::abort();
    }

    dispatchPendingMessages();
    return 0;
}
