// The built program, started headless against the tests' JACK server with a prepared session:
// its instances are played into and recorded through JACK, then it is asked to quit the way the
// system asks (SIGTERM) and must leave its session in the settings file.

#include "DeviceSignals.h"
#include "JackProbe.h"
#include "JackServer.h"
#include "ProgramSession.h"
#include "RunningProgram.h"
#include "SonolveIdentity.h"

#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using programSession::stateText;
using deviceSignals::exactPeriodShare;
using deviceSignals::noise;

} // namespace

TEST (Program, RunsHeadlessOnJackAndSavesItsSessionWhenTerminated)
{
    ASSERT_TRUE (jackServer != nullptr && jackServer->isRunning());

    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("sonolve-program-test-" + juce::String (getpid()));
    home.deleteRecursively();
    const auto settingsFile = home.getChildFile (".Sonolve/Sonolve.settings");
    // Two instances: a bypassed Full one from input 1 to output 2, an engaged Lite one from
    // input 3 to output 4.
    ASSERT_TRUE (programSession::writeTwoInstancesOnJack (settingsFile));

    RunningProgram program (SONOLVE_PROGRAM, {}, home);
    ASSERT_GT (program.pid, 0);

    ASSERT_TRUE (programSession::waitForTheProgramsPorts()) << "the program's JACK ports did not appear";

    // The ports exist as soon as the device opens; the instances and their channels follow.
    // Recorded again (up to five seconds) until the bypassed instance carries its input.
    const auto bypassedInput = noise (48000, 11), engagedInput = noise (48000, 12);
    std::vector<float> bypassedOut, engagedOut;
    int lag = 0;
    double share = 0.0;
    for (int attempt = 0; attempt < 10 && share < 0.9; ++attempt)
    {
        juce::Thread::sleep (500);
        JackProbe probe ("sonolve-program-probe");
        probe.play (bypassedInput, "Sonolve:in_1");
        probe.play (engagedInput, "Sonolve:in_3");
        probe.record ("Sonolve:out_2", 24000);
        probe.record ("Sonolve:out_4", 24000);
        ASSERT_TRUE (probe.start());
        ASSERT_TRUE (probe.waitUntilRecorded (10.0));
        probe.stop();
        bypassedOut = probe.getRecording (0);
        engagedOut = probe.getRecording (1);
        lag = findLag (bypassedInput, bypassedOut, 1024);
        share = exactPeriodShare (bypassedInput, bypassedOut, lag);
    }
    EXPECT_GE (share, 0.9) << "lag " << lag;

    // The engaged instance processes: its output is finite and within the Lite engine's gain
    // bounds (from -26 dB for a band taken away to +3.5 dB for the strongest boost).
    double in = 0, out = 0;
    for (std::size_t i = 0; i < engagedOut.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (engagedOut[i]));
        in += (double) engagedInput[i] * engagedInput[i];
        out += (double) engagedOut[i] * engagedOut[i];
    }
    EXPECT_GT (out, in * 1.0e-3);
    EXPECT_LT (out, in * 2.25);

    // A second launch finds the first running and ends; the first goes on.
    RunningProgram second (SONOLVE_PROGRAM, {}, home);
    EXPECT_TRUE (second.endsWithin (5000));
    EXPECT_TRUE (JackProbe ("sonolve-looker").portExists ("Sonolve:out_4"));

    EXPECT_EQ (program.terminate(), 0);

    const auto instances = programSession::savedInstances (settingsFile);
    juce::StringArray expected;
    expected.add ("0:0>1:" + stateText (true, 1.0f, 0));
    expected.add ("1:2>3:" + stateText (false, 0.8f, 1));
    EXPECT_EQ (instances.joinIntoString (" | "), expected.joinIntoString (" | "));
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    EXPECT_TRUE (juce::PropertiesFile (settingsFile, options).getValue ("audioSetup").contains ("JACK"));

    home.deleteRecursively();
}

// Headless, a settings file that does not parse is kept beside the new one and reported once on
// standard error.
TEST (Program, KeepsAnUnreadableSettingsFileAndSaysSo)
{
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("sonolve-program-unreadable-" + juce::String (getpid()));
    home.deleteRecursively();
    const auto settingsFile = home.getChildFile (".Sonolve/Sonolve.settings");
    settingsFile.getParentDirectory().createDirectory();
    const juce::String damaged ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"instanceGraph\" val=\"&lt;FILTERGR");
    ASSERT_TRUE (settingsFile.replaceWithText (damaged, false, false, "\n"));

    const auto errors = home.getChildFile ("stderr.txt");
    RunningProgram program (SONOLVE_PROGRAM, {}, home, errors);
    ASSERT_GT (program.pid, 0);

    // Up when it has written its fresh session over the damaged file.
    bool saved = false;
    for (int i = 0; i < 200 && ! saved; ++i)
    {
        juce::Thread::sleep (50);
        saved = settingsFile.loadFileAsString().contains ("FILTERGRAPH");
    }
    EXPECT_TRUE (saved);
    EXPECT_EQ (program.terminate(), 0);

    const auto kept = settingsFile.getParentDirectory().findChildFiles (juce::File::findFiles, false, "Sonolve.settings.unreadable-*");
    ASSERT_EQ (kept.size(), 1);
    EXPECT_EQ (kept[0].loadFileAsString(), damaged);

    const auto report = juce::StringArray::fromLines (errors.loadFileAsString());
    int mentions = 0;
    for (const auto& line : report)
        mentions += line.contains ("could not be read") && line.contains (kept[0].getFullPathName()) ? 1 : 0;
    EXPECT_EQ (mentions, 1) << errors.loadFileAsString();

    home.deleteRecursively();
}

// Help, the version and a mistyped option are answered before the program makes its settings
// folder or takes the one-copy lock, so they work beside a running copy and leave nothing behind.
TEST (Program, AnswersHelpVersionAndMistypedOptionsBeforeMakingAnything)
{
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("sonolve-program-options-" + juce::String (getpid()));
    const struct
    {
        const char* arguments;
        bool succeeds;
        juce::String printed;
    } cases[] = {
        { "--help", true, "--osc-port PORT" },
        { "-h", true, "Usage: sonolve" },
        { "--version", true, juce::String (SonolveIdentity::productName) + " " + SonolveIdentity::version },
        { "--osc-prot 9000", false, "unknown option \"--osc-prot\"" },
        { "--osc-port=9000", false, "unknown option \"--osc-port=9000\"" },
        { "--osc-reply-port", false, "--osc-reply-port needs a value" },
    };
    for (const auto& c : cases)
    {
        home.deleteRecursively();
        ASSERT_TRUE (home.createDirectory());
        const auto printed = home.getChildFile ("printed.txt");
        // Under a time limit: a program that started instead of answering would run on.
        const auto command = "env -u DISPLAY HOME='" + home.getFullPathName() + "' timeout 10 '" SONOLVE_PROGRAM "' " + c.arguments
                           + " >'" + printed.getFullPathName() + "' 2>&1";
        const int status = std::system (command.toRawUTF8());
        ASSERT_TRUE (WIFEXITED (status)) << c.arguments;
        EXPECT_EQ (WEXITSTATUS (status) == 0, c.succeeds) << c.arguments << ": exit " << WEXITSTATUS (status);
        EXPECT_NE (WEXITSTATUS (status), 124) << c.arguments << ": still running after 10 s";
        EXPECT_TRUE (printed.loadFileAsString().contains (c.printed)) << c.arguments << ": " << printed.loadFileAsString();
        EXPECT_FALSE (home.getChildFile (".Sonolve").exists()) << c.arguments;
    }
    home.deleteRecursively();
}
