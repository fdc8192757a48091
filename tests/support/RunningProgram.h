#pragma once

#include <juce_core/juce_core.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

/** A program the tests start as a process of its own (the built program headless, with HOME
    pointing at a test folder and no display unless one is given, or a tool), its output
    optionally in files. Its standard error is always kept, so that a test can say why the
    program ended (report()). */
struct RunningProgram
{
    RunningProgram (const char* executable, const std::vector<std::string>& arguments, const juce::File& home,
                    const juce::File& standardError = {}, const juce::File& standardOutput = {}, const juce::String& display = {})
        : name (executable),
          errorFile (standardError != juce::File() ? standardError : juce::File::createTempFile (".stderr")),
          ownsErrorFile (standardError == juce::File())
    {
        pid = fork();
        if (pid == 0)
        {
            if (home != juce::File())
                setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
            if (display.isNotEmpty())
                setenv ("DISPLAY", display.toRawUTF8(), 1);
            else
                unsetenv ("DISPLAY");
            if (std::freopen (errorFile.getFullPathName().toRawUTF8(), "w", stderr) == nullptr)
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
        if (ownsErrorFile)
            errorFile.deleteFile();
    }

    /** True once the process has ended (by itself or otherwise); its status is then kept. */
    bool hasEnded()
    {
        int status = 0;
        if (! ended && pid > 0 && waitpid (pid, &status, WNOHANG) == pid)
            noteEnd (status);
        return ended;
    }

    /** True when the process has ended by itself within the time given. */
    bool endsWithin (int milliseconds)
    {
        for (int waited = 0; waited < milliseconds; waited += 50)
        {
            if (hasEnded())
                return true;
            juce::Thread::sleep (50);
        }
        return false;
    }

    /** SIGTERM, then the exit status (-1 when it had to be killed). */
    int terminate()
    {
        if (ended)
            return exitCode;
        kill (pid, SIGTERM);
        if (endsWithin (10000))
            return exitCode;
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
        ended = true;
        return exitCode = -1;
    }

    /** What became of the program: still running, or how it ended; then its standard error. */
    std::string report()
    {
        juce::String text;
        if (! hasEnded())
            text << name << " is still running";
        else if (exitCode == -1)
            text << name << " had to be killed";
        else if (exitCode >= 128)
            text << name << " ended by signal " << (exitCode - 128) << " (exit code " << exitCode << ")";
        else
            text << name << " ended with exit code " << exitCode;
        text << "; its standard error:\n"
             << errorFile.loadFileAsString();
        return text.toStdString();
    }

    /** Its standard error so far. */
    juce::String errors() const { return errorFile.loadFileAsString(); }

    pid_t pid = -1;
    bool ended = false;
    int exitCode = -1; // as a shell reports it: 128 + the signal for a killed process

private:
    void noteEnd (int status)
    {
        ended = true;
        exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
    }

    std::string name;
    juce::File errorFile;
    bool ownsErrorFile = false;
};
