/*
 * Plays signals into JACK ports and captures others, with JACK's callback moving the samples.
 * play() and record() register ports and queue their buffers, start() activates the client and
 * connects them, and waitUntilRecorded() polls until the recorders fill. The callback walks the
 * same source and recorder lists without a lock, so they must be complete before start(). Each
 * recorder's atomic count tells the waiting thread how many samples are ready.
 */
#include "JackProbe.h"

#include <chrono>
#include <cmath>
#include <thread>

JackProbe::JackProbe (const std::string& clientName)
{
    jack_status_t status;
    // Fails instead of launching a server when none is running; client is then null and start()
    // returns false.
    client = jack_client_open (clientName.c_str(), JackNoStartServer, &status);
    if (client != nullptr)
    {
        // Callbacks have to be set before the client is activated.
        jack_set_process_callback (client, processCallback, this);
        jack_set_xrun_callback (client, xrunCallback, this);
    }
}

JackProbe::~JackProbe()
{
    stop();
    if (client != nullptr)
        jack_client_close (client);
}

void JackProbe::play (const std::vector<float>& signal, const std::string& destinationPort)
{
    Source source;
    source.port = jack_port_register (client, ("out_" + std::to_string (sources.size() + 1)).c_str(),
                                      JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    source.signal = signal;
    source.destination = destinationPort;
    sources.push_back (std::move (source));
}

void JackProbe::record (const std::string& sourcePort, int maximumSamples)
{
    // Held by pointer because the atomic count makes a Recorder immovable, which a growing vector
    // would need.
    auto recorder = std::make_unique<Recorder>();
    recorder->port = jack_port_register (client, ("in_" + std::to_string (recorders.size() + 1)).c_str(),
                                         JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    recorder->source = sourcePort;
    // Sized in full here, so the process callback never allocates.
    recorder->samples.assign ((std::size_t) maximumSamples, 0.0f);
    recorders.push_back (std::move (recorder));
}

bool JackProbe::start()
{
    if (client == nullptr || jack_activate (client) != 0)
        return false;
    // Set before connecting, so stop() deactivates the client even if a connection fails.
    active = true;

    bool connected = true;
    // The call stands before "&& connected", so the remaining connections are still tried after
    // one fails.
    for (auto& source : sources)
        connected = jack_connect (client, jack_port_name (source.port), source.destination.c_str()) == 0 && connected;
    for (auto& recorder : recorders)
        connected = jack_connect (client, recorder->source.c_str(), jack_port_name (recorder->port)) == 0 && connected;
    return connected;
}

void JackProbe::stop()
{
    if (active)
        jack_deactivate (client);
    active = false;
}

bool JackProbe::waitUntilRecorded (double timeoutSeconds) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (timeoutSeconds);
    for (;;)
    {
        bool full = true;
        // Also true at once when nothing is being recorded.
        for (const auto& recorder : recorders)
            full = full && recorder->written.load() >= recorder->samples.size();
        if (full)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

std::vector<float> JackProbe::getRecording (int index) const
{
    const auto& recorder = *recorders[(std::size_t) index];
    // Copies only the samples written so far, so a recording cut short comes back shorter than its
    // maximum.
    return { recorder.samples.begin(), recorder.samples.begin() + (std::ptrdiff_t) recorder.written.load() };
}

int JackProbe::processCallback (jack_nframes_t frames, void* self)
{
    return static_cast<JackProbe*> (self)->process (frames);
}

int JackProbe::process (jack_nframes_t frames)
{
    for (auto& source : sources)
    {
        auto* out = static_cast<float*> (jack_port_get_buffer (source.port, frames));
        for (jack_nframes_t i = 0; i < frames; ++i)
        {
            out[i] = source.signal.empty() ? 0.0f : source.signal[source.position];
            // Wraps at the end: with 3 samples, position 2 is followed by 0. An empty signal plays
            // silence and avoids a modulo by zero.
            source.position = source.signal.empty() ? 0 : (source.position + 1) % source.signal.size();
        }
    }

    for (auto& recorder : recorders)
    {
        const auto* in = static_cast<const float*> (jack_port_get_buffer (recorder->port, frames));
        std::size_t written = recorder->written.load (std::memory_order_relaxed);
        for (jack_nframes_t i = 0; i < frames && written < recorder->samples.size(); ++i)
            recorder->samples[written++] = in[i];
        // Release order makes the samples visible to a thread that reads the new count.
        recorder->written.store (written, std::memory_order_release);
    }
    return 0;
}

// Sums products over at most the first 4096 played samples for each lag and keeps the largest sum.
// Played {1, 0} against recorded {0, 0, 1} gives 0, 0 and 1 for lags 0 to 2, so the result is 2.
// Equal sums keep the smaller lag.
int findLag (const std::vector<float>& played, const std::vector<float>& recorded, int maximumLag)
{
    int bestLag = 0;
    double best = -1.0;
    const std::size_t span = played.size() < 4096 ? played.size() : 4096;
    for (int lag = 0; lag <= maximumLag; ++lag)
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < span && i + (std::size_t) lag < recorded.size(); ++i)
            sum += (double) played[i] * recorded[i + (std::size_t) lag];
        if (sum > best)
        {
            best = sum;
            bestLag = lag;
        }
    }
    return bestLag;
}

int JackProbe::xrunCallback (void* self)
{
    ++static_cast<JackProbe*> (self)->xruns;
    return 0;
}
