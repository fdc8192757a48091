// Snapshot recalls under load: 32 instances of the program's host on a JACK server at 48 kHz / 64
// samples, and a recall every second that swaps the models of half of them (eight become Full,
// eight Lite), changes every amount and bypasses a quarter. Every model switch is a user's: the
// new engine is prepared on the message thread. Prints each recall's time and the dropped frames
// (other than right after a stall of the machine itself), and the verdict. Run through
// bench/recall.sh, which brings its own JACK server and a signal for the inputs.
//
//     sonolve-recall [--seconds 60] [--instances 32] --folder DIR

#include "HostDriver.h"

#include <algorithm>

namespace
{
struct Options
{
    double seconds = 60.0;
    int instances = 32;
    juce::File folder;
};

Options parse (const juce::StringArray& args)
{
    Options o;
    o.folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("sonolve-recall");
    for (int i = 0; i + 1 < args.size(); ++i)
    {
        if (args[i] == "--seconds") o.seconds = args[i + 1].getDoubleValue();
        if (args[i] == "--instances") o.instances = args[i + 1].getIntValue();
        if (args[i] == "--folder") o.folder = juce::File (args[i + 1]);
    }
    return o;
}

/** Gives every instance of the host the settings of one of the two scenes. */
void setScene (SNStandaloneHost& host, int scene)
{
    for (int i = 0; i < host.getNumInstances(); ++i)
    {
        auto* processor = host.getInstanceProcessor (i);
        const bool full = scene == 0 ? i < 8 : (i >= 8 && i < 16);
        processor->setModel (full ? DereverbModel::Full : DereverbModel::Lite, true);
        auto& amount = *processor->amountParam;
        amount.setValueNotifyingHost (amount.convertTo0to1 (scene == 0 ? 0.8f : 1.1f));
        processor->bypassParam->setValueNotifyingHost ((i % 4 == scene) ? 1.0f : 0.0f);
    }
}
} // namespace

using namespace hostdriver;

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    const auto options = parse (args);

    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    const juce::ScopedJuceInitialiser_GUI juce;
    options.folder.deleteRecursively();
    options.folder.createDirectory();
    auto settings = jackSettings (options.folder.getChildFile ("Sonolve.settings"));

    SNStandaloneHost host (settings.get());
    removeAllInstances (host);
    runMessagesFor (500);
    if (host.deviceManager.getCurrentAudioDevice() == nullptr)
    {
        std::printf ("no JACK device: start a server first (bench/recall.sh does)\n");
        return 2;
    }
    while (host.getNumInstances() < options.instances)
        host.addInstance (host.getNumInstances() % 4, host.getNumInstances() % 4, nullptr, DereverbModel::Lite);

    // The two scenes, stored as snapshots 1 and 2; the session starts in the first.
    for (int scene : { 1, 0 })
    {
        setScene (host, scene);
        host.storeSnapshot (scene + 1, scene == 0 ? "Verse" : "Chorus");
    }
    runMessagesFor (3000);

    StallWatch stalls;
    DropCounter drops;
    drops.start (host);
    std::uint64_t dropsInStalls = 0;
    std::vector<double> recallMs;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto xrunsBefore = host.deviceManager.getCurrentAudioDevice()->getXRunCount();
    int failures = 0;
    for (int recall = 0; juce::Time::getMillisecondCounterHiRes() - start < options.seconds * 1000.0; ++recall)
    {
        const int number = 2 - recall % 2;
        drops.sample (host); // what the engines about to be replaced have dropped
        std::vector<DereverbModel> modelsBefore;
        for (int i = 0; i < host.getNumInstances(); ++i)
            modelsBefore.push_back (host.getInstanceProcessor (i)->getModel());

        const auto began = juce::Time::getMillisecondCounterHiRes();
        const auto result = host.recallSnapshot (number);
        recallMs.push_back (juce::Time::getMillisecondCounterHiRes() - began);
        if (result.error.isNotEmpty() || ! result.missing.isEmpty() || ! result.refused.isEmpty())
        {
            std::printf ("recall %d of snapshot %d was not whole: %s\n", recall + 1, number, result.error.toRawUTF8());
            ++failures;
        }
        for (int i = 0; i < host.getNumInstances(); ++i)
            if (host.getInstanceProcessor (i)->getModel() != modelsBefore[(std::size_t) i])
                drops.forget (host.getInstanceProcessor (i)); // a new engine counts from zero

        // The rest of the second runs; drops are looked at four times a second.
        while (juce::Time::getMillisecondCounterHiRes() - began < 1000.0)
        {
            runMessagesFor (250);
            const auto before = drops.total;
            drops.sample (host);
            if (drops.total != before && stalls.stalledWithin (1000.0) >= 40.0)
                dropsInStalls += drops.total - before;
        }
    }

    std::sort (recallMs.begin(), recallMs.end());
    const auto xruns = host.deviceManager.getCurrentAudioDevice()->getXRunCount() - xrunsBefore;
    const auto [stallCount, longestStall] = stalls.countAndLongest();
    std::printf ("recall: %zu recalls of 16 model switches each among %d instances in %.0f s; recall time median %.0f ms, longest %.0f ms; "
                 "dropped frames %llu (%llu of them within a second after the machine stalled 40 ms or more); xruns %d; "
                 "machine stalls of 20 ms or more %d (longest %.0f ms)\n",
                 recallMs.size(), host.getNumInstances(), options.seconds, recallMs[recallMs.size() / 2], recallMs.back(),
                 (unsigned long long) drops.total, (unsigned long long) dropsInStalls, xruns, stallCount, longestStall);
    if (drops.total != dropsInStalls)
    {
        std::printf ("FAILED: frames were dropped while the machine ran\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
