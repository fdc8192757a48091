// A long run of the program's host on a JACK server while a driver keeps changing it: instances
// come and go, switch models and toggle bypass every few seconds. It reports crashes (by not
// finishing), dropped analysis frames, device xruns, resident memory over time, and whether the
// session file it leaves is whole. Run through bench/soak.sh, which brings its own JACK server.
//
//     sonolve-soak --minutes 30 --instances 8 --folder DIR

#include "MessageDispatch.h"
#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <unistd.h>

namespace
{
/** Runs the message loop (this thread's) for about the given time. */
void runMessagesFor (int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 10)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (10);
    }
}

double residentMegabytes()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

struct Options
{
    double minutes = 30.0;
    int instances = 8;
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
    }
    return o;
}

/** Dropped frames summed over every engine that ever ran, sampled often enough that an engine
    replaced by a model switch has been counted just before. */
class DropCounter
{
public:
    void sample (SNStandaloneHost& host)
    {
        for (int i = 0; i < host.getNumInstances(); ++i)
        {
            auto* processor = host.getInstanceProcessor (i);
            const juce::ScopedLock lock (processor->getEngineLock());
            auto& engine = processor->getEngine();
            const auto now = engine.droppedFrames.load();
            auto& seen = lastSeen[&engine];
            total += now - std::min (now, seen);
            seen = now;
        }
    }

    void forgetEngines() { lastSeen.clear(); } // after a switch the old engines are gone

    std::uint64_t total = 0;

private:
    std::map<const void*, std::uint64_t> lastSeen;
};
} // namespace

int main (int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (argv[i]);
    const auto options = parse (args);

    const juce::ScopedJuceInitialiser_GUI juce;
    options.folder.deleteRecursively();
    options.folder.createDirectory();

    juce::PropertiesFile::Options fileOptions;
    fileOptions.storageFormat = juce::PropertiesFile::storeAsXML;
    fileOptions.millisecondsBeforeSaving = 3000;
    const auto settingsFile = options.folder.getChildFile ("Sonolve.settings");
    auto settings = std::make_unique<juce::PropertiesFile> (settingsFile, fileOptions);
    settings->setValue ("audioSetup", juce::parseXML (R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" audioDeviceRate="48000.0" audioDeviceBufferSize="64"/>)").get());

    int failures = 0, expectedInstances = 0;
    {
        SNStandaloneHost host (settings.get());
        runMessagesFor (500);
        if (host.deviceManager.getCurrentAudioDevice() == nullptr)
        {
            std::printf ("no JACK device: start a server first (bench/soak.sh does)\n");
            return 2;
        }
        while (host.getNumInstances() < options.instances)
            host.addInstance (host.getNumInstances() % 4, host.getNumInstances() % 4, nullptr,
                              host.getNumInstances() % 2 == 0 ? DereverbModel::Full : DereverbModel::Lite);

        std::mt19937 random (20261212);
        DropCounter drops;
        std::vector<double> memory; // one figure a minute
        int operations = 0;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const double totalMs = options.minutes * 60000.0;
        double nextOperation = 3000.0, nextMinute = 60000.0;

        for (double elapsed = 0.0; elapsed < totalMs; elapsed = juce::Time::getMillisecondCounterHiRes() - start)
        {
            runMessagesFor (250);
            drops.sample (host);

            if (elapsed >= nextOperation)
            {
                nextOperation += 2000.0 + (double) (random() % 3000);
                const int index = (int) (random() % (unsigned) host.getNumInstances());
                switch (random() % 4)
                {
                    case 0: // one more, then one fewer: the count stays around the target
                        host.addInstance ((int) (random() % 4), (int) (random() % 4), nullptr, DereverbModel::Lite);
                        break;
                    case 1:
                        if (host.getNumInstances() > 1)
                            host.removeInstance (index);
                        break;
                    case 2:
                    {
                        auto* processor = host.getInstanceProcessor (index);
                        const auto other = processor->getModel() == DereverbModel::Full ? DereverbModel::Lite : DereverbModel::Full;
                        processor->setModel (other, true);
                        drops.forgetEngines();
                        break;
                    }
                    default:
                        host.toggleInstanceBypass (index);
                        break;
                }
                while (host.getNumInstances() > options.instances + 2)
                    host.removeInstance (0);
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
        const int xruns = device != nullptr ? device->getXRunCount() : -1;
        expectedInstances = host.getNumInstances();

        double low = 0.0, high = 0.0;
        if (memory.size() > 1)
        {
            low = *std::min_element (memory.begin() + 1, memory.end());
            high = *std::max_element (memory.begin() + 1, memory.end());
        }
        std::printf ("soak: %.1f min, %d operations, dropped frames %llu, xruns %d, resident after the first minute %.1f to %.1f MB (spread %.1f MB)\n",
                     options.minutes, operations, (unsigned long long) drops.total, xruns, low, high, high - low);

        if (drops.total != 0) { std::printf ("FAILED: frames were dropped\n"); ++failures; }
        if (xruns != 0) { std::printf ("FAILED: the device reported xruns\n"); ++failures; }
        if (high - low > 5.0) { std::printf ("FAILED: resident memory grew by more than 5 MB\n"); ++failures; }
    } // the host saves the session as it goes

    {
        settings.reset();
        juce::PropertiesFile reread (settingsFile, fileOptions);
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
