// The built program, headless on the tests' JACK server, run from the desk over OSC with a client
// we did not write (oscsend and oscdump): its audio, its answers and its saved session follow.

#include "DeviceSignals.h"
#include "JackProbe.h"
#include "JackServer.h"
#include "OscPacket.h"
#include "ProgramSession.h"
#include "RunningProgram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace
{
using deviceSignals::exactPeriodShare;
using deviceSignals::noise;

using programSession::stateText;

/** A program on the JACK device with two instances, listening for OSC, and an oscdump on its
    reply port. */
struct DeskSession : ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE (jackServer != nullptr && jackServer->isRunning());
        home = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("sonolve-osc-test-" + juce::String (getpid()));
        home.deleteRecursively();
        settingsFile = home.getChildFile (".Sonolve/Sonolve.settings");
        // A bypassed Full instance from input 1 to output 2, an engaged Lite one from input 3 to output 4.
        ASSERT_TRUE (programSession::writeTwoInstancesOnJack (settingsFile));

        port = 20000 + (int) (getpid() % 20000);
        dump = std::make_unique<RunningProgram> ("oscdump", std::vector<std::string> { "-L", std::to_string (port + 1) }, juce::File(),
                                                 juce::File(), dumpFile);
        program = std::make_unique<RunningProgram> (SONOLVE_PROGRAM,
                                                    std::vector<std::string> { "--osc-port", std::to_string (port), "--osc-reply-port",
                                                                               std::to_string (port + 1) },
                                                    home, home.getChildFile ("stderr.txt"));
        ASSERT_TRUE (programSession::waitForTheProgramsPorts()) << "the program's JACK ports did not appear; " << program->report();
        juce::Thread::sleep (1000); // the instances and their channels follow the ports
    }

    void TearDown() override
    {
        // A program that ended before the test let it go: why, whatever the test saw of it.
        if (program != nullptr && ! program->ended)
        {
            EXPECT_FALSE (program->hasEnded()) << program->report();
        }
        program.reset();
        dump.reset();
        home.deleteRecursively();
    }

    /** oscsend's own command line: address, then types and values. */
    void send (const std::string& message)
    {
        const auto command = "oscsend 127.0.0.1 " + std::to_string (port) + " " + message;
        ASSERT_EQ (std::system (command.c_str()), 0) << command;
    }

    juce::StringArray dumped() const { return juce::StringArray::fromLines (dumpFile.loadFileAsString()); }

    /** The lines oscdump wrote for an address, without its time stamp. */
    juce::StringArray dumpedFor (const juce::String& address) const
    {
        juce::StringArray lines;
        for (const auto& line : dumped())
            if (line.fromFirstOccurrenceOf (" ", false, false).startsWith (address + " "))
                lines.add (line.fromFirstOccurrenceOf (" ", false, false));
        return lines;
    }

    /** Plays noise into inputs 1 and 3 and records two outputs; the share of each recording that
        is its input exactly. */
    std::vector<double> exactShares (const char* firstOutput, const char* secondOutput, std::vector<std::vector<float>>* recordings = nullptr)
    {
        const auto first = noise (48000, 21), second = noise (48000, 22);
        JackProbe probe ("sonolve-osc-probe");
        probe.play (first, "Sonolve:in_1");
        probe.play (second, "Sonolve:in_3");
        probe.record (firstOutput, 24000);
        probe.record (secondOutput, 24000);
        EXPECT_TRUE (probe.start());
        EXPECT_TRUE (probe.waitUntilRecorded (10.0));
        probe.stop();
        std::vector<double> shares;
        for (int i = 0; i < 2; ++i)
        {
            const auto& input = i == 0 ? first : second;
            const auto recorded = probe.getRecording (i);
            shares.push_back (exactPeriodShare (input, recorded, findLag (input, recorded, 1024)));
            if (recordings != nullptr)
                recordings->push_back (recorded);
        }
        return shares;
    }

    juce::File home;
    juce::File settingsFile;
    juce::File dumpFile = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("sonolve-osc-dump-" + juce::String (getpid()) + ".txt");
    int port = 0;
    std::unique_ptr<RunningProgram> dump, program;
};
} // namespace

TEST_F (DeskSession, SettingsChangedFromTheDeskReachTheAudioTheAnswersAndTheSession)
{
    // Instance 1 is bypassed, instance 2 engaged on outputs 2 and 4.
    send ("/sonolve/instance/2/bypass i 1");
    send ("/sonolve/instance/2/output i 3");
    send ("/sonolve/instance/1/bypass i 0");
    send ("/sonolve/instance/1/amount f 55.5");
    juce::Thread::sleep (300);
    std::vector<std::vector<float>> recordings;
    const auto shares = exactShares ("Sonolve:out_2", "Sonolve:out_3", &recordings);
    EXPECT_LT (shares[0], 0.5) << "instance 1 was engaged";
    EXPECT_GE (shares[1], 0.9) << "instance 2 was bypassed and moved to output 3";
    for (float sample : recordings[0])
        ASSERT_TRUE (std::isfinite (sample));

    send ("/sonolve/instance/2/model s full");
    send ("/sonolve/instance/2/amount f 80");
    send ("/sonolve/instance/1/name s Lead");
    send ("/sonolve/instance/7/amount f 10");
    send ("/sonolve/query");
    juce::Thread::sleep (500);
    const auto instances = dumpedFor ("/sonolve/instance");
    ASSERT_EQ (instances.size(), 2) << dumped().joinIntoString ("\n");
    // The last figure, results applied late so far, is the machine's to say.
    EXPECT_EQ (instances[0].upToLastOccurrenceOf (" ", false, false), "/sonolve/instance isifiiiisi 1 \"Full\" 0 55.500000 1 2 0 0 \"Lead\"");
    EXPECT_EQ (instances[1].upToLastOccurrenceOf (" ", false, false), "/sonolve/instance isifiiiisi 2 \"Full\" 1 80.000000 3 3 0 0 \"\"");
    EXPECT_TRUE (instances[0].fromLastOccurrenceOf (" ", false, false).containsOnly ("0123456789")) << instances[0];
    const auto errors = dumpedFor ("/sonolve/error");
    ASSERT_EQ (errors.size(), 1);
    EXPECT_TRUE (errors[0].contains ("there is no instance 7 (there are 2)")) << errors[0];

    // Ten meters a second per instance while subscribed; instance 1 hears its input.
    send ("/sonolve/subscribe i 1");
    exactShares ("Sonolve:out_2", "Sonolve:out_3");
    send ("/sonolve/subscribe i 0");
    juce::Thread::sleep (300);
    const auto meters = dumpedFor ("/sonolve/meter");
    int first = 0, heard = 0;
    for (const auto& line : meters)
    {
        const auto values = juce::StringArray::fromTokens (line, " ", "");
        ASSERT_EQ (values.size(), 7) << line;
        if (values[2] == "1")
        {
            ++first;
            heard += values[3].getFloatValue() > 0.1f ? 1 : 0;
            EXPECT_GT (values[5].getFloatValue(), 0.0f);
            EXPECT_LE (values[5].getFloatValue(), 1.0f);
            EXPECT_EQ (values[6], "\"Lead\"");
        }
    }
    EXPECT_GE (first, 4) << meters.joinIntoString ("\n");
    EXPECT_GE (heard, 1);
    juce::Thread::sleep (400);
    EXPECT_EQ (dumpedFor ("/sonolve/meter").size(), meters.size()) << "meters went on after unsubscribing";

    EXPECT_EQ (program->terminate(), 0) << program->report();
    juce::StringArray expected;
    expected.add ("0:0>1:" + stateText (false, 0.555f, 0));
    expected.add ("0:2>2:" + stateText (true, 0.8f, 0));
    EXPECT_EQ (programSession::savedInstances (settingsFile).joinIntoString (" | "), expected.joinIntoString (" | "));
}

// 10,000 messages a second from the desk leave the audio alone: no dropped frame and no result
// behind. The xruns are printed beside the idle device's, not judged: the dummy driver without
// real-time scheduling has tens of its own in three seconds on a busy machine, a noise that a
// bound either lets any fault through or trips over now and then.
TEST_F (DeskSession, AFloodOfMessagesDoesNotDisturbTheAudio)
{
    constexpr int kSeconds = 3;
    const auto xrunsOver = [&] (bool flood) {
        JackProbe watcher ("sonolve-osc-xruns"); // an active client, so that it hears of xruns
        EXPECT_TRUE (watcher.start());
        juce::DatagramSocket socket (false);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        int sent = 0;
        while (juce::Time::getMillisecondCounterHiRes() - start < kSeconds * 1000.0)
        {
            if (flood)
            {
                // Ten messages each millisecond: amounts for both instances, and requests that are refused.
                const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;
                while (sent < (int) (elapsedMs * 10.0))
                {
                    const osc::Message message = sent % 5 == 4
                                                   ? osc::Message { "/sonolve/instance/9/amount", { osc::floatArgument (1.0f) } }
                                                   : osc::Message { "/sonolve/instance/" + std::to_string (1 + sent % 2) + "/amount",
                                                                    { osc::floatArgument ((float) (sent % 100)) } };
                    const auto packet = osc::encodeMessage (message);
                    socket.write ("127.0.0.1", port, packet.data(), (int) packet.size());
                    ++sent;
                }
            }
            juce::Thread::sleep (1);
        }
        return watcher.getXruns();
    };

    const int idleXruns = xrunsOver (false);
    const int floodXruns = xrunsOver (true);
    std::printf ("xruns: %d idle, %d during the flood\n", idleXruns, floodXruns);

    // The flood arrived: its refused requests were answered, at the rate errors are allowed.
    const auto errors = dumpedFor ("/sonolve/error").size();
    EXPECT_GE (errors, kSeconds * 10);
    EXPECT_LE (errors, (kSeconds + 1) * 20);

    juce::Thread::sleep (500);
    send ("/sonolve/query");
    juce::Thread::sleep (500);
    const auto instances = dumpedFor ("/sonolve/instance");
    ASSERT_EQ (instances.size(), 2) << dumped().joinIntoString ("\n");
    for (const auto& line : instances)
    {
        // Position, model, bypass, amount, input, output, dropped frames, results behind, name, late.
        const auto fields = juce::StringArray::fromTokens (line.fromFirstOccurrenceOf (" ", false, false), " ", "\"");
        ASSERT_EQ (fields.size(), 11) << line;
        EXPECT_EQ (fields[7] + " " + fields[8], "0 0") << "dropped frames or results behind: " << line;
    }
}
