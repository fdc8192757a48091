#pragma once

#include <string>
#include <sys/types.h>

/** A JACK server of its own for a test program: the dummy backend with 64-sample periods and
    four capture and four playback ports, under a name unique to this process, which
    JACK_DEFAULT_SERVER then names for every client of the process. It starts at 48 kHz; a test
    can stop it and start it again, at another rate if it likes. */
class JackServer
{
public:
    JackServer();
    ~JackServer();

    /** Starts the server at the rate; true once a client can connect. */
    bool start (int sampleRate);
    void stop();

    bool isRunning() const { return running; }
    const std::string& getName() const { return name; }

private:
    std::string name;
    pid_t pid = -1;
    bool running = false;
};

/** The server of the running test program (started before its first test), or null. */
extern JackServer* jackServer;
