// The running program against sonolve-render. A speech-like signal is played through one engaged
// instance of each model in the program, headless on a JACK server of the test's own, and
// recorded by the same client in the same process callback; the renderer then processes the
// same samples at the server's buffer size, and the two outputs must agree band by band.
//
// What makes the two comparable sample for sample:
// - The offset between what the client plays and what it records back is measured on a
//   bypassed instance, which passes its input exactly.
// - A model switch over OSC gives each engaged instance a fresh engine, and the switch passes
//   whole blocks dry: the first block after them that is not the input is the new engine's
//   first, so the renderer starts from the same state on the same samples.
// - The buffer (256 samples, 5.3 ms) leaves the analysis threads a whole block to answer each
//   frame, which is what the renderer's timing assumes.
//
// When a result is late all the same (the machine busy elsewhere) the two outputs differ for a
// hop or two, so a run in which the program applied a result late or dropped a frame for an
// instance proves nothing about that instance: the test reads each engaged instance's counts of
// both over OSC (/sonolve/query) throughout a run, and a run with a late result is run again.
// Each model must match in a run on time: a timing that differs between the two paths makes
// every run differ.

#include "RunningProgram.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_dsp/juce_dsp.h>

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr int kRate = 48000;
constexpr int kBlock = 256;
constexpr int kStartCandidates = 16; // blocks a fresh engine may pass exactly before it acts

/** A JACK server (dummy backend) with the buffer size this comparison needs, named for this
    process: JACK_DEFAULT_SERVER then points the program and the client at it. */
class LocalJackServer
{
public:
    explicit LocalJackServer (int bufferSize)
        : name ("sonolve-live-offline-" + std::to_string (getpid()))
    {
        setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
        setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
        const auto rate = std::to_string (kRate), period = std::to_string (bufferSize);
        pid = fork();
        if (pid == 0)
        {
            const int null = open ("/dev/null", O_WRONLY);
            dup2 (null, STDOUT_FILENO);
            dup2 (null, STDERR_FILENO);
            // Real-time scheduling where granted, as the tests' other server (JackServer) has.
            execlp ("jackd", "jackd", "-R", "-P", "70", "-n", name.c_str(), "-d", "dummy", "-r", rate.c_str(), "-p",
                    period.c_str(), "-C", "4", "-P", "4", (char*) nullptr);
            _exit (127);
        }
        for (int attempt = 0; attempt < 100 && pid > 0 && ! running; ++attempt)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
            jack_status_t status;
            if (auto* client = jack_client_open ("sonolve-ready", JackNoStartServer, &status))
            {
                running = jack_get_buffer_size (client) == (jack_nframes_t) bufferSize;
                jack_client_close (client);
            }
        }
    }

    ~LocalJackServer()
    {
        if (pid > 0)
        {
            kill (pid, SIGTERM);
            waitpid (pid, nullptr, 0);
        }
    }

    bool isRunning() const { return running; }

private:
    std::string name;
    pid_t pid = -1;
    bool running = false;
};

/** Plays one signal into several ports and records several ports, all in one process callback
    and from the same one: recorded sample n was read in the callback that played sample n. */
class LockstepClient
{
public:
    LockstepClient (const std::vector<float>& signalToPlay, std::vector<std::string> destinationPorts,
                    std::vector<std::string> sourcePorts, std::size_t recordLength)
        : signal (signalToPlay), destinations (std::move (destinationPorts)), sources (std::move (sourcePorts))
    {
        jack_status_t status;
        client = jack_client_open ("sonolve-lockstep", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        output = jack_port_register (client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        for (std::size_t i = 0; i < sources.size(); ++i)
        {
            inputs.push_back (jack_port_register (client, ("in_" + std::to_string (i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
            recordings.emplace_back (recordLength, 0.0f);
        }
        jack_set_process_callback (client, processCallback, this);
    }

    ~LockstepClient()
    {
        if (client != nullptr)
        {
            jack_deactivate (client);
            jack_client_close (client);
        }
    }

    /** Activates and connects; silence goes out until go(). */
    bool connect()
    {
        if (client == nullptr || jack_activate (client) != 0)
            return false;
        bool connected = true;
        for (const auto& destination : destinations)
            connected = jack_connect (client, jack_port_name (output), destination.c_str()) == 0 && connected;
        for (std::size_t i = 0; i < sources.size(); ++i)
            connected = jack_connect (client, sources[i].c_str(), jack_port_name (inputs[i])) == 0 && connected;
        return connected;
    }

    /** From the next callback on, plays the signal (then silence) and records. */
    void go() { going.store (true); }

    /** Samples played (and recorded) since go(). */
    std::size_t position() const { return done.load(); }

    bool waitUntilRecorded (double timeoutSeconds) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (timeoutSeconds);
        while (done.load() < recordings.front().size())
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
        return true;
    }

    const std::vector<float>& recording (int index) const { return recordings[(std::size_t) index]; }

private:
    static int processCallback (jack_nframes_t frames, void* self) { return static_cast<LockstepClient*> (self)->process (frames); }

    int process (jack_nframes_t frames)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (output, frames));
        if (! going.load())
        {
            std::fill_n (out, frames, 0.0f);
            return 0;
        }
        const std::size_t start = done.load (std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames; ++i)
            out[i] = start + i < signal.size() ? signal[start + i] : 0.0f;
        for (std::size_t r = 0; r < inputs.size(); ++r)
        {
            const auto* in = static_cast<const float*> (jack_port_get_buffer (inputs[r], frames));
            auto& recording = recordings[r];
            for (jack_nframes_t i = 0; i < frames && start + i < recording.size(); ++i)
                recording[start + i] = in[i];
        }
        done.store (start + frames, std::memory_order_release);
        return 0;
    }

    std::vector<float> signal;
    std::vector<std::string> destinations, sources;
    jack_client_t* client = nullptr;
    jack_port_t* output = nullptr;
    std::vector<jack_port_t*> inputs;
    std::vector<std::vector<float>> recordings;
    std::atomic<bool> going { false };
    std::atomic<std::size_t> done { 0 };
};

/** A voice-like test signal, the same on every run: a gliding fundamental with harmonics to
    8 kHz shaped by three moving formants, in syllables about 4 per second with short gaps,
    over a noise floor 30 dB down that never stops (so no block of it is ever exact silence). */
std::vector<float> speechLikeSignal (int length)
{
    std::vector<float> samples ((std::size_t) length);
    std::uint32_t seed = 0x5eed1234u;
    double phase = 0.0, smoothedNoise = 0.0;
    const double pi = juce::MathConstants<double>::pi;
    for (int n = 0; n < length; ++n)
    {
        const double t = n / (double) kRate;
        const double f0 = 135.0 + 30.0 * std::sin (2.0 * pi * 0.7 * t) + 12.0 * std::sin (2.0 * pi * 3.1 * t);
        phase = std::fmod (phase + 2.0 * pi * f0 / kRate, 2.0 * pi);

        const double syllable = std::sin (pi * std::fmod (t * 4.3, 1.0));
        const double envelope = std::fmod (t, 1.9) > 1.55 ? 0.0 : syllable * syllable;
        const double f1 = 500.0 + 250.0 * std::sin (2.0 * pi * 2.1 * t);
        const double f2 = 1500.0 + 600.0 * std::sin (2.0 * pi * 1.3 * t + 1.0);
        const double f3 = 2600.0 + 300.0 * std::sin (2.0 * pi * 0.9 * t + 2.0);

        double voice = 0.0;
        for (int k = 1; k * f0 < 8000.0; ++k)
        {
            const double f = k * f0;
            auto formant = [f] (double centre, double width) { return 1.0 / (1.0 + std::pow ((f - centre) / width, 2.0)); };
            const double gain = (formant (f1, 120.0) + 0.5 * formant (f2, 180.0) + 0.25 * formant (f3, 250.0)) / std::sqrt ((double) k);
            voice += gain * std::sin (k * phase);
        }

        seed = seed * 1664525u + 1013904223u;
        const double white = (double) (seed >> 8) / (double) (1u << 24) - 0.5;
        smoothedNoise = 0.7 * smoothedNoise + 0.3 * white;
        samples[(std::size_t) n] = (float) (0.12 * envelope * voice + 0.02 * smoothedNoise);
    }
    return samples;
}

/** The program's session: JACK at 48 kHz with the test's buffer; engaged Lite on input 1 to
    output 1, engaged Full on input 2 to output 2 and a bypassed Lite on input 3 to output 3,
    all at Amount 100 %. */
bool writeSession (const juce::File& settingsFile)
{
    auto state = [] (bool bypass, int model) {
        juce::MemoryBlock block;
        {
            juce::MemoryOutputStream out (block, false);
            out.writeByte (bypass ? 1 : 0);
            out.writeFloat (1.0f);
            out.writeInt (model);
        }
        return block.toBase64Encoding();
    };
    juce::XmlElement properties ("PROPERTIES");
    auto* setup = properties.createNewChildElement ("VALUE");
    setup->setAttribute ("name", "audioSetup");
    // clang-format off
    setup->addChildElement (juce::parseXML ("<DEVICESETUP deviceType=\"JACK\" audioOutputDeviceName=\"system\" audioInputDeviceName=\"system\" "
                                            "audioDeviceRate=\"48000.0\" audioDeviceBufferSize=\"" + juce::String (kBlock) + "\"/>").release());
    auto* graph = properties.createNewChildElement ("VALUE");
    graph->setAttribute ("name", "instanceGraph");
    graph->setAttribute ("val", "<FILTERGRAPH version=\"2\"><FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>"
                                "<FILTER uid=\"3\" type=\"sonolve\" model=\"1\" input=\"0\" output=\"0\"><STATE>" + state (false, 1) + "</STATE></FILTER>"
                                "<FILTER uid=\"4\" type=\"sonolve\" model=\"0\" input=\"1\" output=\"1\"><STATE>" + state (false, 0) + "</STATE></FILTER>"
                                "<FILTER uid=\"5\" type=\"sonolve\" model=\"1\" input=\"2\" output=\"2\"><STATE>" + state (true, 1) + "</STATE></FILTER>"
                                "</FILTERGRAPH>");
    // clang-format on
    return settingsFile.getParentDirectory().createDirectory() && properties.writeTo (settingsFile);
}

bool portExists (const char* name)
{
    jack_status_t status;
    auto* client = jack_client_open ("sonolve-looker", JackNoStartServer, &status);
    if (client == nullptr)
        return false;
    const bool exists = jack_port_by_name (client, name) != nullptr;
    jack_client_close (client);
    return exists;
}

/** The delay (samples) at which recorded repeats played exactly in the most blocks, and the
    share of blocks it repeats. A client that misses a cycle of a server without real-time
    scheduling spoils a block now and then, so not every block has to. */
std::pair<int, double> exactDelay (const std::vector<float>& played, const std::vector<float>& recorded, int maximumDelay)
{
    int bestDelay = -1, bestCount = 0, bestTotal = 0;
    for (int delay = 0; delay <= maximumDelay; ++delay)
    {
        int count = 0, total = 0;
        for (int start = 0; start + kBlock + delay <= (int) recorded.size() && start + kBlock <= (int) played.size(); start += kBlock, ++total)
        {
            bool same = true;
            for (int n = start; n < start + kBlock && same; ++n)
                same = recorded[(std::size_t) (n + delay)] == played[(std::size_t) n];
            count += same ? 1 : 0;
        }
        if (count > bestCount)
        {
            bestCount = count;
            bestDelay = delay;
            bestTotal = total;
        }
    }
    return { bestDelay, bestTotal > 0 ? bestCount / (double) bestTotal : 0.0 };
}

/** The longest run of whole blocks from `from` on in which output is played exactly (a model
    switch passes blocks dry): its first sample and the first after it; -1 when there is none. */
struct DryRun
{
    int start = -1, end = -1;
};

DryRun findDryRun (const std::vector<float>& played, const std::vector<float>& output, int from)
{
    DryRun longest, current;
    for (int start = from; start + kBlock <= (int) output.size() && start + kBlock <= (int) played.size(); start += kBlock)
    {
        bool dry = true;
        for (int n = start; n < start + kBlock && dry; ++n)
            dry = output[(std::size_t) n] == played[(std::size_t) n];
        if (dry && current.start < 0)
            current.start = start;
        else if (! dry && current.start >= 0)
        {
            current.end = start;
            if (longest.start < 0 || current.end - current.start > longest.end - longest.start)
                longest = current;
            current = {};
        }
    }
    return longest;
}

bool writeWav (const juce::File& file, const std::vector<const float*>& channels, int length)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (stream->failedToOpen())
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), kRate, (unsigned int) channels.size(), 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromFloatArrays (channels.data(), (int) channels.size(), length);
}

std::vector<std::vector<float>> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        channels.emplace_back (buffer.getReadPointer (c), buffer.getReadPointer (c) + buffer.getNumSamples());
    return channels;
}

/** sonolve-render at the model and the server's buffer, one channel (an instance of its own)
    per excerpt of the signal; empty on failure. */
std::vector<std::vector<float>> render (const juce::File& folder, const char* model, const std::vector<float>& signal,
                                        const std::vector<int>& starts, int length)
{
    const auto input = folder.getChildFile (juce::String ("render-in-") + model + ".wav");
    const auto output = folder.getChildFile (juce::String ("render-out-") + model + ".wav");
    std::vector<const float*> channels;
    for (int start : starts)
        channels.push_back (signal.data() + start);
    if (! writeWav (input, channels, length))
        return {};
    const auto command = juce::String ("'" SONOLVE_RENDER "' --quiet --force --model ") + model + " --block " + juce::String (kBlock)
                       + " '" + input.getFullPathName() + "' '" + output.getFullPathName() + "'";
    if (std::system (command.toRawUTF8()) != 0)
        return {};
    return readWav (output);
}

/** Live against offline over the whole span: per third-octave band the two levels and the
    energy of their difference, and the difference of the waveforms. */
struct Comparison
{
    struct Band
    {
        double centreHz, liveDb, offlineDb, differenceDb; // the difference relative to offline
    };
    std::vector<Band> bands;
    double waveformDifferenceDb = 0.0; // relative to the offline output's energy
    double largestSampleDifference = 0.0;
    double matchingBlockShare = 0.0; // blocks whose difference is 60 dB below their output
    double medianBlockDifferenceDb = 0.0; // per block, relative to the block's offline output

    double worstLevelDifferenceDb() const
    {
        double worst = 0.0;
        for (const auto& band : bands)
            worst = std::max (worst, std::abs (band.liveDb - band.offlineDb));
        return worst;
    }

    double worstBandDifferenceDb() const
    {
        double worst = -std::numeric_limits<double>::infinity();
        for (const auto& band : bands)
            worst = std::max (worst, band.differenceDb);
        return worst;
    }

    std::string table() const
    {
        std::ostringstream out;
        out << std::fixed << std::setprecision (2) << "waveform difference " << waveformDifferenceDb << " dB, largest sample difference "
            << std::scientific << largestSampleDifference << std::fixed << ", blocks within 60 dB " << std::setprecision (3) << matchingBlockShare << ", median block difference " << std::setprecision (1) << medianBlockDifferenceDb << " dB\n   band Hz   live dB  offline dB  difference dB\n";
        for (const auto& band : bands)
            out << std::setw (9) << std::setprecision (0) << band.centreHz << std::setprecision (2) << std::setw (10) << band.liveDb
                << std::setw (12) << band.offlineDb << std::setw (15) << band.differenceDb << "\n";
        return out.str();
    }
};

double decibels (double energy) { return 10.0 * std::log10 (std::max (energy, 1.0e-30)); }

Comparison compare (const float* live, const float* offline, int length)
{
    Comparison result;
    double offlineEnergy = 0.0, differenceEnergy = 0.0;
    for (int n = 0; n < length; ++n)
    {
        const double d = (double) live[n] - (double) offline[n];
        offlineEnergy += (double) offline[n] * offline[n];
        differenceEnergy += d * d;
        result.largestSampleDifference = std::max (result.largestSampleDifference, std::abs (d));
    }
    result.waveformDifferenceDb = decibels (differenceEnergy) - decibels (offlineEnergy);

    int matching = 0;
    std::vector<double> blockDifferences;
    for (int start = 0; start + kBlock <= length; start += kBlock)
    {
        double block = 0.0, difference = 0.0;
        for (int n = start; n < start + kBlock; ++n)
        {
            block += (double) offline[n] * offline[n];
            difference += ((double) live[n] - offline[n]) * ((double) live[n] - offline[n]);
        }
        matching += difference <= block * 1.0e-6 ? 1 : 0;
        blockDifferences.push_back (decibels (difference) - decibels (block));
    }
    std::nth_element (blockDifferences.begin(), blockDifferences.begin() + (std::ptrdiff_t) blockDifferences.size() / 2, blockDifferences.end());
    result.medianBlockDifferenceDb = blockDifferences[blockDifferences.size() / 2];
    result.matchingBlockShare = matching / (double) (length / kBlock);

    // Power spectra averaged over Hann frames of 8192 with half overlap.
    constexpr int order = 13, size = 1 << order;
    juce::dsp::FFT fft (order);
    std::vector<double> livePower (size / 2 + 1), offlinePower (size / 2 + 1), differencePower (size / 2 + 1);
    std::vector<float> buffer ((std::size_t) size * 2);
    auto accumulate = [&] (int start, auto sampleAt, std::vector<double>& power) {
        std::fill (buffer.begin(), buffer.end(), 0.0f);
        for (int i = 0; i < size; ++i)
            buffer[(std::size_t) i] = (float) (sampleAt (start + i) * (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / size)));
        fft.performFrequencyOnlyForwardTransform (buffer.data());
        for (int bin = 0; bin <= size / 2; ++bin)
            power[(std::size_t) bin] += (double) buffer[(std::size_t) bin] * buffer[(std::size_t) bin];
    };
    for (int start = 0; start + size <= length; start += size / 2)
    {
        accumulate (
            start, [&] (int n) { return (double) live[n]; }, livePower);
        accumulate (
            start, [&] (int n) { return (double) offline[n]; }, offlinePower);
        accumulate (
            start, [&] (int n) { return (double) live[n] - (double) offline[n]; }, differencePower);
    }

    // Third-octave bands from 100 Hz (the signal's lowest harmonic) to 16 kHz.
    for (int k = -10; k <= 12; ++k)
    {
        const double centre = 1000.0 * std::pow (2.0, k / 3.0);
        const int low = (int) std::ceil (centre * std::pow (2.0, -1.0 / 6.0) * size / kRate);
        const int high = std::min (size / 2, (int) std::floor (centre * std::pow (2.0, 1.0 / 6.0) * size / kRate));
        double l = 0.0, o = 0.0, d = 0.0;
        for (int bin = low; bin <= high; ++bin)
        {
            l += livePower[(std::size_t) bin];
            o += offlinePower[(std::size_t) bin];
            d += differencePower[(std::size_t) bin];
        }
        if (high >= low)
            result.bands.push_back ({ centre, decibels (l), decibels (o), decibels (d) - decibels (o) });
    }
    return result;
}

/** Sends one OSC message with oscsend. */
bool sendOsc (int port, const std::string& message)
{
    return std::system (("oscsend 127.0.0.1 " + std::to_string (port) + " " + message).c_str()) == 0;
}

/** Asks the program for its instances' health over OSC (/sonolve/query) every few milliseconds
    while a run plays, from a socket of its own that the answers come back to. For each watched
    instance it keeps the answers given once the instance has the model the run switched it to:
    the first and last dropped-frame counts and late-result counts, and how many answers said
    "results behind". The counts are exact: a late result between two answers shows too. */
class HealthWatcher
{
public:
    struct Health
    {
        int answers = 0, behind = 0;
        std::int32_t firstDropped = 0, lastDropped = 0, firstLate = 0, lastLate = 0;

        bool onTime() const { return behind == 0 && lastDropped == firstDropped && lastLate == firstLate; }

        std::string describe() const
        {
            return std::to_string (answers) + " answers, " + std::to_string (behind) + " with results behind, dropped frames "
                 + std::to_string (firstDropped) + " -> " + std::to_string (lastDropped) + ", late results "
                 + std::to_string (firstLate) + " -> " + std::to_string (lastLate);
        }
    };

    /** Watches instances 1 and 2 (1-based, as OSC counts them), expecting these models. */
    HealthWatcher (int oscPort, std::string firstModel, std::string secondModel)
        : models { std::move (firstModel), std::move (secondModel) }
    {
        socketHandle = socket (AF_INET, SOCK_DGRAM, 0);
        destination.sin_family = AF_INET;
        destination.sin_port = htons ((std::uint16_t) oscPort);
        destination.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        if (socketHandle >= 0)
            thread = std::thread ([this] { run(); });
    }

    ~HealthWatcher() { stop(); }

    void stop()
    {
        stopping.store (true);
        if (thread.joinable())
            thread.join();
        if (socketHandle >= 0)
            close (socketHandle);
        socketHandle = -1;
    }

    /** After stop(): instance 1 or 2. */
    const Health& health (int instance) const { return healths[(std::size_t) instance - 1]; }
    int queries() const { return sent; }

private:
    static void appendPadded (std::vector<char>& packet, const std::string& text)
    {
        packet.insert (packet.end(), text.begin(), text.end());
        do
            packet.push_back ('\0');
        while (packet.size() % 4 != 0);
    }

    struct Reader
    {
        const char* data;
        std::size_t size, position = 0;

        bool string (std::string& out)
        {
            const auto end = std::find (data + position, data + size, '\0');
            if (end == data + size)
                return false;
            out.assign (data + position, end);
            position = ((std::size_t) (end - data) + 4) & ~(std::size_t) 3;
            return position <= size;
        }

        bool word (std::int32_t& out)
        {
            if (position + 4 > size)
                return false;
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i)
                value = (value << 8) | (std::uint8_t) data[position++];
            out = (std::int32_t) value;
            return true;
        }
    };

    /** "/sonolve/instance isifiiiisi": position, model, bypass, amount, input, output, dropped,
        behind, name, late. */
    void take (const char* data, std::size_t size)
    {
        Reader reader { data, size };
        std::string address, types, model, name;
        std::int32_t index = 0, unused = 0, dropped = 0, behind = 0, late = 0;
        if (! reader.string (address) || address != "/sonolve/instance" || ! reader.string (types) || types != ",isifiiiisi"
            || ! reader.word (index) || ! reader.string (model) || ! reader.word (unused) || ! reader.word (unused)
            || ! reader.word (unused) || ! reader.word (unused) || ! reader.word (dropped) || ! reader.word (behind)
            || ! reader.string (name) || ! reader.word (late))
            return;
        if (index < 1 || index > 2 || model != models[(std::size_t) index - 1])
            return;
        auto& health = healths[(std::size_t) index - 1];
        if (health.answers++ == 0)
        {
            health.firstDropped = dropped;
            health.firstLate = late;
        }
        health.lastDropped = dropped;
        health.lastLate = late;
        health.behind += behind != 0 ? 1 : 0;
    }

    void run()
    {
        std::vector<char> query;
        appendPadded (query, "/sonolve/query");
        appendPadded (query, ",");
        char buffer[1024];
        while (! stopping.load())
        {
            if (sendto (socketHandle, query.data(), query.size(), 0, (const sockaddr*) &destination, sizeof (destination)) > 0)
                ++sent;
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds (4);
            for (auto now = std::chrono::steady_clock::now(); now < next; now = std::chrono::steady_clock::now())
            {
                pollfd descriptor { socketHandle, POLLIN, 0 };
                const auto wait = (int) std::chrono::duration_cast<std::chrono::milliseconds> (next - now).count();
                if (poll (&descriptor, 1, std::max (wait, 1)) <= 0)
                    continue;
                const auto received = recv (socketHandle, buffer, sizeof (buffer), 0);
                if (received > 0)
                    take (buffer, (std::size_t) received);
            }
        }
        // The answers to the last queries.
        pollfd descriptor { socketHandle, POLLIN, 0 };
        while (poll (&descriptor, 1, 50) > 0)
        {
            const auto received = recv (socketHandle, buffer, sizeof (buffer), 0);
            if (received <= 0)
                break;
            take (buffer, (std::size_t) received);
        }
    }

    std::string models[2];
    Health healths[2];
    int socketHandle = -1, sent = 0;
    sockaddr_in destination {};
    std::atomic<bool> stopping { false };
    std::thread thread;
};
} // namespace

TEST (LiveOffline, EachModelInTheProgramEqualsTheRendererAtTheServersBuffer)
{
    LocalJackServer server (kBlock);
    ASSERT_TRUE (server.isRunning()) << "no JACK server with " << kBlock << "-sample buffers";

    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("sonolve-live-offline-" + juce::String (getpid()));
    home.deleteRecursively();
    ASSERT_TRUE (writeSession (home.getChildFile (".Sonolve/Sonolve.settings")));
    const auto varTmp = home.getChildFile ("var-tmp");
    ASSERT_TRUE (varTmp.createDirectory());

    // A /var/tmp of its own: the one-copy lock of a copy running elsewhere is not ours.
    const int oscPort = 30000 + (int) (getpid() % 20000);
    RunningProgram program ("unshare",
                            { "-m", "sh", "-c", "mount --bind \"$0\" /var/tmp && exec \"$@\"", varTmp.getFullPathName().toStdString(),
                              SONOLVE_PROGRAM, "--osc-port", std::to_string (oscPort) },
                            home, home.getChildFile ("stderr.txt"));
    ASSERT_GT (program.pid, 0);
    bool up = false;
    for (int i = 0; i < 200 && ! up; ++i)
    {
        juce::Thread::sleep (50);
        up = portExists ("Sonolve:out_3");
    }
    ASSERT_TRUE (up) << "the program's ports did not appear: " << home.getChildFile ("stderr.txt").loadFileAsString();
    juce::Thread::sleep (1000); // its instances and their connections follow the ports

    const int length = 7 * kRate, compared = 4 * kRate, recordLength = length + 4 * kBlock;
    const auto signal = speechLikeSignal (length);

    // A result the analysis threads deliver a block late (the machine busy elsewhere) changes
    // the output for a hop or two, and a cycle the program misses spoils a block; a timing that
    // differs between the two paths changes the output at every hop. A run in which the program
    // applied a result late or dropped a frame for an instance does not count for it and is run
    // again; a run it reported on time must match: the typical (median) block to 45 dB,
    // where a shift of one block in either path leaves about 25 dB, and every band's level over
    // the whole signal.
    constexpr double kMedianBlockDifferenceDb = -45.0, kLevelDb = 0.2;
    constexpr int kAttempts = 6;
    auto withinTolerance = [&] (const Comparison& c) {
        return c.medianBlockDifferenceDb <= kMedianBlockDifferenceDb && c.worstLevelDifferenceDb() <= kLevelDb;
    };

    // Per model: compared on a run seen on time, and whether such a run matched.
    bool fullCompared = false, liteCompared = false, fullPassed = false, litePassed = false;
    std::string report;
    const auto started = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < kAttempts && ! (fullPassed && litePassed); ++attempt)
    {
        // Each engaged instance switches model: a fresh engine of the other model from a block
        // on. The first instance starts as Lite, so it is Full after every even attempt.
        const bool firstIsFull = attempt % 2 == 0;
        LockstepClient client (signal, { "Sonolve:in_1", "Sonolve:in_2", "Sonolve:in_3" },
                               { "Sonolve:out_1", "Sonolve:out_2", "Sonolve:out_3" }, (std::size_t) recordLength);
        ASSERT_TRUE (client.connect());
        HealthWatcher watcher (oscPort, firstIsFull ? "Full" : "Lite", firstIsFull ? "Lite" : "Full");
        juce::Thread::sleep (200);
        client.go();

        juce::Thread::sleep (600);
        const int switchedFrom = (int) client.position();
        ASSERT_TRUE (sendOsc (oscPort, std::string ("/sonolve/instance/1/model s ") + (firstIsFull ? "Full" : "Lite")));
        ASSERT_TRUE (sendOsc (oscPort, std::string ("/sonolve/instance/2/model s ") + (firstIsFull ? "Lite" : "Full")));
        ASSERT_TRUE (client.waitUntilRecorded (20.0));
        watcher.stop();

        // What the client plays comes back this many samples later.
        const auto [delay, share] = exactDelay (signal, client.recording (2), 16 * kBlock);
        report += "attempt " + std::to_string (attempt + 1) + ": output lags the played signal by " + std::to_string (delay)
                + " samples (exactly in " + std::to_string (juce::roundToInt (share * 100.0)) + " % of blocks), "
                + std::to_string (watcher.queries()) + " queries\n";
        ASSERT_GE (share, 0.9) << report << "the bypassed instance does not pass the signal";

        const struct
        {
            int recording;
            const char* model;
            bool& compared;
            bool& passed;
        } instances[] = { { firstIsFull ? 0 : 1, "full", fullCompared, fullPassed }, { firstIsFull ? 1 : 0, "lite", liteCompared, litePassed } };
        for (const auto& instance : instances)
        {
            if (instance.passed)
                continue;
            const auto& health = watcher.health (instance.recording + 1);
            // No answer at all would say nothing either way: such a run counts, and must match.
            if (health.answers > 0 && ! health.onTime())
            {
                report += std::string (instance.model) + ": late (" + health.describe() + "), run again\n";
                continue;
            }
            const auto& recorded = client.recording (instance.recording);
            const std::vector<float> output (recorded.begin() + delay, recorded.end());

            // A fresh engine passes its input exactly until its first results take hold, so the
            // dry run ends where its filters first move, not where it began. It began at one of
            // the blocks of the run; the renderer, started at each of the last ones, tells which.
            const auto dryRun = findDryRun (signal, output, switchedFrom - switchedFrom % kBlock);
            ASSERT_GE (dryRun.end, 0) << report << instance.model << ": no model switch seen";
            ASSERT_LE (dryRun.end + compared, (int) output.size()) << report << instance.model << ": the switch came too late";
            std::vector<int> starts;
            for (int start = dryRun.end - kBlock; start >= dryRun.start && (int) starts.size() < kStartCandidates; start -= kBlock)
                starts.push_back (start);

            const auto offline = render (home, instance.model, signal, starts, compared);
            ASSERT_EQ (offline.size(), starts.size()) << instance.model << ": the renderer failed";
            std::vector<Comparison> comparisons;
            std::size_t best = 0;
            for (std::size_t k = 0; k < starts.size(); ++k)
            {
                comparisons.push_back (compare (output.data() + starts[k], offline[k].data(), compared));
                if (comparisons[k].waveformDifferenceDb < comparisons[best].waveformDifferenceDb)
                    best = k;
            }
            const auto& chosen = comparisons[best];
            const bool bitExact = chosen.largestSampleDifference == 0.0;
            std::ostringstream line;
            line << instance.model << ": on time (" << health.describe() << "), " << (bitExact ? "bit-exact" : "not bit-exact")
                 << "; passed dry from sample " << dryRun.start << " to " << dryRun.end << ", the engine began at "
                 << starts[best] << "; waveform difference (dB) by start, latest first:" << std::fixed << std::setprecision (1);
            for (const auto& c : comparisons)
                line << " " << c.waveformDifferenceDb;
            report += line.str() + "\n" + chosen.table();
            instance.compared = true;
            instance.passed = withinTolerance (chosen);
            if (! instance.passed)
                report += std::string (instance.model) + ": does not match, run again\n";
        }
    }
    const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    std::cout << report << "runs took " << std::fixed << std::setprecision (1) << seconds << " s\n"
              << std::flush;
    // clang-format off
    for (const auto& [model, compared, passed] : { std::tuple ("Full", fullCompared, fullPassed),
                                                   std::tuple ("Lite", liteCompared, litePassed) })
        EXPECT_TRUE (passed) << model << (compared ? ": in no run seen on time was the program's output the renderer's"
                                                   : ": no run was on time") << " (" << kAttempts << " runs)";
    // clang-format on

    EXPECT_EQ (program.terminate(), 0);
    home.deleteRecursively();
}
