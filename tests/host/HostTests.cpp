#include "DeviceSignals.h"
#include "JackProbe.h"
#include "JackServer.h"
#include "MessageDispatch.h"
#include "RefusingAudioDevice.h"
#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"
#include "SessionText.h"
#include "SettingsFileWriter.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sstream>

#include <sys/resource.h>

namespace
{
constexpr const char* kJackSetup =
    R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" audioDeviceRate="48000.0" audioDeviceBufferSize="64"/>)";

/** A settings file in a scratch folder, as the program opens it. */
struct SettingsFolder : ::testing::Test
{
    void SetUp() override
    {
        folder.createDirectory();
        reopen();
    }

    void TearDown() override
    {
        settings.reset();
        folder.deleteRecursively();
    }

    void reopen()
    {
        settings.reset();
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = 3000;
        settings = std::make_unique<juce::PropertiesFile> (file(), options);
    }

    juce::File file() const { return folder.getChildFile ("Sonolve.settings"); }

    /** A value as the file on disk holds it, read through a PropertiesFile of its own: the one a
        live host holds must stay where it is. */
    juce::String savedValue (const juce::String& key) const
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        juce::PropertiesFile reread (file(), options);
        return reread.getValue (key);
    }

    std::unique_ptr<juce::XmlElement> savedGraph() const { return juce::parseXML (savedValue ("instanceGraph")); }

    void useJack() { settings->setValue ("audioSetup", juce::parseXML (kJackSetup).get()); }

    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("sonolve-host-test-" + juce::String (juce::Random::getSystemRandom().nextInt64()));
    std::unique_ptr<juce::PropertiesFile> settings;
};

using deviceSignals::noise;

juce::MemoryBlock stateBlob (bool bypass, float amount, int model)
{
    return deviceSignals::processorState (bypass, amount, model);
}

/** Lets the host's and the device manager's asynchronous messages arrive. */
void settle()
{
    for (int i = 0; i < 20; ++i)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (5);
    }
}
} // namespace

//==============================================================================================
TEST_F (SettingsFolder, FirstStartOpensNoDeviceAndSavesOneFullInstance)
{
    {
        SNStandaloneHost host (settings.get());
        EXPECT_EQ (host.deviceManager.getCurrentAudioDevice(), nullptr);
        ASSERT_EQ (host.getNumInstances(), 1);
        EXPECT_EQ (host.getInstance (0).inputChannel, 0);
        EXPECT_EQ (host.getInstance (0).outputChannel, 0);
        EXPECT_EQ (host.getInstanceProcessor (0)->getModel(), DereverbModel::Full);
        EXPECT_EQ (host.getInstanceProcessor (1), nullptr);
    }

    auto graph = savedGraph();
    ASSERT_NE (graph, nullptr);
    EXPECT_TRUE (graph->hasTagName ("FILTERGRAPH"));
    EXPECT_EQ (graph->getIntAttribute ("version"), 2);

    juce::StringArray types;
    int lastUid = 0;
    for (auto* filter : graph->getChildWithTagNameIterator ("FILTER"))
    {
        types.add (filter->getStringAttribute ("type"));
        EXPECT_GT (filter->getIntAttribute ("uid"), lastUid);
        lastUid = filter->getIntAttribute ("uid");
    }
    EXPECT_EQ (types, juce::StringArray ({ "audioInput", "audioOutput", "sonolve" }));

    auto* instance = graph->getChildElement (2);
    EXPECT_EQ (instance->getIntAttribute ("model", -1), 0);
    EXPECT_EQ (instance->getIntAttribute ("input", -1), 0);
    EXPECT_EQ (instance->getIntAttribute ("output", -1), 0);
    EXPECT_EQ (instance->getChildByName ("STATE")->getAllSubText(), stateBlob (false, 1.0f, 0).toBase64Encoding());

    reopen();
    EXPECT_TRUE (settings->containsKey ("audioSetup"));
    EXPECT_TRUE (settings->getValue ("audioSetup").isEmpty());
}

// A full disk in the middle of a save: the settings file keeps the last good session, whole,
// and the next save that can write brings the new one.
TEST_F (SettingsFolder, FailedSaveLeavesTheLastGoodSessionReadable)
{
    SNStandaloneHost host (settings.get());
    for (int i = 0; i < 8; ++i)
        host.addInstance (i % 2, i % 2, nullptr, DereverbModel::Lite);
    const auto goodSession = file().loadFileAsString();
    ASSERT_TRUE (goodSession.contains ("FILTERGRAPH"));

    // The process may write no more than 64 bytes to any file: the disk is as good as full.
    rlimit previous {};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit full = previous;
    full.rlim_cur = 64;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &full), 0);
    host.addInstance (0, 0, nullptr, DereverbModel::Full); // saves the session
    setrlimit (RLIMIT_FSIZE, &previous);
    std::signal (SIGXFSZ, previousHandler);

    EXPECT_EQ (file().loadFileAsString(), goodSession);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 1) << "a partial file was left behind";
    auto graph = savedGraph();
    ASSERT_NE (graph, nullptr);
    EXPECT_EQ (graph->getNumChildElements(), 2 + 1 + 8); // input, output, the first instance and eight

    host.saveSession();
    graph = savedGraph();
    ASSERT_NE (graph, nullptr);
    EXPECT_EQ (graph->getNumChildElements(), 2 + 1 + 9);

    // The text is JUCE's own for the file: a copy that JUCE saves is the same, byte for byte.
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile copy (folder.getChildFile ("copy.settings"), options);
    copy.addAllPropertiesFrom (*settings);
    ASSERT_TRUE (copy.save());
    EXPECT_EQ (copy.getFile().loadFileAsString(), file().loadFileAsString());
}

TEST_F (SettingsFolder, RestoresEveryGenerationOfSavedSessions)
{
    const auto liteBypassed = stateBlob (true, 0.5f, 1).toBase64Encoding();
    const auto fullDefault = stateBlob (false, 1.0f, 0).toBase64Encoding();

    // clang-format off
    const struct
    {
        const char* what;
        juce::String instanceGraph, filterState;
        std::vector<DereverbModel> models;
        std::vector<bool> bypassed;
    } cases[] = {
        { "current graph, model 2 read as Full, a node under a taken id kept under a fresh one",
          "<FILTERGRAPH version=\"2\"><FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>"
          "<FILTER uid=\"5\" type=\"sonolve\" model=\"2\" input=\"0\" output=\"0\"/>"
          "<FILTER uid=\"7\" type=\"sonolve\" model=\"1\" input=\"0\" output=\"0\"><STATE>" + liteBypassed + "</STATE></FILTER>"
          "<FILTER uid=\"7\" type=\"sonolve\" model=\"1\"/></FILTERGRAPH>",
          {}, { DereverbModel::Full, DereverbModel::Lite, DereverbModel::Lite }, { false, true, false } },
        { "graph without I/O nodes keeps its instances",
          "<FILTERGRAPH><FILTER uid=\"3\" type=\"sonolve\" model=\"1\"/></FILTERGRAPH>",
          liteBypassed, { DereverbModel::Lite }, { false } },
        { "old instance list",
          "<SonolveInstances><Instance state=\"" + liteBypassed + "\" input=\"1\" output=\"2\"/>"
          "<Instance state=\"" + fullDefault + "\" input=\"0\" output=\"0\"/><Instance state=\"\" input=\"3\" output=\"3\"/></SonolveInstances>",
          {}, { DereverbModel::Lite, DereverbModel::Full, DereverbModel::Full }, { true, false, false } },
        { "corrupted value", "<FILTERGRAPH><FILTER uid=", {}, { DereverbModel::Full }, { false } },
        { "graph with no instance gets one", "<FILTERGRAPH><FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/></FILTERGRAPH>",
          {}, { DereverbModel::Full }, { false } },
        // A state whose size prefix its text cannot hold leaves its instance at the defaults.
        { "states with impossible sizes",
          "<FILTERGRAPH version=\"2\"><FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>"
          "<FILTER uid=\"3\" type=\"sonolve\" model=\"1\"><STATE>-5.A</STATE></FILTER>"
          "<FILTER uid=\"4\" type=\"sonolve\" model=\"1\"><STATE>4000000000.A</STATE></FILTER>"
          "<FILTER uid=\"5\" type=\"sonolve\" model=\"0\"><STATE>99999999999999999999.A</STATE></FILTER>"
          "<FILTER uid=\"6\" type=\"sonolve\" model=\"0\"><STATE>" + juce::String (liteBypassed.upToFirstOccurrenceOf (".", false, false).getIntValue() + 1) + liteBypassed.fromFirstOccurrenceOf (".", true, false) + "</STATE></FILTER>"
          "<FILTER uid=\"7\" type=\"sonolve\" model=\"0\"><STATE>+9.AAAAAAAAAAAA</STATE></FILTER></FILTERGRAPH>",
          {}, { DereverbModel::Lite, DereverbModel::Lite, DereverbModel::Full, DereverbModel::Full, DereverbModel::Full },
          { false, false, false, false, false } },
        { "old instance list with an impossible size",
          "<SonolveInstances><Instance state=\"4000000000.A\" input=\"0\" output=\"0\"/></SonolveInstances>",
          {}, { DereverbModel::Full }, { false } },
        { "single old state with an impossible size", "<FILTERGRAPH><FILTER uid=\"3\" type=\"sonolve\"/></FILTERGRAPH>",
          "-5.A", { DereverbModel::Full }, { false } },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        settings->clear();
        settings->setValue ("instanceGraph", c.instanceGraph);
        if (c.filterState.isNotEmpty())
            settings->setValue ("filterState", c.filterState);

        {
            SNStandaloneHost host (settings.get());
            ASSERT_EQ (host.getNumInstances(), (int) c.models.size()) << c.what;
            for (int i = 0; i < host.getNumInstances(); ++i)
            {
                EXPECT_EQ (host.getInstanceProcessor (i)->getModel(), c.models[(std::size_t) i]) << c.what << " #" << i;
                EXPECT_EQ (host.getInstanceProcessor (i)->bypassParam->get(), c.bypassed[(std::size_t) i]) << c.what << " #" << i;
            }
        }

        // Whatever was read, the file now holds the current format.
        auto graph = savedGraph();
        ASSERT_NE (graph, nullptr) << c.what;
        EXPECT_TRUE (graph->hasTagName ("FILTERGRAPH")) << c.what;
        EXPECT_EQ (graph->getNumChildElements(), (int) c.models.size() + 2) << c.what;
    }
}

// Names go into the session and come back. A session from before names, or a name the program
// would not take (a file edited by hand), gives instances without one, and keeps them all.
TEST_F (SettingsFolder, InstanceNamesAreSavedAndComeBack)
{
    {
        SNStandaloneHost host (settings.get());
        host.addInstance (1, 1, nullptr, DereverbModel::Lite);
        EXPECT_EQ (host.setInstanceName (0, " Lead vocal "), "");
        EXPECT_NE (host.setInstanceName (1, juce::String::repeatedString ("x", 33)), "");
        EXPECT_NE (host.setInstanceName (5, "Nobody"), "");
        EXPECT_EQ (host.getInstanceLabel (0), "Lead vocal");
        EXPECT_EQ (host.getInstanceLabel (1), "#2");
    }
    reopen();
    {
        SNStandaloneHost host (settings.get());
        ASSERT_EQ (host.getNumInstances(), 2);
        EXPECT_EQ (host.getInstanceProcessor (0)->getInstanceName(), "Lead vocal");
        EXPECT_EQ (host.getInstanceProcessor (1)->getInstanceName(), "");
        EXPECT_EQ (host.setInstanceName (0, ""), "");
    }
    reopen();
    {
        SNStandaloneHost host (settings.get());
        EXPECT_EQ (host.getInstanceLabel (0), "#1") << "a name taken away stays away";
    }

    settings->setValue ("instanceGraph", "<FILTERGRAPH version=\"2\"><FILTER uid=\"1\" type=\"audioInput\"/><FILTER uid=\"2\" type=\"audioOutput\"/>"
                                         "<FILTER uid=\"3\" type=\"sonolve\" model=\"1\" name=\"Kick\"/>"
                                         "<FILTER uid=\"4\" type=\"sonolve\" model=\"1\" name=\"Snare&#10;top\"/>"
                                         "<FILTER uid=\"5\" type=\"sonolve\" model=\"1\"/></FILTERGRAPH>");
    SNStandaloneHost host (settings.get());
    ASSERT_EQ (host.getNumInstances(), 3);
    EXPECT_EQ (host.getInstanceLabel (0), "Kick");
    EXPECT_EQ (host.getInstanceLabel (1), "#2");
    EXPECT_EQ (host.getInstanceLabel (2), "#3");
}

// Node ids cover the unsigned 32-bit range: saved as such, read back as such (older files wrote
// the upper half as negative numbers), and a new instance never takes an id a node has.
TEST_F (SettingsFolder, NodeIdsKeepTheirWholeRangeAndNeverCollide)
{
    settings->setValue ("instanceGraph",
                        "<FILTERGRAPH version=\"2\"><FILTER uid=\"4294967294\" type=\"audioInput\"/><FILTER uid=\"-1\" type=\"audioOutput\"/>"
                        "<FILTER uid=\"3000000000\" type=\"sonolve\" model=\"1\" input=\"0\" output=\"1\"/>"
                        "<FILTER uid=\"x\" type=\"sonolve\" model=\"1\" input=\"1\" output=\"0\"/></FILTERGRAPH>");
    {
        SNStandaloneHost host (settings.get());
        ASSERT_EQ (host.getNumInstances(), 2);
        for (int i = 0; i < 3; ++i)
            host.addInstance (0, 0, nullptr, DereverbModel::Lite);
        EXPECT_EQ (host.getNumInstances(), 5) << "\"+\" did nothing";
    }

    auto graph = savedGraph();
    ASSERT_NE (graph, nullptr);
    juce::StringArray uids;
    for (auto* filter : graph->getChildWithTagNameIterator ("FILTER"))
        uids.add (filter->getStringAttribute ("uid"));
    ASSERT_EQ (uids.size(), 7);
    for (const char* kept : { "4294967294", "4294967295", "3000000000" })
        EXPECT_TRUE (uids.contains (kept)) << kept << " in " << uids.joinIntoString (" ");
    for (const auto& uid : uids)
    {
        EXPECT_TRUE (uid.containsOnly ("0123456789")) << uid;
        EXPECT_NE (uid, "0");
    }
    auto distinct = uids;
    distinct.removeDuplicates (false);
    EXPECT_EQ (distinct.size(), uids.size()) << uids.joinIntoString (" ");

    reopen();
    SNStandaloneHost host (settings.get());
    EXPECT_EQ (host.getNumInstances(), 5);
}

// A saved session reports each instance as it comes back, so that a large one can show progress.
TEST_F (SettingsFolder, RestoringReportsEveryInstanceBuilt)
{
    {
        SNStandaloneHost host (settings.get());
        for (int i = 0; i < 4; ++i)
            host.addInstance (i, i, nullptr, DereverbModel::Lite);
    }

    reopen();
    std::vector<std::pair<int, int>> reports;
    SNStandaloneHost host (settings.get(), [&reports] (int built, int total) { reports.emplace_back (built, total); });
    EXPECT_EQ (reports, (std::vector<std::pair<int, int>> { { 1, 5 }, { 2, 5 }, { 3, 5 }, { 4, 5 }, { 5, 5 } }));
    EXPECT_EQ (host.getNumInstances(), 5);
    EXPECT_EQ (SNStandaloneHost::countSavedInstances (settings.get()), 5);
    EXPECT_EQ (SNStandaloneHost::countSavedInstances (nullptr), 0);
}

// In steps, a session comes back two instances per call; nothing is saved until the last, so
// that quitting half-way loses nothing of it.
TEST_F (SettingsFolder, RestoringInStepsSavesNothingUntilDone)
{
    {
        SNStandaloneHost host (settings.get());
        for (int i = 0; i < 4; ++i)
            host.addInstance (i, i + 1, nullptr, DereverbModel::Lite);
    }
    const auto saved = file().loadFileAsString();

    reopen();
    {
        SNStandaloneHost quitEarly (settings.get(), {}, 2);
        EXPECT_TRUE (quitEarly.isRestoring());
        EXPECT_EQ (quitEarly.getNumInstances(), 0);
        quitEarly.continueRestoring();
        EXPECT_EQ (quitEarly.getNumInstances(), 2);
        quitEarly.saveSession();
    }
    EXPECT_EQ (file().loadFileAsString(), saved);

    reopen();
    std::vector<int> counts;
    SNStandaloneHost host (
        settings.get(), [&counts] (int built, int) { counts.push_back (built); }, 2);
    int steps = 0;
    while (host.isRestoring() && steps < 10)
    {
        host.continueRestoring();
        ++steps;
    }
    EXPECT_EQ (steps, 3);
    EXPECT_EQ (counts, (std::vector<int> { 1, 2, 3, 4, 5 }));
    ASSERT_EQ (host.getNumInstances(), 5);
    EXPECT_EQ (host.getInstance (4).outputChannel, 4);
    host.saveSession();
    auto graph = savedGraph();
    ASSERT_NE (graph, nullptr);
    EXPECT_EQ (graph->getNumChildElements(), 2 + 5 + 0 /* no device: no connections */);
}

TEST_F (SettingsFolder, TruncatedSettingsFileStartsWithDefaults)
{
    {
        SNStandaloneHost host (settings.get());
        host.addInstance (0, 0, nullptr, DereverbModel::Lite);
    }
    settings.reset();

    const auto text = file().loadFileAsString();
    for (int length : { 0, 10, text.length() / 2, text.length() - 20 })
    {
        file().replaceWithText (text.substring (0, length));
        reopen();
        SNStandaloneHost host (settings.get());
        EXPECT_GE (host.getNumInstances(), 1) << length;
    }
}

// A settings file that does not parse is kept beside itself before the first save writes over it.
TEST_F (SettingsFolder, UnreadableSettingsFileIsKeptBeforeAnythingIsSaved)
{
    juce::MemoryBlock randomBytes;
    for (int i = 0; i < 300; ++i)
        randomBytes.append (std::array<std::uint8_t, 1> { (std::uint8_t) ((i * 181 + 7) % 256) }.data(), 1);

    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "truncated XML", juce::MemoryBlock ("<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"instanceGr", 57) },
        { "random bytes", randomBytes },
    };

    for (const auto& c : cases)
    {
        for (const auto& kept : folder.findChildFiles (juce::File::findFiles, false, "*.unreadable-*"))
            kept.deleteFile();
        ASSERT_TRUE (file().replaceWithData (c.bytes.getData(), c.bytes.getSize())) << c.what;
        reopen();

        const auto first = keepUnreadableSettingsFile (*settings);
        EXPECT_TRUE (first.found) << c.what;
        ASSERT_TRUE (first.keptAs.existsAsFile()) << c.what;
        EXPECT_TRUE (first.keptAs.getFileName().startsWith ("Sonolve.settings.unreadable-" + juce::Time::getCurrentTime().formatted ("%Y-%m-%d"))) << c.what;

        // A second start on the same day keeps its own copy beside the first.
        const auto second = keepUnreadableSettingsFile (*settings);
        EXPECT_NE (second.keptAs, first.keptAs) << c.what;

        {
            SNStandaloneHost host (settings.get()); // saves a fresh session over the file
            EXPECT_EQ (host.getNumInstances(), 1) << c.what;
        }
        juce::MemoryBlock kept;
        ASSERT_TRUE (first.keptAs.loadFileAsData (kept));
        EXPECT_EQ (kept, c.bytes) << c.what;
        EXPECT_NE (savedGraph(), nullptr) << c.what;
    }

    // A file that parses, and no file at all, need no copy.
    reopen();
    EXPECT_FALSE (keepUnreadableSettingsFile (*settings).found);
    EXPECT_FALSE (setAsideUndecodableSettingsFile (file()).found);
    file().deleteFile();
    reopen();
    EXPECT_FALSE (keepUnreadableSettingsFile (*settings).found);
    EXPECT_FALSE (setAsideUndecodableSettingsFile (file()).found);
}

// Bytes that are not UTF-8 text go aside before anything decodes them: JUCE's conversion runs
// past the end of its buffer on some of them (a zero byte followed by broken sequences).
TEST_F (SettingsFolder, SettingsThatAreNotTextAreMovedAsideUnread)
{
    const char zeroThenBroken[] = "<PROPERTIES><VALUE name=\"a\" val=\"x\0\xf3\x97\x97\x93\xff\x97.A(\0\x97\"\x8f\"\x93\x93";
    const char brokenSequence[] = "<PROPERTIES>\xe3\x28\xa1</PROPERTIES>";
    const char overlongZero[] = "<PROPERTIES><VALUE name=\"a\" val=\"12.A\xc0\x80\xf2\xb3\x92\xb7\"/></PROPERTIES>";
    const struct
    {
        const char* what;
        juce::MemoryBlock bytes;
    } cases[] = {
        { "a zero byte and broken sequences", juce::MemoryBlock (zeroThenBroken, sizeof (zeroThenBroken) - 1) },
        { "a broken sequence", juce::MemoryBlock (brokenSequence, sizeof (brokenSequence) - 1) },
        { "an overlong zero", juce::MemoryBlock (overlongZero, sizeof (overlongZero) - 1) },
    };

    for (const auto& c : cases)
    {
        settings.reset();
        ASSERT_TRUE (file().replaceWithData (c.bytes.getData(), c.bytes.getSize())) << c.what;

        const auto setAside = setAsideUndecodableSettingsFile (file());
        EXPECT_TRUE (setAside.found) << c.what;
        EXPECT_FALSE (file().exists()) << c.what;
        juce::MemoryBlock kept;
        ASSERT_TRUE (setAside.keptAs.loadFileAsData (kept)) << c.what;
        EXPECT_EQ (kept, c.bytes) << c.what;

        reopen();
        SNStandaloneHost host (settings.get());
        EXPECT_EQ (host.getNumInstances(), 1) << c.what;
        setAside.keptAs.deleteFile();
    }
}

TEST (SessionText, OnlyWellFormedTextPasses)
{
    const struct
    // clang-format off
    {
        const char* bytes;
        bool wellFormed;
    } cases[] = {
        { "plain <FILTERGRAPH/>", true },
        { "\xc3\xa9 \xe6\xb7\xb7 \xf0\x9f\x8e\xa4 \xf4\x8f\xbf\xbf", true }, // 2, 3, 4 bytes, U+10FFFF
        { "\xc0\x80", false },                 // an overlong zero
        { "\xc1\xbf", false },                 // overlong
        { "\xe0\x80\xaf", false },            // overlong
        { "\xf0\x80\x80\xaf", false },       // overlong
        { "\xed\xa0\x80", false },            // a surrogate
        { "\xf4\x90\x80\x80", false },       // past U+10FFFF
        { "ab\xe3\x81", false },               // cut short
        { "\x80", false },                      // a lone continuation byte
        { "\xe3\x28\xa1", false },            // not a continuation byte
        { "\xff", false },
    };
    // clang-format on
    for (const auto& c : cases)
        EXPECT_EQ (isWellFormedText (c.bytes, std::strlen (c.bytes)), c.wellFormed) << juce::String::toHexString (c.bytes, (int) std::strlen (c.bytes));
    EXPECT_FALSE (isWellFormedText ("a\0b", 3));
    EXPECT_TRUE (isWellFormedText ("", 0));
}

//==============================================================================================
struct JackHost : SettingsFolder
{
    void SetUp() override
    {
        ASSERT_TRUE (jackServer != nullptr && jackServer->isRunning()) << "no JACK server";
        SettingsFolder::SetUp();
        useJack();
    }
};

TEST_F (JackHost, InstancesCarryTheirInputToTheirOutputAndShareOutputsBySumming)
{
    SNStandaloneHost host (settings.get());
    ASSERT_NE (host.deviceManager.getCurrentAudioDevice(), nullptr);
    settle();

    // Instance 1 reads input 2 and writes output 3; a second instance adds input 4 to output 3;
    // a third copies input 1 to output 1. All bypassed, so that what arrives is exactly what
    // the routing carries, whatever the models do to a signal.
    host.setInstanceChannels (0, 1, 2);
    host.toggleInstanceBypass (0);
    const auto bypassedLite = stateBlob (true, 1.0f, 1), bypassedFull = stateBlob (true, 1.0f, 0);
    host.addInstance (3, 2, &bypassedLite, DereverbModel::Lite);
    host.addInstance (0, 0, &bypassedFull, DereverbModel::Full);
    settle();

    auto* device = host.deviceManager.getCurrentAudioDevice();
    EXPECT_EQ (device->getActiveInputChannels().toInteger(), 0b1011);
    EXPECT_EQ (device->getActiveOutputChannels().toInteger(), 0b0101);
    EXPECT_EQ (host.getInstanceProcessor (0)->inputChannelName, device->getInputChannelNames()[1]);
    EXPECT_EQ (host.getInstanceProcessor (0)->outputChannelName, device->getOutputChannelNames()[2]);

    const auto first = noise (48000, 1), second = noise (48000, 2), third = noise (48000, 3);
    JackProbe probe ("sonolve-probe");
    ASSERT_TRUE (probe.isOpen());
    probe.play (first, "Sonolve:in_2");
    probe.play (second, "Sonolve:in_4");
    probe.play (third, "Sonolve:in_1");
    probe.record ("Sonolve:out_3", 24000);
    probe.record ("Sonolve:out_1", 24000);
    ASSERT_TRUE (probe.start());
    ASSERT_TRUE (probe.waitUntilRecorded (10.0));
    probe.stop();

    const auto summed = probe.getRecording (0), copied = probe.getRecording (1);
    const int lag = findLag (third, copied, 1024);

    // The copied path is bit-exact, the shared output the exact float sum.
    auto expectedSum = std::vector<float> (first.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        expectedSum[i] = first[i] + second[i];

    EXPECT_GE (deviceSignals::exactPeriodShare (third, copied, lag), 0.9) << "lag " << lag;
    EXPECT_GE (deviceSignals::exactPeriodShare (expectedSum, summed, lag), 0.9) << "lag " << lag;
}

TEST_F (JackHost, EnablingOnlyAddsChannelsAndAssignmentsOutliveTheDevice)
{
    SNStandaloneHost host (settings.get());
    settle();
    auto* device = host.deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);

    host.setInstanceChannels (0, 3, 3);
    settle();
    EXPECT_EQ (device->getActiveInputChannels().toInteger(), 0b1001);
    EXPECT_FALSE (host.deviceManager.getAudioDeviceSetup().useDefaultInputChannels);

    // Moving the instance away and removing it switches nothing off.
    host.setInstanceChannels (0, 1, 1);
    host.addInstance (2, 2, nullptr, DereverbModel::Full);
    host.removeInstance (1);
    settle();
    EXPECT_EQ (host.deviceManager.getCurrentAudioDevice()->getActiveInputChannels().toInteger(), 0b1111);

    // Beyond the device's channels an assignment is kept, unrouted and shown as missing.
    host.setInstanceChannels (0, 9, 9);
    host.handleDeviceChange();
    settle();
    EXPECT_EQ (host.getInstance (0).inputChannel, 9);
    EXPECT_EQ (host.getInstance (0).outputChannel, 9);
    EXPECT_TRUE (host.isInputMissing (0));
    EXPECT_TRUE (host.isOutputMissing (0));
    EXPECT_EQ (host.deviceManager.getCurrentAudioDevice()->getActiveInputChannels().toInteger(), 0b1111);

    host.setInstanceChannels (0, 2, 1);
    host.deviceManager.closeAudioDevice();
    host.handleDeviceChange();
    EXPECT_EQ (host.getInstance (0).inputChannel, 2);
    EXPECT_EQ (host.getInstance (0).outputChannel, 1);
    EXPECT_TRUE (host.isOutputMissing (0));

    // Adding an instance without a device puts it on channel 0.
    host.addInstance (-1, -1, nullptr, DereverbModel::Lite);
    EXPECT_EQ (host.getInstance (1).inputChannel, 0);
    EXPECT_EQ (host.getInstance (1).outputChannel, 0);
}

// Instances on one output add up in one console return: each sees the others there.
TEST_F (SettingsFolder, InstancesSharingAnOutputKnowEachOther)
{
    SNStandaloneHost host (settings.get());
    host.addInstance (1, 0, nullptr, DereverbModel::Lite);
    host.addInstance (0, 2, nullptr, DereverbModel::Lite);
    host.addInstance (3, 0, nullptr, DereverbModel::Lite);

    EXPECT_EQ (host.getInstancesSharingOutput (0), juce::Array<int> ({ 1, 3 }));
    EXPECT_EQ (host.getInstancesSharingOutput (1), juce::Array<int> ({ 0, 3 }));
    EXPECT_TRUE (host.getInstancesSharingOutput (2).isEmpty());
    EXPECT_TRUE (host.getInstancesSharingOutput (7).isEmpty());

    host.setInstanceChannels (2, 0, 0);
    EXPECT_EQ (host.getInstancesSharingOutput (2), juce::Array<int> ({ 0, 1, 3 }));
}

TEST_F (JackHost, SessionKeepsTheDeviceAndTheInstances)
{
    {
        SNStandaloneHost host (settings.get());
        settle();
        host.setInstanceChannels (0, 2, 1);
        host.addInstance (1, 3, nullptr, DereverbModel::Lite);
        host.toggleInstanceBypass (1);
    }

    reopen();
    SNStandaloneHost host (settings.get());
    settle();
    ASSERT_NE (host.deviceManager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ (host.deviceManager.getCurrentAudioDeviceType(), "JACK");
    ASSERT_EQ (host.getNumInstances(), 2);
    EXPECT_EQ (host.getInstance (0).inputChannel, 2);
    EXPECT_EQ (host.getInstance (0).outputChannel, 1);
    EXPECT_EQ (host.getInstance (1).inputChannel, 1);
    EXPECT_EQ (host.getInstance (1).outputChannel, 3);
    EXPECT_EQ (host.getInstanceProcessor (1)->getModel(), DereverbModel::Lite);
    EXPECT_TRUE (host.getInstanceProcessor (1)->bypassParam->get());
}

TEST_F (SettingsFolder, RefusedChannelSetupIsReportedOnStandardError)
{
    SNStandaloneHost host (settings.get());
    ASSERT_TRUE (openRefusingDevice (host.deviceManager));
    settle();
    ASSERT_NE (host.deviceManager.getCurrentAudioDevice(), nullptr);

    std::ostringstream captured;
    auto* previous = std::cerr.rdbuf (captured.rdbuf());
    host.setInstanceChannels (0, 1, 1); // allowed: nothing to report
    const auto afterAllowed = captured.str();
    host.setInstanceChannels (0, 3, 1); // refused by the interface
    std::cerr.rdbuf (previous);

    EXPECT_TRUE (afterAllowed.empty()) << afterAllowed;
    const auto report = captured.str();
    EXPECT_EQ (report.rfind ("[Sonolve] Could not activate assigned channels: ", 0), 0u) << report;
    EXPECT_EQ (std::count (report.begin(), report.end(), '\n'), 1) << report;
    EXPECT_NE (report.find ("only its first two channels"), std::string::npos) << report;
}

namespace
{
/** Plays noise into the device's third input and records its second output. */
std::pair<std::vector<float>, std::vector<float>> throughThirdInputToSecondOutput()
{
    const auto input = noise (48000, 21);
    JackProbe probe ("sonolve-fault-probe");
    probe.play (input, "Sonolve:in_3");
    probe.record ("Sonolve:out_2", 12000);
    if (! probe.start() || ! probe.waitUntilRecorded (10.0))
        return {};
    probe.stop();
    return { input, probe.getRecording (0) };
}

bool engineIsPrepared (SNStandaloneHost& host, int index)
{
    auto* processor = host.getInstanceProcessor (index);
    const juce::ScopedLock lock (processor->getEngineLock());
    return processor->getEngine().isPrepared();
}

void settleFor (int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 50)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (50);
    }
}

/** Runs the message loop until the host's device runs (up to the time given). */
bool deviceRunsWithin (SNStandaloneHost& host, int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 50)
    {
        dispatchPendingMessages();
        if (auto* device = host.deviceManager.getCurrentAudioDevice(); device != nullptr && device->isOpen())
            return true;
        juce::Thread::sleep (50);
    }
    return false;
}
} // namespace

// The server goes away under the program, comes back, comes back at a rate the models do not
// carry, and at their rate again: the program runs on throughout, without a device while there
// is none (and saying why), reopening it by itself when it is back, dry at the foreign rate,
// processing again at the model's rate.
TEST_F (JackHost, ServerLossAndRateChangesLeaveTheProgramRunning)
{
    SNStandaloneHost host (settings.get());
    settle();
    ASSERT_NE (host.deviceManager.getCurrentAudioDevice(), nullptr);
    ASSERT_TRUE (engineIsPrepared (host, 0));
    host.setInstanceChannels (0, 2, 1);
    settle();

    jackServer->stop();
    settleFor (1500);
    auto* device = host.deviceManager.getCurrentAudioDevice();
    EXPECT_EQ (device, nullptr) << "the lost device is still held";
    EXPECT_EQ (host.getDeviceError(), "JACK system is not available");
    ASSERT_EQ (host.getNumInstances(), 1);
    EXPECT_EQ (host.getInstance (0).inputChannel, 2) << "the routing waits for the device's return";
    EXPECT_EQ (host.getInstance (0).outputChannel, 1);

    // Quitting now keeps the session: the instance and the device to open at the next start.
    host.saveSession();
    ASSERT_NE (savedGraph(), nullptr);
    EXPECT_EQ (savedGraph()->getChildElement (2)->getStringAttribute ("type"), "sonolve");
    EXPECT_TRUE (savedValue ("audioSetup").contains ("JACK"));

    const struct
    {
        int rate;
        bool processing;
    } comebacks[] = { { 48000, true }, { 22050, false }, { 48000, true } };

    for (const auto& c : comebacks)
    {
        jackServer->stop(); // a no-op the first time
        settleFor (500);
        ASSERT_TRUE (jackServer->start (c.rate));
        EXPECT_TRUE (deviceRunsWithin (host, 5000)) << c.rate;
        settleFor (300);
        device = host.deviceManager.getCurrentAudioDevice();
        ASSERT_NE (device, nullptr) << c.rate;
        EXPECT_TRUE (device->isPlaying()) << c.rate;
        EXPECT_EQ (device->getCurrentSampleRate(), (double) c.rate);
        EXPECT_EQ (engineIsPrepared (host, 0), c.processing) << c.rate;
        EXPECT_EQ (host.getInstance (0).inputChannel, 2) << c.rate;

        // Audio runs: dry and exact at the foreign rate.
        const auto [input, output] = throughThirdInputToSecondOutput();
        ASSERT_FALSE (output.empty()) << c.rate;
        if (! c.processing)
        {
            EXPECT_GE (deviceSignals::exactPeriodShare (input, output, findLag (input, output, 1024)), 0.9) << c.rate;
        }
    }
}

// A first start has no device; choosing one in the settings panel (type, then input and output
// device, each as the panel sets them) opens it, with the instance's channels on the server.
TEST_F (SettingsFolder, FirstDeviceChoiceOpensTheDevice)
{
    ASSERT_TRUE (jackServer != nullptr && jackServer->isRunning());
    SNStandaloneHost host (settings.get());
    ASSERT_EQ (host.deviceManager.getCurrentAudioDevice(), nullptr);
    host.setInstanceChannels (0, 2, 1);

    host.deviceManager.setCurrentAudioDeviceType ("JACK", true);
    settle();
    if (auto* type = host.deviceManager.getCurrentDeviceTypeObject())
        type->scanForDevices();

    for (const bool input : { true, false })
    {
        auto setup = host.deviceManager.getAudioDeviceSetup();
        (input ? setup.inputDeviceName : setup.outputDeviceName) = "system";
        (input ? setup.useDefaultInputChannels : setup.useDefaultOutputChannels) = true;
        EXPECT_EQ (host.deviceManager.setAudioDeviceSetup (setup, true), juce::String()) << input;
        settleFor (300);
    }

    auto* device = host.deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_TRUE (device->isOpen());
    EXPECT_TRUE (device->isPlaying());
    EXPECT_TRUE (host.getDeviceError().isEmpty()) << host.getDeviceError();
    EXPECT_TRUE (JackProbe ("sonolve-looker").portExists ("Sonolve:in_3"));
    EXPECT_TRUE (device->getActiveInputChannels()[2]);
    EXPECT_TRUE (device->getActiveOutputChannels()[1]);
    EXPECT_FALSE (host.getInstanceProcessor (0)->inputChannelName.isEmpty()) << "the row's choosers stay empty";

    // What the user chose is what the next start opens.
    host.saveSession();
    EXPECT_TRUE (savedValue ("audioSetup").contains ("JACK"));
}

// Started while its device is away, the program keeps every instance's channels (in the file
// too), says why nothing runs, and routes them as saved when the device is back.
TEST_F (JackHost, StartWithoutTheDeviceKeepsTheChannelAssignments)
{
    {
        SNStandaloneHost host (settings.get());
        settle();
        host.setInstanceChannels (0, 1, 2);
        host.addInstance (3, 3, nullptr, DereverbModel::Lite);
    }

    jackServer->stop();
    settleFor (300);
    {
        reopen();
        SNStandaloneHost host (settings.get());
        settle();
        EXPECT_TRUE (host.deviceManager.getCurrentAudioDevice() == nullptr
                     || ! host.deviceManager.getCurrentAudioDevice()->isOpen());
        EXPECT_TRUE (host.getDeviceError().contains ("system")) << host.getDeviceError();
        ASSERT_EQ (host.getNumInstances(), 2);
        EXPECT_EQ (host.getInstance (0).outputChannel, 2);
        EXPECT_EQ (host.getInstance (1).inputChannel, 3);
        EXPECT_TRUE (host.isOutputMissing (1));
        host.saveSession();
    }

    auto graph = savedGraph();
    ASSERT_NE (graph, nullptr);
    EXPECT_EQ (graph->getChildElement (2)->getIntAttribute ("output"), 2);
    EXPECT_EQ (graph->getChildElement (3)->getIntAttribute ("output"), 3);
    EXPECT_TRUE (savedValue ("audioSetup").contains ("JACK"));

    ASSERT_TRUE (jackServer->start (48000));
    reopen();
    SNStandaloneHost host (settings.get());
    settle();
    auto* device = host.deviceManager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getActiveOutputChannels().toInteger() & 0b1100, 0b1100);
    EXPECT_EQ (device->getActiveInputChannels().toInteger() & 0b1010, 0b1010);
    EXPECT_FALSE (host.isOutputMissing (1));
    EXPECT_TRUE (host.getDeviceError().isEmpty());
}
