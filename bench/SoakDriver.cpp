// A long run of the program's host on a JACK server while a driver keeps changing it: instances
// are replaced, switch models and toggle bypass every few seconds. It reports crashes (by not
// finishing), dropped analysis frames, device xruns (against the rate of the same client with no
// instance, measured first), stalls of the machine itself, resident memory over time, and whether the
// session file it leaves is whole. Run through bench/soak.sh, which brings its own JACK server and
// kills it under the host now and then: each loss is followed by a look at the session file, each
// return by a look at whether results flow again.
//
//     sonolve-soak --minutes 30 --instances 8 --folder DIR [--steady] [--server-kills N]

#include "HostDriver.h"

#include <map>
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
    int serverKills = 0; // how many times the script kills the server during the run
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
        if (args[i] == "--server-kills") o.serverKills = args[i + 1].getIntValue();
    }
    o.operations = ! args.contains ("--steady");
    return o;
}

/** What the settings file holds now: its instances and the device type it would reopen. */
struct SavedSessionLook
{
    int instances = 0;
    juce::String deviceType;
};

SavedSessionLook lookAtSavedSession (const juce::File& settingsFile)
{
    juce::PropertiesFile reread (settingsFile, hostdriver::settingsOptions());
    SavedSessionLook look;
    if (const auto graph = juce::parseXML (reread.getValue ("instanceGraph")))
        for (auto* filter : graph->getChildWithTagNameIterator ("FILTER"))
            look.instances += filter->getStringAttribute ("type") == "sonolve" ? 1 : 0;
    if (const auto setup = reread.getXmlValue ("audioSetup"))
        look.deviceType = setup->getStringAttribute ("deviceType");
    return look;
}

/** Xruns summed over every device the host has had: a server that comes back is a new device
    whose count starts again. */
struct XrunTally
{
    void sample (juce::AudioIODevice* device)
    {
        if (device == nullptr)
            return;
        const int now = device->getXRunCount();
        if (device != current || now < last)
            last = 0;
        current = device;
        total += now - last;
        last = now;
    }

    const juce::AudioIODevice* current = nullptr;
    int last = 0;
    int total = 0;
};

/** Results applied so far by each engaged instance's engine, to see that audio flows again. */
std::map<const SNAudioProcessor*, std::uint64_t> resultsApplied (SNStandaloneHost& host)
{
    std::map<const SNAudioProcessor*, std::uint64_t> applied;
    for (int i = 0; i < host.getNumInstances(); ++i)
        if (auto* processor = host.getInstanceProcessor (i); ! processor->bypassParam->get())
            applied[processor] = processor->getEngineHealth().resultsApplied;
    return applied;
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
        XrunTally xrunTally;
        xrunTally.sample (host.deviceManager.getCurrentAudioDevice());
        const int xrunsAtStart = xrunTally.total;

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

        // The server's kills: when the device went and came back, and what was seen after each.
        bool deviceRunning = true;
        int losses = 0, returns = 0, sessionsWhole = 0, flowsAfterReturn = 0;
        double lostAt = 0.0, sessionCheckAt = -1.0, flowCheckAt = -1.0;
        std::map<const SNAudioProcessor*, std::uint64_t> appliedAtReturn;

        for (double elapsed = 0.0; elapsed < totalMs; elapsed = juce::Time::getMillisecondCounterHiRes() - start)
        {
            runMessagesFor (250);
            auto* current = host.deviceManager.getCurrentAudioDevice();
            xrunTally.sample (current);
            const bool running = current != nullptr && current->isPlaying();
            if (deviceRunning && ! running)
            {
                ++losses;
                lostAt = elapsed;
                sessionCheckAt = elapsed + 4000.0; // past the settings file's save delay
                std::printf ("  %.1f s: the device is gone (loss %d)\n", elapsed / 1000.0, losses);
            }
            if (! deviceRunning && running)
            {
                ++returns;
                flowCheckAt = elapsed + 5000.0;
                appliedAtReturn = resultsApplied (host);
                std::printf ("  %.1f s: the device is back, %.1f s after it went\n", elapsed / 1000.0, (elapsed - lostAt) / 1000.0);
            }
            deviceRunning = running;
            if (sessionCheckAt >= 0.0 && elapsed >= sessionCheckAt)
            {
                sessionCheckAt = -1.0;
                const auto look = lookAtSavedSession (settingsFile);
                const bool whole = look.instances == host.getNumInstances() && look.deviceType == "JACK";
                sessionsWhole += whole ? 1 : 0;
                std::printf ("  %.1f s: session file after loss %d: %d of %d instances, device type \"%s\"%s\n", elapsed / 1000.0, losses,
                             look.instances, host.getNumInstances(), look.deviceType.toRawUTF8(), whole ? "" : " (NOT WHOLE)");
            }
            if (flowCheckAt >= 0.0 && elapsed >= flowCheckAt && running)
            {
                flowCheckAt = -1.0;
                int kept = 0, flowing = 0;
                for (const auto& [processor, applied] : resultsApplied (host))
                    if (const auto before = appliedAtReturn.find (processor); before != appliedAtReturn.end())
                    {
                        ++kept;
                        flowing += applied > before->second ? 1 : 0;
                    }
                flowsAfterReturn += kept > 0 && flowing == kept ? 1 : 0;
                std::printf ("  %.1f s: 5 s after return %d: results flow in %d of the %d instances engaged since\n", elapsed / 1000.0,
                             returns, flowing, kept);
            }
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
                std::printf ("minute %zu: %d instances, resident %.1f MB, dropped frames %llu, xruns %d, operations %d%s\n",
                             memory.size(), host.getNumInstances(), memory.back(), (unsigned long long) drops.total,
                             xrunTally.total - xrunsAtStart, operations, deviceRunning ? "" : ", device gone");
                std::fflush (stdout);
            }
        }

        const int xruns = xrunTally.total - xrunsAtStart;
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
        if (drops.total != dropsInStalls)
        {
            std::printf ("FAILED: frames were dropped while the machine ran\n");
            ++failures;
        }
        if (high - low > 5.0)
        {
            std::printf ("FAILED: resident memory grew by more than 5 MB\n");
            ++failures;
        }
        std::printf ("server kills: %d expected, %d losses seen, %d returns, session file whole after %d, results flowing after %d\n",
                     options.serverKills, losses, returns, sessionsWhole, flowsAfterReturn);
        if (losses != options.serverKills || returns != losses || sessionsWhole != losses || flowsAfterReturn != returns)
        {
            std::printf ("FAILED: the host did not come through every kill of the server whole\n");
            ++failures;
        }
    } // the host saves the session as it goes

    {
        settings.reset();
        const int saved = lookAtSavedSession (settingsFile).instances;
        std::printf ("session file: %d of %d instances\n", saved, expectedInstances);
        if (saved != expectedInstances)
        {
            std::printf ("FAILED: the session file does not hold the session\n");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
