#pragma once

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

/** A JACK client of the tests: plays known signals into other clients' input ports and records
    their output ports, sample by sample, from the moment it is activated. */
class JackProbe
{
public:
    explicit JackProbe (const std::string& clientName);
    ~JackProbe();

    bool isOpen() const { return client != nullptr; }

    /** True when a port of this name exists on the server. */
    bool portExists (const std::string& name) const { return client != nullptr && jack_port_by_name (client, name.c_str()) != nullptr; }

    /** Plays signal (looped) into the given input port of another client. Before start(). */
    void play (const std::vector<float>& signal, const std::string& destinationPort);

    /** Records the given output port of another client. Before start(). */
    void record (const std::string& sourcePort, int maximumSamples);

    bool start();
    void stop();

    /** Waits until every recorder is full (bounded by timeoutSeconds). */
    bool waitUntilRecorded (double timeoutSeconds) const;

    std::vector<float> getRecording (int index) const;

    /** Xruns the server has reported since this client opened. */
    int getXruns() const { return xruns.load(); }

private:
    static int processCallback (jack_nframes_t frames, void* self);
    static int xrunCallback (void* self);
    int process (jack_nframes_t frames);

    struct Source
    {
        jack_port_t* port = nullptr;
        std::vector<float> signal;
        std::string destination;
        std::size_t position = 0;
    };

    struct Recorder
    {
        jack_port_t* port = nullptr;
        std::string source;
        std::vector<float> samples;
        std::atomic<std::size_t> written { 0 };
    };

    jack_client_t* client = nullptr;
    std::vector<Source> sources;
    std::vector<std::unique_ptr<Recorder>> recorders;
    bool active = false;
    std::atomic<int> xruns { 0 };
};

/** The lag (0..maximumLag) at which recorded best matches played, by correlation. */
int findLag (const std::vector<float>& played, const std::vector<float>& recorded, int maximumLag);
