// What the soak and the scale test share: the message loop, the process's memory, a watch on
// the machine's own stalls and a count of dropped analysis frames over every engine.
#pragma once

#include "MessageDispatch.h"
#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hostdriver
{
/** Runs the message loop (this thread's) for about the given time. */
inline void runMessagesFor (int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 10)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (10);
    }
}

inline double residentMegabytes()
{
    std::ifstream statm ("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return (double) resident * (double) sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

/** A thread that sleeps 1 ms at a time and notes every wake-up 20 ms or more late: moments when
    the machine ran nothing of ours (a virtual machine whose host runs something else, for
    example). A worker must fall seven hops behind (56 ms at 48 kHz) before a frame is dropped,
    so only such stalls, or a machine short of processor time, drop frames. */
class StallWatch
{
public:
    StallWatch() : thread ([this] { run(); }) {}

    ~StallWatch()
    {
        running = false;
        thread.join();
    }

    /** Total length of the stalls that ended within the last `windowMs`. */
    double stalledWithin (double windowMs)
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();
        const std::lock_guard<std::mutex> lock (mutex);
        double total = 0.0;
        for (const auto& stall : stalls)
            if (stall.endMs >= now - windowMs)
                total += stall.lengthMs;
        return total;
    }

    std::pair<int, double> countAndLongest()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        double longest = 0.0;
        for (const auto& stall : stalls)
            longest = std::max (longest, stall.lengthMs);
        return { (int) stalls.size(), longest };
    }

private:
    struct Stall
    {
        double endMs, lengthMs;
    };

    void run()
    {
        auto last = juce::Time::getMillisecondCounterHiRes();
        while (running)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (now - last - 1.0 >= 20.0)
            {
                const std::lock_guard<std::mutex> lock (mutex);
                stalls.push_back ({ now, now - last - 1.0 });
            }
            last = now;
        }
    }

    std::atomic<bool> running { true };
    std::mutex mutex;
    std::vector<Stall> stalls;
    std::thread thread;
};

/** Dropped frames summed over every engine that ever ran. Sample before an instance switches its
    model or goes, then forget it: its next engine starts counting from zero. */
class DropCounter
{
public:
    /** Takes every engine's count as it stands, printing and adding nothing. */
    void start (SNStandaloneHost& host)
    {
        starting = true;
        sample (host);
        starting = false;
        total = 0;
    }

    void sample (SNStandaloneHost& host)
    {
        for (int i = 0; i < host.getNumInstances(); ++i)
        {
            auto* processor = host.getInstanceProcessor (i);
            const auto now = processor->getEngineHealth().droppedFrames;
            auto& seen = lastSeen[processor];
            if (now > seen && ! starting)
            {
                std::printf ("  instance %d (%s): %llu frames dropped\n", i,
                             getDereverbModelName (processor->getModel()),
                             (unsigned long long) (now - seen));
                total += now - seen;
            }
            seen = now;
        }
    }

    void forget (const SNAudioProcessor* processor) { lastSeen.erase (processor); }

    std::uint64_t total = 0;

private:
    std::map<const SNAudioProcessor*, std::uint64_t> lastSeen;
    bool starting = false;
};

inline juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 3000;
    return options;
}

/** Settings that open the JACK server's device at 48 kHz with 64-sample buffers. */
inline std::unique_ptr<juce::PropertiesFile> jackSettings (const juce::File& file)
{
    auto settings = std::make_unique<juce::PropertiesFile> (file, settingsOptions());
    settings->setValue ("audioSetup", juce::parseXML (R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" audioDeviceRate="48000.0" audioDeviceBufferSize="64"/>)").get());
    return settings;
}

/** A host on a fresh settings file starts with one Full instance of its own, as a first session
    does; the drivers measure from none. */
inline void removeAllInstances (SNStandaloneHost& host)
{
    while (host.getNumInstances() > 0)
        host.removeInstance (0);
}

/** Seconds of processor time this process has used so far, all threads. */
inline double processorSeconds()
{
    std::ifstream stat ("/proc/self/stat");
    std::string field;
    long long user = 0, system = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
    {
        if (i == 14) user = std::stoll (field);
        if (i == 15) system = std::stoll (field);
    }
    return (double) (user + system) / (double) sysconf (_SC_CLK_TCK);
}
} // namespace hostdriver
