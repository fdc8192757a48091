// Snapshots: every instance's bypass, amount, model and name stored under a number (never the
// channels), given back whole or, for instances the session lost, in part, and kept in the session.

#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"

#include <gtest/gtest.h>

namespace
{
/** A settings file in a scratch folder, opened as the program opens it. */
struct SnapshotSession : ::testing::Test
{
    // After this the host holds three instances: the one a new session starts with at index 0,
    // then channels 1>1 at index 1 and 2>3 at index 2.
    void SetUp() override
    {
        folder.createDirectory();
        reopen();
        host = std::make_unique<SNStandaloneHost> (settings.get());
        host->addInstance (1, 1, nullptr, DereverbModel::Lite);
        host->addInstance (2, 3, nullptr, DereverbModel::Full);
    }

    // The host goes first because it was given a raw pointer to the settings. The settings go
    // before the folder because a PropertiesFile saves pending changes when destroyed, which would
    // write into a folder already deleted.
    void TearDown() override
    {
        host.reset();
        settings.reset();
        folder.deleteRecursively();
    }

    void reopen()
    {
        // Destroying the old object flushes its unsaved values. Without this line the new object
        // would be built first and read the file as it was before that flush.
        settings.reset();
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = 3000;
        settings = std::make_unique<juce::PropertiesFile> (folder.getChildFile ("Sonolve.settings"), options);
    }

    /** A new host on the file the last one saved. */
    void restart()
    {
        host.reset();
        reopen();
        host = std::make_unique<SNStandaloneHost> (settings.get());
    }

    // The parameters take normalised values, so the amount is converted from its own range first.
    // A failed ASSERT in here leaves only this helper: the test that called it goes on, with the
    // failure recorded.
    void set (int index, bool bypass, float amount, DereverbModel model, const juce::String& name)
    {
        auto* processor = host->getInstanceProcessor (index);
        processor->bypassParam->setValueNotifyingHost (bypass ? 1.0f : 0.0f);
        processor->amountParam->setValueNotifyingHost (processor->amountParam->convertTo0to1 (amount));
        ASSERT_TRUE (processor->setModel (model, true));
        ASSERT_EQ (host->setInstanceName (index, name), "");
    }

    /** What a snapshot holds of each instance, then the channels, which no snapshot touches. */
    juce::String settingsNow() const
    {
        // Each instance gives one entry, for example: on 1.20 Full "Choir" 2>3. A bypassed one
        // starts with "off", and amounts are compared to two decimals only.
        juce::StringArray lines;
        for (int i = 0; i < host->getNumInstances(); ++i)
        {
            auto* processor = host->getInstanceProcessor (i);
            lines.add (juce::String (processor->bypassParam->get() ? "off " : "on ") + juce::String (processor->amountParam->get(), 2) + " "
                       + getDereverbModelName (processor->getModel()) + " \"" + processor->getInstanceName() + "\" "
                       + juce::String (host->getInstance (i).inputChannel) + ">" + juce::String (host->getInstance (i).outputChannel));
        }
        return lines.joinIntoString (" | ");
    }

    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("sonolve-snapshots-" + juce::String (juce::Random::getSystemRandom().nextInt64()));
    // Declared before the host so that, even without TearDown, the host would be destroyed first.
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<SNStandaloneHost> host;
};
} // namespace

TEST_F (SnapshotSession, ARecallGivesBackEverySettingButTheChannels)
{
    ASSERT_EQ (host->getNumInstances(), 3);
    set (0, false, 0.8f, DereverbModel::Full, "Lead");
    set (1, true, 0.3f, DereverbModel::Lite, "");
    set (2, false, 1.2f, DereverbModel::Full, "Choir");
    ASSERT_EQ (host->storeSnapshot (7, " Verse "), "");
    const auto stored = settingsNow();

    // Every value the snapshot holds for the first two instances now differs, while the third
    // changes only its channels, so the recall has to restore some settings and leave others
    // alone.
    set (0, true, 0.1f, DereverbModel::Lite, "Spare");
    set (1, false, 1.0f, DereverbModel::Full, "Guitar");
    host->setInstanceChannels (2, 0, 0);
    const auto recall = host->recallSnapshot (7);
    EXPECT_EQ (recall.error, "");
    EXPECT_TRUE (recall.missing.isEmpty());
    // Only the third instance was moved, from 2>3 to 0>0, so the stored text with that one change
    // is what the recall must leave.
    EXPECT_EQ (settingsNow(), stored.replace ("2>3", "0>0")) << "the channels stay as they are";
    EXPECT_EQ (host->getSnapshots().find (7)->name, "Verse");
}

TEST_F (SnapshotSession, AnInstanceTheSessionLostIsNamedAndTheOthersAreRecalled)
{
    set (0, false, 0.5f, DereverbModel::Full, "Kick");
    set (1, false, 0.5f, DereverbModel::Full, "");
    ASSERT_EQ (host->storeSnapshot (1, ""), "");
    // The higher index goes first, so index 0 is still "Kick" on the next line. What remains is
    // the instance that was third when the snapshot was stored, now at index 0.
    host->removeInstance (1);
    host->removeInstance (0);
    host->addInstance (0, 0, nullptr, DereverbModel::Lite); // a new instance: no snapshot knows it
    set (0, true, 0.9f, DereverbModel::Lite, "Spare");
    // Everything after the first separator is the entry of the newly added instance at index 1,
    // not of the one just named "Spare".
    const auto spare = settingsNow().fromFirstOccurrenceOf (" | ", false, false);

    const auto recall = host->recallSnapshot (1);
    EXPECT_EQ (recall.error, "");
    // A lost instance is reported by its stored name or, having none, by its position counted from
    // 1 at the time of storing.
    EXPECT_EQ (recall.missing.joinIntoString (", "), "Kick, #2");
    EXPECT_EQ (settingsNow().fromFirstOccurrenceOf (" | ", false, false), spare);
    // Matching by position would have given this instance the 0.50 and the name of "Kick". It gets
    // back its own values although it moved from index 2 to index 0.
    EXPECT_TRUE (settingsNow().startsWith ("on 1.00 Full \"\"")) << "the first instance, there since the start, is recalled";
}

TEST_F (SnapshotSession, BadNumbersAndNamesChangeNothing)
{
    ASSERT_EQ (host->storeSnapshot (3, "Chorus"), "");
    const auto before = settingsNow();
    // The calls run in order while the array is built, before any check. Recalling 4 counts as not
    // stored only because both stores to 4 above it were refused.
    const struct
    {
        const char* what;
        juce::String error;
    } cases[] = {
        { "store 0", host->storeSnapshot (0, "") },
        { "store 129", host->storeSnapshot (129, "") },
        { "store with a long name", host->storeSnapshot (4, juce::String::repeatedString ("s", 33)) },
        { "store with a line break", host->storeSnapshot (4, "Verse\n2") },
        { "recall one not stored", host->recallSnapshot (4).error },
        { "recall -1", host->recallSnapshot (-1).error },
        { "delete one not stored", host->deleteSnapshot (5) },
    };
    for (const auto& c : cases)
        EXPECT_NE (c.error, "") << c.what;
    EXPECT_EQ (host->getSnapshots().all().size(), 1u);
    EXPECT_EQ (host->getSnapshots().find (3)->name, "Chorus");
    EXPECT_EQ (settingsNow(), before);

    EXPECT_EQ (host->deleteSnapshot (3), "");
    EXPECT_TRUE (host->getSnapshots().isEmpty());
}

TEST_F (SnapshotSession, SnapshotsAreKeptInTheSession)
{
    set (1, true, 0.25f, DereverbModel::Lite, "Bass");
    ASSERT_EQ (host->storeSnapshot (1, "Intro"), "");
    ASSERT_EQ (host->storeSnapshot (128, ""), "");
    const auto stored = settingsNow();
    restart();
    ASSERT_EQ (host->getSnapshots().all().size(), 2u);
    // Moves the instance away from the stored values, so the comparison below can't pass without
    // the recall.
    set (1, false, 1.0f, DereverbModel::Full, "");
    EXPECT_EQ (host->recallSnapshot (1).missing.size(), 0);
    EXPECT_EQ (settingsNow(), stored);
    EXPECT_EQ (host->getSessionNotice(), "");

    // A session from before snapshots has none, and reads whole.
    host->deleteSnapshot (1);
    host->deleteSnapshot (128);
    restart();
    EXPECT_TRUE (host->getSnapshots().isEmpty());
    // Deleting the last snapshot must remove the key itself, not leave an empty list behind.
    EXPECT_FALSE (settings->containsKey ("snapshots"));
    EXPECT_EQ (host->getSessionNotice(), "");
}

TEST_F (SnapshotSession, SnapshotsThatDoNotReadAreKeptInACopyOfTheFile)
{
    ASSERT_EQ (host->storeSnapshot (2, "Good"), "");
    // The host is closed before the file is edited, so it can't save its own snapshots over the
    // damaged ones.
    host.reset();
    reopen();
    auto xml = settings->getXmlValue ("snapshots");
    ASSERT_NE (xml, nullptr);
    auto* broken = xml->createNewChildElement ("SNAPSHOT");
    broken->setAttribute ("number", 5);
    // Snapshot 5 gets a single instance with nothing but the model number 9, next to the intact
    // snapshot 2.
    broken->createNewChildElement ("INSTANCE")->setAttribute ("model", 9);
    settings->setValue ("snapshots", xml.get());
    // Writes the edit to disk at once, so a failed save stops the test here rather than showing up
    // as a missing notice later.
    ASSERT_TRUE (settings->saveIfNeeded());

    restart();
    EXPECT_NE (host->getSessionNotice(), "") << "the user hears of what could not be read";
    ASSERT_EQ (host->getSnapshots().all().size(), 1u);
    EXPECT_NE (host->getSnapshots().find (2), nullptr);
    // The dot before the star keeps the settings file itself out of the count.
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false, "Sonolve.settings.*").size(), 1) << "a copy keeps the rest";
}
