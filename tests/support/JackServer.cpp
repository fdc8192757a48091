#include "JackServer.h"

#include <jack/jack.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

JackServer::JackServer()
    : name ("sonolve-test-" + std::to_string (getpid()))
{
    setenv ("JACK_DEFAULT_SERVER", name.c_str(), 1);
    setenv ("JACK_NO_AUDIO_RESERVATION", "1", 1);
    start (48000);
}

JackServer::~JackServer()
{
    stop();
}

bool JackServer::start (int sampleRate)
{
    stop();
    const auto rate = std::to_string (sampleRate);
    pid = fork();
    if (pid == 0)
    {
        const int null = open ("/dev/null", O_WRONLY);
        dup2 (null, STDOUT_FILENO);
        dup2 (null, STDERR_FILENO);
        // Real-time scheduling where the machine grants it (jackd runs on without it where it
        // does not), as on stage: without it a job that keeps both cores busy starved the dummy
        // driver's cycles, and a client recorded half a second in more than ten.
        execlp ("jackd", "jackd", "-R", "-P", "70", "-n", name.c_str(), "-d", "dummy", "-r", rate.c_str(), "-p", "64",
                "-C", "4", "-P", "4", (char*) nullptr);
        _exit (127);
    }

    // Ready once a client can connect.
    for (int attempt = 0; attempt < 100 && pid > 0 && ! running; ++attempt)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        jack_status_t status;
        if (auto* client = jack_client_open ("sonolve-probe-ready", JackNoStartServer, &status))
        {
            jack_client_close (client);
            running = true;
        }
    }
    return running;
}

void JackServer::stop()
{
    if (pid > 0)
    {
        kill (pid, SIGTERM);
        int status = 0;
        waitpid (pid, &status, 0);
    }
    pid = -1;
    running = false;
}
