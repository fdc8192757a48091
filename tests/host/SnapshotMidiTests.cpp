// Program changes recall snapshots: on the chosen channel or any, from a JACK MIDI port of the
// program's own that a desk's interface connects to.

#include "JackServer.h"
#include "MessageDispatch.h"
#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace
{
/** A desk's MIDI output on the test server: sends the program changes it is given. */
class MidiSender
{
public:
    MidiSender()
    {
        client = jack_client_open ("sonolve-test-desk", JackNoStartServer, nullptr);
        if (client == nullptr)
            return;
        port = jack_port_register (client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback (client, process, this);
        jack_activate (client);
    }

    ~MidiSender()
    {
        if (client != nullptr)
            jack_client_close (client);
    }

    bool connect (const std::string& destination)
    {
        return client != nullptr && jack_connect (client, jack_port_name (port), destination.c_str()) == 0;
    }

    /** One program change (channel 1 to 16), sent in the next cycle. */
    void programChange (int channel, int program)
    {
        pending.store (((channel - 1) << 8) | program);
        while (pending.load() >= 0)
            juce::Thread::sleep (1);
    }

private:
    static int process (jack_nframes_t frames, void* self)
    {
        auto& me = *static_cast<MidiSender*> (self);
        auto* buffer = jack_port_get_buffer (me.port, frames);
        jack_midi_clear_buffer (buffer);
        if (const int change = me.pending.load(); change >= 0)
        {
            const unsigned char bytes[2] = { (unsigned char) (0xc0 | (change >> 8)), (unsigned char) (change & 0x7f) };
            jack_midi_event_write (buffer, 0, bytes, 2);
            me.pending.store (-1);
        }
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    std::atomic<int> pending { -1 };
};

struct SnapshotMidi : ::testing::Test
{
    void SetUp() override
    {
        host.addInstance (0, 0, nullptr, DereverbModel::Lite);
        // Snapshot n holds amount n percent on the first instance.
        for (int number : { 1, 5, 128 })
        {
            amount (number / 100.0f);
            ASSERT_EQ (host.storeSnapshot (number, {}), "");
        }
        amount (1.0f);
        host.getSnapshotMidi().onRecall = [this] (int number, const juce::String& note) { heard.add (juce::String (number) + ":" + note); };
    }

    void amount (float value)
    {
        auto& parameter = *host.getInstanceProcessor (0)->amountParam;
        parameter.setValueNotifyingHost (parameter.convertTo0to1 (value));
    }

    float amountNow() const { return host.getInstanceProcessor (0)->amountParam->get(); }

    SNStandaloneHost host { nullptr };
    juce::StringArray heard;
};
} // namespace

TEST_F (SnapshotMidi, ProgramChangesOnTheChosenChannelRecall)
{
    ASSERT_EQ (host.setSnapshotMidi ({}, 2), "");
    const struct
    {
        int channel, program;
        juce::String heard; // "" when ignored
        float amount; // after it
    } steps[] = {
        { 2, 4, "5:", 0.05f }, // program 4 is snapshot 5
        { 3, 0, "", 0.05f }, // another channel: ignored
        { 2, 127, "128:", 1.2f }, // the last snapshot (its amount, 1.28, was held to 120 %)
        { 2, 9, "10:there is no snapshot 10", 1.2f }, // nothing stored there: nothing changes
    };
    for (const auto& step : steps)
    {
        heard.clear();
        host.getSnapshotMidi().handleProgramChange (step.channel, step.program);
        EXPECT_EQ (heard.joinIntoString ("|"), step.heard) << step.channel << "/" << step.program;
        EXPECT_NEAR (amountNow(), step.amount, 1.0e-5f) << step.channel << "/" << step.program;
    }

    // Channel 0 is any channel; one past 16 is refused and listens to nothing.
    ASSERT_EQ (host.setSnapshotMidi ({}, 0), "");
    host.getSnapshotMidi().handleProgramChange (16, 0);
    EXPECT_NEAR (amountNow(), 0.01f, 1.0e-5f);
    EXPECT_NE (host.setSnapshotMidi ({}, 17), "");
    EXPECT_NE (host.setSnapshotMidi ("no such input", 1), "");
    EXPECT_EQ (host.getSnapshotMidi().getInput(), "");
}

TEST_F (SnapshotMidi, TheJackPortTakesTheDesksProgramChanges)
{
    ASSERT_NE (jackServer, nullptr);
    ASSERT_TRUE (jackServer->isRunning());
    ASSERT_EQ (host.setSnapshotMidi (SNSnapshotMidi::kJackInput, 1), "");
    ASSERT_TRUE (host.getSnapshotMidi().isJackPortOpen());

    MidiSender desk;
    ASSERT_TRUE (desk.connect (std::string (SNSnapshotMidi::kJackClientName) + ":" + SNSnapshotMidi::kJackPortName));
    desk.programChange (2, 0); // another channel
    desk.programChange (1, 4);
    for (int i = 0; i < 500 && heard.isEmpty(); ++i) // the server's cycles can wait on a busy machine
    {
        juce::Thread::sleep (10);
        dispatchPendingMessages();
        host.getSnapshotMidi().timerCallback();
    }
    EXPECT_EQ (heard.joinIntoString ("|"), "5:");
    EXPECT_NEAR (amountNow(), 0.05f, 1.0e-5f);
}
