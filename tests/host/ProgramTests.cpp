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
using deviceSignals::exactPeriodShare;
using deviceSignals::noise;
using programSession::stateText;

/** Plays noise into input 1 and records output 2 (half a second) until the bypassed instance of
    writeTwoInstancesOnJack carries it exactly, for up to about five seconds: the ports exist as
    soon as the device opens, the instances and their channels follow. The share of the last
    recording that is the input exactly. */
double bypassedInstanceShare (unsigned seed)
{
    const auto input = noise (48000, seed);
    double share = 0.0;
    for (int attempt = 0; attempt < 10 && share < 0.9; ++attempt)
    {
        juce::Thread::sleep (500);
        JackProbe probe ("sonolve-program-probe");
        probe.play (input, "Sonolve:in_1");
        probe.record ("Sonolve:out_2", 24000);
        if (! probe.start() || ! probe.waitUntilRecorded (10.0))
            continue;
        probe.stop();
        const auto output = probe.getRecording (0);
        share = exactPeriodShare (input, output, findLag (input, output, 1024));
    }
    return share;
}

/** How many lines of the text contain the words. */
int linesWith (const juce::String& text, const juce::String& words)
{
    int count = 0;
    for (const auto& line : juce::StringArray::fromLines (text))
        count += line.contains (words) ? 1 : 0;
    return count;
}

/** Waits (up to the time given) until the program's standard error holds the words on the
    given number of lines, or the program ends; true when they are there. */
bool waitForLines (RunningProgram& program, const juce::String& words, int lines, int milliseconds)
{
    for (int waited = 0; waited < milliseconds && ! program.hasEnded(); waited += 50)
    {
        if (linesWith (program.errors(), words) >= lines)
            return true;
        juce::Thread::sleep (50);
    }
    return linesWith (program.errors(), words) >= lines;
}

const juce::String deviceLost ("[Sonolve] No audio flows: JACK system is not available.");
const juce::String deviceBack ("[Sonolve] Audio flows on JACK system");

/** Starts the tests' server again at the end of a test that stopped it, however the test ends. */
struct ServerBackAtTheEnd
{
    ~ServerBackAtTheEnd()
    {
        if (! jackServer->isRunning())
            jackServer->start (48000);
    }
};

/** True once the program's client shows its fourth output again (up to ten seconds), looked for
    through one client: libjack once hung for good inside opening a client just after the server
    came back, and a look every 50 ms opened one each time. */
bool waitForThePortsThroughOneClient()
{
    JackProbe looker ("sonolve-looker");
    for (int i = 0; i < 200; ++i)
    {
        if (looker.portExists ("Sonolve:out_4"))
            return true;
        juce::Thread::sleep (50);
    }
    return false;
}

/** Stops the tests' server under the running program and starts it again, cycles times; after
    each return the program must have reopened its device by itself, with its routing: the
    bypassed instance carries its input again. */
void outliveTheServer (RunningProgram& program, int cycles, bool headless)
{
    for (int cycle = 1; cycle <= cycles; ++cycle)
    {
        SCOPED_TRACE ("server stopped and started again " + std::to_string (cycle) + " times");
        jackServer->stop();
        if (headless)
            EXPECT_TRUE (waitForLines (program, deviceLost, cycle, 5000)) << program.report();
        else
            juce::Thread::sleep (700);
        ASSERT_FALSE (program.hasEnded()) << program.report();

        ASSERT_TRUE (jackServer->start (48000));
        ASSERT_TRUE (waitForThePortsThroughOneClient()) << "the device was not reopened; " << program.report();
        EXPECT_GE (bypassedInstanceShare (40 + (unsigned) cycle), 0.9) << program.report();
        if (headless)
            EXPECT_TRUE (waitForLines (program, deviceBack, cycle + 1, 5000)) << program.report();
    }
}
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

    ASSERT_TRUE (programSession::waitForTheProgramsPorts()) << "the program's JACK ports did not appear; " << program.report();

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

    // A second launch finds the first running, says so and ends with an error; the first goes on.
    RunningProgram second (SONOLVE_PROGRAM, {}, home);
    ASSERT_TRUE (second.endsWithin (5000)) << second.report();
    EXPECT_EQ (second.exitCode, 1) << second.report();
    EXPECT_EQ (linesWith (second.errors(), "[Sonolve] Sonolve is already running"), 1) << second.report();
    EXPECT_TRUE (JackProbe ("sonolve-looker").portExists ("Sonolve:out_4"));
    EXPECT_FALSE (program.hasEnded()) << program.report();

    EXPECT_EQ (program.terminate(), 0) << program.report();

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
    EXPECT_TRUE (saved) << program.report();
    EXPECT_EQ (program.terminate(), 0) << program.report();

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

// Headless, the JACK server goes away under the program and comes back, again and again: the
// program stays up, says on standard error once when its device is lost and once when it is
// back, reopens it by itself and routes its instances as before. The session keeps them.
TEST (Program, OutlivesItsJackServerHeadless)
{
    ASSERT_TRUE (jackServer != nullptr && jackServer->isRunning());
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("sonolve-program-server-" + juce::String (getpid()));
    home.deleteRecursively();
    const auto settingsFile = home.getChildFile (".Sonolve/Sonolve.settings");
    ASSERT_TRUE (programSession::writeTwoInstancesOnJack (settingsFile));

    RunningProgram program (SONOLVE_PROGRAM, {}, home);
    ASSERT_TRUE (programSession::waitForTheProgramsPorts()) << "the program's JACK ports did not appear; " << program.report();
    ASSERT_GE (bypassedInstanceShare (31), 0.9) << program.report();
    EXPECT_TRUE (waitForLines (program, deviceBack, 1, 5000)) << program.report();

    ServerBackAtTheEnd serverBack;
    outliveTheServer (program, 6, true);

    EXPECT_EQ (linesWith (program.errors(), deviceLost), 6) << program.report();
    EXPECT_EQ (program.terminate(), 0) << program.report();
    EXPECT_EQ (programSession::savedInstances (settingsFile).size(), 2);
    home.deleteRecursively();
}

// Headless, a saved device that is not there at start is named on standard error, with the word
// that no audio flows, and again when it opens: nobody sees a window saying so.
TEST (Program, SaysWhichDeviceIsMissingAndWhenItOpens)
{
    ASSERT_TRUE (jackServer != nullptr && jackServer->isRunning());
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("sonolve-program-missing-" + juce::String (getpid()));
    home.deleteRecursively();
    const auto settingsFile = home.getChildFile (".Sonolve/Sonolve.settings");
    ASSERT_TRUE (programSession::writeTwoInstancesOnJack (settingsFile));

    ServerBackAtTheEnd serverBack;
    jackServer->stop();
    RunningProgram program (SONOLVE_PROGRAM, {}, home);
    EXPECT_TRUE (waitForLines (program, deviceLost, 1, 10000)) << program.report();
    juce::Thread::sleep (1500); // said once, not at every look for the device
    EXPECT_EQ (juce::StringArray::fromLines (program.errors().trim()).size(), 1) << program.report();

    ASSERT_TRUE (jackServer->start (48000));
    EXPECT_TRUE (waitForLines (program, deviceBack, 1, 10000)) << program.report();
    EXPECT_GE (bypassedInstanceShare (51), 0.9) << program.report();
    EXPECT_EQ (program.terminate(), 0) << program.report();
    home.deleteRecursively();
}

namespace
{
/** The output of a shell command. */
juce::String commandOutput (const juce::String& command)
{
    juce::String text;
    if (auto* pipe = popen (command.toRawUTF8(), "r"))
    {
        char buffer[512];
        while (std::fgets (buffer, sizeof (buffer), pipe) != nullptr)
            text << buffer;
        pclose (pipe);
    }
    return text;
}

/** A virtual display of the test's own, on a number the X server picks; empty name when none
    started. */
struct VirtualDisplay
{
    VirtualDisplay()
        : numberFile (juce::File::createTempFile (".display")),
          server ("Xvfb", { "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp" }, {}, {}, numberFile)
    {
        for (int i = 0; i < 100 && name.isEmpty() && ! server.hasEnded(); ++i)
        {
            juce::Thread::sleep (50);
            const auto number = numberFile.loadFileAsString().trim();
            if (number.isNotEmpty() && number.containsOnly ("0123456789"))
                name = ":" + number;
        }
    }

    ~VirtualDisplay() { numberFile.deleteFile(); }

    /** The top-level windows from the top of the stack down, as xwininfo lists them. */
    juce::StringArray windowsTopDown() const
    {
        juce::StringArray ids;
        for (const auto& line : juce::StringArray::fromLines (commandOutput ("xwininfo -display " + name + " -root -children")))
            if (line.trim().startsWith ("0x"))
                ids.add (line.trim().upToFirstOccurrenceOf (" ", false, false));
        return ids;
    }

    juce::File numberFile;
    RunningProgram server;
    juce::String name;
};
} // namespace

// With a window, the JACK server goes away under the program and comes back: the program stays up
// and reopens its device by itself, with its routing. A second copy then brings the running
// copy's window to the front, says so, and ends.
TEST (Program, OutlivesItsJackServerWithAWindowAndComesToTheFront)
{
    ASSERT_TRUE (jackServer != nullptr && jackServer->isRunning());
    VirtualDisplay display;
    if (display.name.isEmpty())
        GTEST_SKIP() << "no virtual display: " << display.server.report();

    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("sonolve-program-window-" + juce::String (getpid()));
    home.deleteRecursively();
    ASSERT_TRUE (programSession::writeTwoInstancesOnJack (home.getChildFile (".Sonolve/Sonolve.settings")));

    RunningProgram program (SONOLVE_PROGRAM, {}, home, {}, {}, display.name);
    ASSERT_TRUE (programSession::waitForTheProgramsPorts()) << "the program's JACK ports did not appear; " << program.report();
    ASSERT_GE (bypassedInstanceShare (61), 0.9) << program.report();

    ServerBackAtTheEnd serverBack;
    outliveTheServer (program, 3, false);

    // Another window over the program's, then a second copy.
    juce::StringArray ownWindows; // as xwininfo names them
    for (const auto& id : juce::StringArray::fromTokens (commandOutput ("DISPLAY=" + display.name + " xdotool search --pid " + juce::String (program.pid)), false))
        if (id.containsOnly ("0123456789"))
            ownWindows.add ("0x" + juce::String::toHexString (id.getLargeIntValue()));
    ASSERT_FALSE (ownWindows.isEmpty());
    RunningProgram cover ("xmessage", { "-geometry", "1280x1024+0+0", "cover" }, {}, {}, {}, display.name);
    juce::String top;
    for (int i = 0; i < 100 && (top.isEmpty() || ownWindows.contains (top)); ++i)
    {
        juce::Thread::sleep (50);
        top = display.windowsTopDown()[0];
    }
    ASSERT_FALSE (ownWindows.contains (top)) << "the cover did not come up";

    RunningProgram second (SONOLVE_PROGRAM, {}, home, {}, {}, display.name);
    ASSERT_TRUE (second.endsWithin (5000)) << second.report();
    EXPECT_EQ (second.exitCode, 1) << second.report();
    EXPECT_EQ (linesWith (second.errors(), "its window is brought to the front"), 1) << second.report();
    bool raised = false;
    for (int i = 0; i < 100 && ! raised; ++i)
    {
        juce::Thread::sleep (50);
        raised = ownWindows.contains (display.windowsTopDown()[0]);
    }
    EXPECT_TRUE (raised) << display.windowsTopDown().joinIntoString (" ") << " / ours: " << ownWindows.joinIntoString (" ");
    EXPECT_FALSE (program.hasEnded()) << program.report();

    cover.terminate();
    EXPECT_EQ (program.terminate(), 0) << program.report();
    home.deleteRecursively();
}
