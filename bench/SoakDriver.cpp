// A long run of the program's host on a JACK server while a driver keeps changing it: instances
// are replaced, switch models and toggle bypass every few seconds. It reports crashes (by not
// finishing), dropped analysis frames, device xruns (against the rate of the same client with no
// instance, measured first), stalls of the machine itself, resident memory over time, and whether the
// session file it leaves is whole. Run through bench/soak.sh, which brings its own JACK server.
//
//     sonolve-soak --minutes 30 --instances 8 --folder DIR [--steady]

#include "HostDriver.h"

#include <random>
#include <string>

namespace
{
struct Options
{
    double minutes = 30.0;
    int instances = 8;
    bool operations = true; // --steady: the instances only run, nothing changes
    double baselineSeconds = 60.0; // the device alone first, for its own xrun rate
    juce::File folder;
};

Options parse (const juce::StringArray& args)
{
    Options o;
    o.folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("sonolve-soak");
    for (int i = 0; i + 1 < args.size(); ++i)
    {
        if (args[i] == "--minutes") o.minutes = args[i + 1].getDoubleValue();
        if (args[i] == "--instances") o.instances = args[i + 1].getIntValue();
        if (args[i] == "--folder") o.folder = juce::File (args[i + 1]);
        if (args[i] == "--baseline-seconds") o.baselineSeconds = args[i + 1].getDoubleValue();
    }
    o.operations = ! args.contains ("--steady");
    return o;
}

} // namespace

using namespace hostdriver;

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    const auto options = parse (args);

    std::setvbuf (stdout, nullptr, _IOLBF, 0); // each line as it comes, into a log file too
    const juce::ScopedJuceInitialiser_GUI juce;
    options.folder.deleteRecursively();
    options.folder.createDirectory();

    const auto settingsFile = options.folder.getChildFile ("Sonolve.settings");
    auto settings = jackSettings (settingsFile);

    int failures = 0, expectedInstances = 0;
    {
        SNStandaloneHost host (settings.get());
        removeAllInstances (host);
        runMessagesFor (500);
        if (host.deviceManager.getCurrentAudioDevice() == nullptr)
        {
            std::printf ("no JACK device: start a server first (bench/soak.sh does)\n");
            return 2;
        }

        // The same client with no instance: what the server and the machine do on their own.
        StallWatch stalls;
        const int xrunsBefore = host.deviceManager.getCurrentAudioDevice()->getXRunCount();
        runMessagesFor ((int) (options.baselineSeconds * 1000.0));
        const int baselineXruns = host.deviceManager.getCurrentAudioDevice()->getXRunCount() - xrunsBefore;
        const auto [baselineStalls, baselineLongest] = stalls.countAndLongest();
        std::printf ("baseline, %.0f s with no instance: %d xruns, %d stalls of 20 ms or more (longest %.0f ms)\n",
                     options.baselineSeconds, baselineXruns, baselineStalls, baselineLongest);
        const int xrunsAtStart = host.deviceManager.getCurrentAudioDevice()->getXRunCount();

        while (host.getNumInstances() < options.instances)
            host.addInstance (host.getNumInstances() % 4, host.getNumInstances() % 4, nullptr,
                              kDereverbModels[(std::size_t) host.getNumInstances() % kDereverbModels.size()]);

        std::mt19937 random (20261212);
        DropCounter drops;
        std::uint64_t dropsInStalls = 0; // dropped while the machine had just stalled for 40 ms or more
        std::vector<double> memory; // one figure a minute
        int operations = 0;
        std::string lastOperation = "none";
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const double totalMs = options.minutes * 60000.0;
        double nextOperation = 3000.0, nextMinute = 60000.0;

        for (double elapsed = 0.0; elapsed < totalMs; elapsed = juce::Time::getMillisecondCounterHiRes() - start)
        {
            runMessagesFor (250);
            const auto dropsBefore = drops.total;
            drops.sample (host);
            if (drops.total != dropsBefore)
            {
                const double stalled = stalls.stalledWithin (1000.0);
                if (stalled >= 40.0)
                    dropsInStalls += drops.total - dropsBefore;
                std::printf ("  %.1f s: %llu frames dropped, last operation: %s, machine stalled %.0f ms in the last second\n",
                             elapsed / 1000.0, (unsigned long long) (drops.total - dropsBefore), lastOperation.c_str(), stalled);
            }

            if (options.operations && elapsed >= nextOperation)
            {
                nextOperation += 2000.0 + (double) (random() % 3000);
                const int index = (int) (random() % (unsigned) host.getNumInstances());
                drops.sample (host); // count what the engines about to go have dropped
                // The count of instances and the mix of models stay as they started, so that the
                // memory figures of any two minutes compare.
                switch (random() % 3)
                {
                    case 0: // one goes, a new one of the same model comes
                    {
                        const auto model = host.getInstanceProcessor (index)->getModel();
                        drops.forget (host.getInstanceProcessor (index));
                        host.removeInstance (index);
                        host.addInstance ((int) (random() % 4), (int) (random() % 4), nullptr, model);
                        lastOperation = "replace";
                        break;
                    }
                    case 1: // a Full instance becomes Lite and a Lite one Full
                    {
                        std::vector<SNAudioProcessor*> full, lite;
                        for (int i = 0; i < host.getNumInstances(); ++i)
                        {
                            auto* processor = host.getInstanceProcessor (i);
                            (processor->getModel() == DereverbModel::Full ? full : lite).push_back (processor);
                        }
                        if (full.empty() || lite.empty())
                            break;
                        auto* toLite = full[random() % full.size()];
                        auto* toFull = lite[random() % lite.size()];
                        toLite->setModel (DereverbModel::Lite, true);
                        drops.forget (toLite);
                        toFull->setModel (DereverbModel::Full, true);
                        drops.forget (toFull);
                        lastOperation = "switch models";
                        break;
                    }
                    default:
                        host.toggleInstanceBypass (index);
                        lastOperation = "bypass";
                        break;
                }
                ++operations;
            }

            if (elapsed >= nextMinute)
            {
                nextMinute += 60000.0;
                memory.push_back (residentMegabytes());
                auto* device = host.deviceManager.getCurrentAudioDevice();
                std::printf ("minute %zu: %d instances, resident %.1f MB, dropped frames %llu, xruns %d, operations %d\n",
                             memory.size(), host.getNumInstances(), memory.back(), (unsigned long long) drops.total,
                             device != nullptr ? device->getXRunCount() : -1, operations);
                std::fflush (stdout);
            }
        }

        auto* device = host.deviceManager.getCurrentAudioDevice();
        const int xruns = device != nullptr ? device->getXRunCount() - xrunsAtStart : -1;
        const auto [stallCount, longestStall] = stalls.countAndLongest();
        expectedInstances = host.getNumInstances();

        double low = 0.0, high = 0.0;
        if (memory.size() > 1)
        {
            low = *std::min_element (memory.begin() + 1, memory.end());
            high = *std::max_element (memory.begin() + 1, memory.end());
        }
        const double perMinute = xruns / options.minutes, baselinePerMinute = baselineXruns * 60.0 / std::max (1.0, options.baselineSeconds);
        std::printf ("soak: %.1f min, %d operations, dropped frames %llu (%llu of them within a second after the machine stalled 40 ms or more), "
                     "xruns %d (%.1f a minute; %.1f a minute with no instance), machine stalls of 20 ms or more %d (longest %.0f ms), "
                     "resident after the first minute %.1f to %.1f MB (spread %.1f MB)\n",
                     options.minutes, operations, (unsigned long long) drops.total, (unsigned long long) dropsInStalls,
                     xruns, perMinute, baselinePerMinute, stallCount - baselineStalls, longestStall, low, high, high - low);

        // Frames dropped while the machine itself stood still are the machine's; any other drop is ours.
        if (drops.total != dropsInStalls) { std::printf ("FAILED: frames were dropped while the machine ran\n"); ++failures; }
        if (high - low > 5.0) { std::printf ("FAILED: resident memory grew by more than 5 MB\n"); ++failures; }
    } // the host saves the session as it goes

    {
        settings.reset();
        juce::PropertiesFile reread (settingsFile, settingsOptions());
        const auto graph = juce::parseXML (reread.getValue ("instanceGraph"));
        int saved = 0;
        if (graph != nullptr)
            for (auto* filter : graph->getChildWithTagNameIterator ("FILTER"))
                saved += filter->getStringAttribute ("type") == "sonolve" ? 1 : 0;
        std::printf ("session file: %d of %d instances\n", saved, expectedInstances);
        if (saved != expectedInstances) { std::printf ("FAILED: the session file does not hold the session\n"); ++failures; }
    }
    return failures == 0 ? 0 : 1;
}
