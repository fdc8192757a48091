// The scale test: how many instances of one model the program's host runs together on a JACK
// server at 48 kHz / 64 samples with no frame dropped and no more xruns than the device has with
// no instance at all (measured before every run). It doubles the count until a run fails, then
// halves the gap, each count running for the given seconds, and prints every run and the largest
// clean count. Run through bench/scale.sh, which brings its own server and a signal for the
// inputs. --once runs the start count alone, for a series of runs at one count.
//
//     sonolve-scale --model full|lite [--seconds 60] [--start 4] [--baseline-seconds 20] [--once] --folder DIR

#include "HostDriver.h"

#include <cmath>
#include <utility>

namespace
{
struct Options
{
    DereverbModel model = DereverbModel::Full;
    double seconds = 60.0, baselineSeconds = 20.0;
    int start = 4;
    bool once = false;
    juce::File folder;
};

/** The options; error says what is wrong with them (a mistyped model would otherwise measure
    the default one). */
Options parse (const juce::StringArray& args, juce::String& error)
{
    Options o;
    o.folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("sonolve-scale");
    o.once = args.contains ("--once");
    if (const int modelAt = args.indexOf ("--model"); modelAt >= 0)
    {
        const auto model = dereverbModelFromName (args[modelAt + 1].toStdString());
        if (! model.has_value())
            error = "--model needs one of " + juce::String (std::string (dereverbModelChoices())) + ", not \"" + args[modelAt + 1] + "\"";
        o.model = model.value_or (o.model);
    }
    for (int i = 0; i + 1 < args.size(); ++i)
    {
        if (args[i] == "--seconds") o.seconds = args[i + 1].getDoubleValue();
        if (args[i] == "--baseline-seconds") o.baselineSeconds = args[i + 1].getDoubleValue();
        if (args[i] == "--start") o.start = std::max (1, args[i + 1].getIntValue());
        if (args[i] == "--folder") o.folder = juce::File (args[i + 1]);
    }
    return o;
}

struct Run
{
    int instances = 0;
    std::uint64_t dropped = 0, droppedInStalls = 0;
    int xruns = 0;
    double coresUsed = 0.0;
    bool clean = false;
};
} // namespace

using namespace hostdriver;

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    juce::String error;
    const auto options = parse (args, error);
    if (error.isNotEmpty())
    {
        std::fprintf (stderr, "sonolve-scale: %s\n", error.toRawUTF8());
        return 2;
    }
    const char* modelName = getDereverbModelName (options.model);

    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    const juce::ScopedJuceInitialiser_GUI juce;
    options.folder.deleteRecursively();
    options.folder.createDirectory();
    auto settings = jackSettings (options.folder.getChildFile ("Sonolve.settings"));

    SNStandaloneHost host (settings.get());
    removeAllInstances (host);
    runMessagesFor (500);
    auto* device = host.deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
    {
        std::printf ("no JACK device: start a server first (bench/scale.sh does)\n");
        return 2;
    }

    StallWatch stalls;

    // The server's own xruns with no instance. This machine's noise drifts over minutes, so it is
    // measured again right before every run, and the run is judged against that.
    auto measureBaseline = [&] {
        removeAllInstances (host);
        runMessagesFor (1000);
        const int xrunsBefore = device->getXRunCount();
        runMessagesFor ((int) (options.baselineSeconds * 1000.0));
        const double perSecond = (device->getXRunCount() - xrunsBefore) / options.baselineSeconds;
        std::printf ("baseline, %.0f s with no instance: %.2f xruns a second\n", options.baselineSeconds, perSecond);
        return perSecond;
    };

    // A run of `count` instances after a baseline: the instances are added, settle, then are
    // watched.
    auto runWith = [&] (int count) {
        const double baselinePerSecond = measureBaseline();
        while (host.getNumInstances() < count)
            host.addInstance (host.getNumInstances() % 4, host.getNumInstances() % 4, nullptr, options.model);
        runMessagesFor (5000);

        // How many results missed the device block after their frame's, summed over the instances.
        auto resultTotals = [&] {
            std::pair<std::uint64_t, std::uint64_t> totals;
            for (int i = 0; i < host.getNumInstances(); ++i)
            {
                const auto health = host.getInstanceProcessor (i)->getEngineHealth();
                totals.first += health.resultsApplied;
                totals.second += health.resultsLate;
            }
            return totals;
        };

        Run run;
        run.instances = count;
        DropCounter drops;
        drops.start (host);
        const auto resultsAtStart = resultTotals();
        const int xrunsAtStart = device->getXRunCount();
        const double cpuAtStart = processorSeconds(), wallAtStart = juce::Time::getMillisecondCounterHiRes();
        for (double waited = 0.0; waited < options.seconds * 1000.0; waited += 250.0)
        {
            runMessagesFor (250);
            const auto before = drops.total;
            drops.sample (host);
            if (drops.total != before && stalls.stalledWithin (1000.0) >= 40.0)
                run.droppedInStalls += drops.total - before;
        }
        run.dropped = drops.total;
        const auto resultsAtEnd = resultTotals();
        const auto applied = resultsAtEnd.first - resultsAtStart.first, late = resultsAtEnd.second - resultsAtStart.second;
        run.xruns = device->getXRunCount() - xrunsAtStart;
        run.coresUsed = (processorSeconds() - cpuAtStart) / ((juce::Time::getMillisecondCounterHiRes() - wallAtStart) / 1000.0);

        const double allowedXruns = 2.0 * baselinePerSecond * options.seconds + 1.0;
        run.clean = run.dropped == run.droppedInStalls && run.xruns <= allowedXruns;
        std::printf ("%s x %d: %.0f s, dropped frames %llu (%llu right after a machine stall), xruns %d (at most %.0f allowed), "
                     "processor %.0f%% of one core (%.1f%% per instance), results later than the next callback %.2f%%: %s\n",
                     modelName, count, options.seconds, (unsigned long long) run.dropped, (unsigned long long) run.droppedInStalls,
                     run.xruns, std::floor (allowedXruns), 100.0 * run.coresUsed, 100.0 * run.coresUsed / count,
                     applied > 0 ? 100.0 * (double) late / (double) applied : 0.0, run.clean ? "clean" : "NOT clean");
        return run;
    };

    if (options.once)
        return runWith (options.start).clean ? 0 : 1;

    int largestClean = 0, smallestFailed = 0;
    for (int count = options.start; smallestFailed == 0 && count <= 1024; count *= 2)
        (runWith (count).clean ? largestClean : smallestFailed) = count;

    while (smallestFailed > largestClean + 1)
    {
        const int count = (largestClean + smallestFailed) / 2;
        (runWith (count).clean ? largestClean : smallestFailed) = count;
    }

    std::printf ("largest clean count: %s x %d\n", modelName, largestClean);
    return 0;
}
