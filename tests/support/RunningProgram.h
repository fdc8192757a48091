#pragma once

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

/** A program the tests start as a process of its own (the built program headless, with HOME
    pointing at a test folder and no display, or a tool), its output optionally in files. */
struct RunningProgram
{
    RunningProgram (const char* executable, const std::vector<std::string>& arguments, const juce::File& home,
                    const juce::File& standardError = {}, const juce::File& standardOutput = {})
    {
        pid = fork();
        if (pid == 0)
        {
            if (home != juce::File())
                setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            unsetenv ("DISPLAY");
            if (standardError != juce::File())
                if (std::freopen (standardError.getFullPathName().toRawUTF8(), "w", stderr) == nullptr)
                    _exit (126);
            if (standardOutput != juce::File())
                if (std::freopen (standardOutput.getFullPathName().toRawUTF8(), "w", stdout) == nullptr)
                    _exit (126);
            std::vector<char*> argv { const_cast<char*> (executable) };
            for (const auto& argument : arguments)
                argv.push_back (const_cast<char*> (argument.c_str()));
            argv.push_back (nullptr);
            execvp (executable, argv.data());
            _exit (127);
        }
    }

    ~RunningProgram()
    {
        if (pid > 0 && ! ended)
            terminate();
    }

    /** True when the process has ended by itself within the time given. */
    bool endsWithin (int milliseconds)
    {
        for (int waited = 0; waited < milliseconds; waited += 50)
        {
            if (waitpid (pid, nullptr, WNOHANG) == pid)
                return ended = true;
            juce::Thread::sleep (50);
        }
        return false;
    }

    /** SIGTERM, then the exit status (-1 when it had to be killed). */
    int terminate()
    {
        ended = true;
        kill (pid, SIGTERM);
        for (int i = 0; i < 200; ++i)
        {
            int status = 0;
            if (waitpid (pid, &status, WNOHANG) == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            juce::Thread::sleep (50);
        }
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
        return -1;
    }

    pid_t pid = -1;
    bool ended = false;
};
