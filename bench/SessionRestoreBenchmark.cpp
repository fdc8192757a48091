// How long a saved session takes to come back, per instance: a host built from a settings file
// whose graph holds N instances (half Full, half Lite, each with a saved state), no device.

#include "DeviceSignals.h"
#include "SNStandaloneHost.h"

#include <benchmark/benchmark.h>

namespace
{
// Uids 1 and 2 belong to the audio input and output nodes, so instance i gets uid i + 3. With i =
// 9 that makes uid 12, model 1, and input and output 1.
juce::String sessionOf (int instances)
{
    juce::String graph ("<FILTERGRAPH version=\"2\"><FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>");
    for (int i = 0; i < instances; ++i)
    {
        const int model = i % 2;
        graph << "<FILTER uid=\"" << (i + 3) << "\" type=\"sonolve\" model=\"" << model << "\" input=\"" << (i % 8)
              << "\" output=\"" << (i % 8) << "\"><STATE>" << deviceSignals::processorState (false, 0.9f, model).toBase64Encoding()
              << "</STATE></FILTER>";
    }
    return graph + "</FILTERGRAPH>";
}

void restoreSession (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::createTempFile ("sonolve-restore-bench");
    folder.createDirectory();
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // A negative delay turns off the timed save, so changes are written on an explicit save or
    // when the PropertiesFile is destroyed.
    options.millisecondsBeforeSaving = -1;
    const auto count = (int) state.range (0);
    // Built once before the loop, so encoding the states is not timed.
    const auto session = sessionOf (count);

    for (auto _ : state)
    {
        // Declared before the host, which holds a pointer to it, so the host is destroyed first.
        // Both destructors run inside the timed iteration.
        juce::PropertiesFile settings (folder.getChildFile ("Sonolve.settings"), options);
        settings.setValue ("instanceGraph", session);
        SNStandaloneHost host (&settings);
        if (host.getNumInstances() != count)
            state.SkipWithError ("instances missing");
    }

    // Inverting the rate gives time / (iterations * count): 2 iterations of 20 instances in 4 s
    // read as 0.1.
    state.counters["s per instance"] = benchmark::Counter ((double) count,
                                                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    folder.deleteRecursively();
}
} // namespace

BENCHMARK (restoreSession)->Arg (20)->Arg (80)->Unit (benchmark::kMillisecond)->Iterations (2);
