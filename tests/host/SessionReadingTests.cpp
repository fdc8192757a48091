// Reading a saved session: every instance that can be read comes back, and a file whose session
// cannot be read whole is kept beside the new one, with a word to the user.

#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"
#include "SavedSession.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
const juce::File fixtures (SONOLVE_SESSION_FIXTURES);

/** A scratch folder holding a settings file copied from a fixture, opened as the program opens it. */
struct SessionFile
{
    explicit SessionFile (const juce::String& fixture)
    {
        folder.createDirectory();
        EXPECT_TRUE (fixtures.getChildFile (fixture).copyFileTo (file()));
        reopen();
    }

    ~SessionFile()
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

    juce::Array<juce::File> keptCopies() const
    {
        return folder.findChildFiles (juce::File::findFiles, false, "Sonolve.settings.*");
    }

    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("sonolve-session-reading-" + juce::String (juce::Random::getSystemRandom().nextInt64()));
    std::unique_ptr<juce::PropertiesFile> settings;
};

struct Expected
{
    DereverbModel model;
    bool bypassed;
    float amount;
    int input, output;
};

void expectInstances (const SNStandaloneHost& host, const std::vector<Expected>& expected, const char* when)
{
    ASSERT_EQ (host.getNumInstances(), (int) expected.size()) << when;
    for (int i = 0; i < host.getNumInstances(); ++i)
    {
        const auto& e = expected[(std::size_t) i];
        auto* processor = host.getInstanceProcessor (i);
        ASSERT_NE (processor, nullptr) << when << " #" << i;
        EXPECT_EQ (processor->getModel(), e.model) << when << " #" << i;
        EXPECT_EQ (processor->bypassParam->get(), e.bypassed) << when << " #" << i;
        EXPECT_NEAR (processor->amountParam->get(), e.amount, 1.0e-6f) << when << " #" << i;
        EXPECT_EQ (host.getInstance (i).inputChannel, e.input) << when << " #" << i;
        EXPECT_EQ (host.getInstance (i).outputChannel, e.output) << when << " #" << i;
    }
}

/** Every node id of a read session is set and its own. */
void expectDistinctIds (const SavedSession& session, const juce::String& what)
{
    std::set<juce::uint32> ids;
    for (const auto& node : session.nodes)
    {
        EXPECT_NE (node.uid, 0u) << what;
        EXPECT_TRUE (ids.insert (node.uid).second) << what << ": " << node.uid << " twice";
    }
}

int countKind (const SavedSession& session, SavedSession::Kind kind)
{
    int n = 0;
    for (const auto& node : session.nodes)
        n += node.kind == kind ? 1 : 0;
    return n;
}
} // namespace

// The first instance has no id and stands before the input and output nodes: its fresh id must
// not take the input node's saved one, or the graph lacks its input and the session is lost.
TEST (SessionReading, AnInstanceWithoutAnIdBeforeTheInputNodeKeepsTheWholeSession)
{
    SessionFile session ("instance-without-uid-before-io.settings");
    const std::vector<Expected> expected { { DereverbModel::Lite, true, 0.5f, 2, 3 }, { DereverbModel::Full, false, 0.8f, 1, 1 } };
    {
        SNStandaloneHost host (session.settings.get());
        expectInstances (host, expected, "restored");
    }
    EXPECT_TRUE (session.keptCopies().isEmpty()) << "read whole, nothing to keep";

    // What was saved comes back the same, each instance under an id of its own.
    session.reopen();
    SNStandaloneHost host (session.settings.get());
    ASSERT_EQ (host.getNumInstances(), 2);
    std::set<juce::String> states;
    for (int i = 0; i < 2; ++i)
    {
        juce::MemoryBlock state;
        host.getInstanceProcessor (i)->getStateInformation (state);
        states.insert (state.toBase64Encoding());
    }
    EXPECT_EQ (states, (std::set<juce::String> { "9.A....7S.....", "9..zLyL8C....." }));
}

// A node of a kind the program does not know and a state that does not decode: the rest comes
// back, the file is kept as it was beside the new one, and the notice says where.
TEST (SessionReading, ASessionReadInPartIsKeptAsideAndReported)
{
    SessionFile session ("unknown-node-and-broken-state.settings");
    const auto original = session.file().loadFileAsString();
    {
        SNStandaloneHost host (session.settings.get());
        expectInstances (host, { { DereverbModel::Lite, true, 0.5f, 2, 3 }, { DereverbModel::Full, false, 1.0f, 1, 1 } }, "restored");

        const auto kept = session.keptCopies();
        ASSERT_EQ (kept.size(), 1);
        EXPECT_TRUE (kept[0].getFileName().startsWith ("Sonolve.settings.partly-read-")) << kept[0].getFileName();
        EXPECT_EQ (kept[0].loadFileAsString(), original);
        EXPECT_TRUE (host.getSessionNotice().contains (kept[0].getFullPathName())) << host.getSessionNotice();
        host.addInstance (0, 0, nullptr, DereverbModel::Full);
    }

    const auto kept = session.keptCopies();
    ASSERT_EQ (kept.size(), 1);
    EXPECT_EQ (kept[0].loadFileAsString(), original) << "the copy is never written over";
    EXPECT_NE (session.file().loadFileAsString(), original);

    // A second copy the same day goes beside the first.
    session.reopen();
    session.settings->setValue ("instanceGraph", "<FILTERGRAPH><FILTER uid=\"1\" type=\"unknown\"/></FILTERGRAPH>");
    SNStandaloneHost again (session.settings.get());
    EXPECT_EQ (again.getNumInstances(), 1);
    EXPECT_EQ (session.keptCopies().size(), 2);
}

// Ids: saved ones are kept first come first served; missing, malformed and taken ones get fresh
// ids that no node of the file claims, and every instance that can be read is there.
TEST (SessionReading, EveryReadableInstanceGetsAnIdOfItsOwn)
{
    // clang-format off
    const struct
    {
        const char* what;
        const char* graph;
        int instances;
        std::vector<juce::uint32> kept;
    } cases[] = {
        { "no id before the input node",
          R"(<FILTERGRAPH><FILTER type="sonolve"/><FILTER uid="1" type="audioInput"/><FILTER uid="2" type="audioOutput"/><FILTER uid="3" type="sonolve"/></FILTERGRAPH>)",
          2, { 1, 2, 3 } },
        { "malformed ids before the nodes that own them",
          R"(<FILTERGRAPH><FILTER uid="x" type="sonolve"/><FILTER uid="0" type="sonolve"/><FILTER uid="2" type="audioInput"/><FILTER uid="1" type="audioOutput"/></FILTERGRAPH>)",
          2, { 1, 2 } },
        { "a taken id", R"(<FILTERGRAPH><FILTER uid="1" type="audioInput"/><FILTER uid="2" type="audioOutput"/><FILTER uid="2" type="sonolve"/><FILTER uid="1" type="sonolve"/></FILTERGRAPH>)",
          2, { 1, 2 } },
        { "ids at the top of the range",
          R"(<FILTERGRAPH><FILTER type="sonolve"/><FILTER uid="4294967295" type="audioInput"/><FILTER uid="1" type="audioOutput"/><FILTER uid="-2" type="sonolve"/></FILTERGRAPH>)",
          2, { 4294967295u, 1, 4294967294u } },
        { "no input or output node", R"(<FILTERGRAPH><FILTER uid="1" type="sonolve"/><FILTER uid="2" type="sonolve"/></FILTERGRAPH>)", 2, { 1, 2 } },
        { "a second input node", R"(<FILTERGRAPH><FILTER uid="1" type="audioInput"/><FILTER uid="2" type="audioInput"/><FILTER uid="3" type="audioOutput"/><FILTER uid="4" type="sonolve"/></FILTERGRAPH>)",
          1, { 1, 3, 4 } },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        const auto session = readSavedSession (c.graph, {});
        EXPECT_TRUE (session.whole) << c.what;
        EXPECT_TRUE (session.currentFormat) << c.what;
        EXPECT_EQ (session.numInstances(), c.instances) << c.what;
        EXPECT_EQ (countKind (session, SavedSession::Kind::audioInput), 1) << c.what;
        EXPECT_EQ (countKind (session, SavedSession::Kind::audioOutput), 1) << c.what;
        expectDistinctIds (session, c.what);
        for (const auto uid : c.kept)
        {
            bool found = false;
            for (const auto& node : session.nodes)
                found = found || node.uid == uid;
            EXPECT_TRUE (found) << c.what << ": " << uid;
        }
    }
}

// What is not read whole, and what is.
TEST (SessionReading, TellsWhenSomethingCouldNotBeRead)
{
    const struct
    {
        const char* what;
        juce::String graph, filterState;
        bool whole;
        int instances;
    } cases[] = {
        { "first start", {}, {}, true, 1 },
        { "a graph that does not parse", "<FILTERGRAPH><FILTER uid=", {}, false, 1 },
        { "no session we know", "<SOMETHING/>", "9.A....7S.....", false, 1 },
        { "a node of an unknown kind", R"(<FILTERGRAPH><FILTER uid="1" type="audioInput"/><FILTER uid="2" type="audioOutput"/><FILTER uid="3" type="other"/><FILTER uid="4" type="sonolve"/></FILTERGRAPH>)", {}, false, 1 },
        { "a state that does not decode", R"(<FILTERGRAPH><FILTER uid="1" type="sonolve"><STATE>-5.A</STATE></FILTER></FILTERGRAPH>)", {}, false, 1 },
        { "an empty state", R"(<FILTERGRAPH><FILTER uid="1" type="sonolve"><STATE/></FILTER></FILTERGRAPH>)", {}, true, 1 },
        { "a graph with no instance", R"(<FILTERGRAPH><FILTER uid="1" type="audioInput"/><FILTER uid="2" type="audioOutput"/></FILTERGRAPH>)", "9.A....7S.....", true, 1 },
        { "an old list with a broken state", R"(<SonolveInstances><Instance state="9.A....7S....." input="1"/><Instance state="4000000000.A"/></SonolveInstances>)", {}, false, 2 },
        { "the oldest state alone", {}, "9.A....7S.....", true, 1 },
        { "the oldest state broken", {}, "+9.AAAA", false, 1 },
    };

    for (const auto& c : cases)
    {
        const auto session = readSavedSession (c.graph, c.filterState);
        EXPECT_EQ (session.whole, c.whole) << c.what;
        EXPECT_EQ (session.numInstances(), c.instances) << c.what;
        expectDistinctIds (session, c.what);
    }
}
