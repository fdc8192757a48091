// The remote control in this process, over real UDP: what it carries out, what it refuses (each
// refusal answered once, nothing changed), and how it holds up when asked too much at once.

#include "MessageDispatch.h"
#include "SNAudioProcessor.h"
#include "SNOscRemote.h"
#include "SNStandaloneHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
/** A UDP client of the remote, as a desk would be. */
struct Client
{
    // Port 0 lets the system pick a free port, so the nine clients of the subscriber test can
    // exist side by side. Binding comes before any send because the answers arrive at this port.
    Client() { EXPECT_TRUE (socket.bindToPort (0, "127.0.0.1")); }

    // Sends one datagram and changes nothing in the session by itself: the test thread is also the
    // message thread, so requests are carried out once receive() dispatches messages. A test has
    // to call receive() between a send and the checks on the host.
    void send (int port, const std::vector<std::uint8_t>& packet)
    {
        // An empty packet goes out as a datagram of length zero, which the malformed-packet cases
        // rely on.
        socket.write ("127.0.0.1", port, packet.data(), (int) packet.size());
    }

    /** Whatever arrives while the message thread runs for the time given. */
    std::vector<osc::Message> receive (int milliseconds)
    {
        std::vector<osc::Message> messages;
        std::vector<std::uint8_t> buffer (65536);
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
        // Runs for the whole time given, even after an answer has come. That is what lets tests
        // prove silence, or exactly one answer: a surplus message within the time would be
        // collected as well.
        while (juce::Time::getMillisecondCounter() < end)
        {
            // Dispatching and reading have to alternate: the remote's work on the message thread
            // produces the answers that the inner loop then picks up.
            dispatchPendingMessages();
            // Returns 1 when a datagram is waiting, and 0 after 5 ms without one, which hands
            // control back to the dispatching. The inner loop empties the socket first, so a burst
            // of answers is read in one go.
            while (socket.waitUntilReady (true, 5) == 1)
            {
                // The last argument makes the read return with one datagram instead of blocking
                // until the buffer is full. The 65536 bytes hold the largest UDP payload, so
                // nothing is cut off.
                const int size = socket.read (buffer.data(), (int) buffer.size(), false);
                std::string why;
                if (size > 0)
                {
                    // Decoding appends to the list, so the messages of several datagrams end up in
                    // one vector in order of arrival. An answer that is not valid OSC fails the
                    // test here, with the decoder's reason.
                    EXPECT_TRUE (osc::decodePacket (buffer.data(), (std::size_t) size, messages, why)) << why;
                }
            }
        }
        return messages;
    }

    juce::DatagramSocket socket { false };
};

// A fresh host with one instance, a remote listening on it and one client, made anew for each
// test, so neither instances, snapshots nor error allowances carry over from one test to the next.
struct Remote : ::testing::Test
{
    void SetUp() override
    {
        SNOscRemote::Settings settings;
        settings.port = 0; // any free port
        // start() returns the reason for a failure and an empty string on success. A fatal failure
        // in SetUp() keeps the test body from running, so no test sends to port 0.
        ASSERT_EQ (remote.start (settings), "");
        ASSERT_GT (remote.getPort(), 0);
    }

    void send (const osc::Message& message) { client.send (remote.getPort(), osc::encodeMessage (message)); }

    /** Everything a user could see of the session. */
    juce::String session() const
    {
        // Builds one comparable line: the number of instances, then for each its model, bypass,
        // amount, channels and name. Two equal texts mean that none of these changed. Snapshots
        // are not part of it, so tests about them ask the host itself.
        juce::String text (host.getNumInstances());
        for (int i = 0; i < host.getNumInstances(); ++i)
        {
            auto* processor = host.getInstanceProcessor (i);
            text << " | " << getDereverbModelName (processor->getModel()) << " " << (int) processor->bypassParam->get() << " "
                 << processor->amountParam->get() << " " << host.getInstance (i).inputChannel << ">" << host.getInstance (i).outputChannel
                 << " \"" << processor->getInstanceName() << "\"";
        }
        return text;
    }

    SNStandaloneHost host { nullptr };
    // Declared after the host it refers to, so it is destroyed before it. Swapping the two would
    // leave the remote with a reference to a dead host while it shuts down.
    SNOscRemote remote { host };
    Client client;
};

osc::Message message (const char* address, std::vector<osc::Argument> arguments = {}) { return { address, std::move (arguments) }; }

/** The messages in one bundle, to be carried out at once. */
std::vector<std::uint8_t> bundle (const std::vector<osc::Message>& messages)
{
    // The 16-byte header: "#bundle" with its terminating zero, then an eight-byte time tag. OSC
    // gives the tag value 1 the meaning "immediately".
    std::vector<std::uint8_t> packet { '#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    for (const auto& m : messages)
    {
        const auto element = osc::encodeMessage (m);
        // Each element is preceded by its size as four bytes, highest first: a message of 300
        // bytes gets 0, 0, 1, 44. The cast keeps the low eight bits of each shifted value.
        for (int shift = 24; shift >= 0; shift -= 8)
            packet.push_back ((std::uint8_t) (element.size() >> shift));
        packet.insert (packet.end(), element.begin(), element.end());
    }
    return packet;
}
} // namespace

TEST_F (Remote, ChangesGoThroughTheSettersTheWindowUses)
{
    ASSERT_EQ (host.getNumInstances(), 1);
    auto* processor = host.getInstanceProcessor (0);

    // Counts what a plug-in host would hear. A parameter written past the usual setters would
    // change its value without raising these counts.
    struct Heard : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++changes; }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++gestures; }
        int changes = 0, gestures = 0;
    } heard;
    // The listener lives on this stack frame, so it must be removed before the function returns.
    // Up to removeListener() the checks are EXPECTs for that reason: a failed ASSERT would return
    // early and leave the processor with a dangling pointer.
    processor->addListener (&heard);

    send (message ("/sonolve/instance/1/amount", { osc::floatArgument (55.0f) }));
    send (message ("/sonolve/instance/1/bypass", { osc::intArgument (1) }));
    // Lower case on purpose: the model name is matched without regard to case, as "Full" below and
    // "lite" here are both accepted.
    send (message ("/sonolve/instance/1/model", { osc::stringArgument ("lite") }));
    // The spaces at both ends are trimmed and the two-byte UTF-8 character survives, as the
    // comparison below shows.
    send (message ("/sonolve/instance/1/name", { osc::stringArgument ("  Lead vocal \xc3\xa9  ") }));
    EXPECT_TRUE (client.receive (300).empty()); // success is silent
    // The address takes a percentage while the parameter holds a fraction: 55 becomes 0.55.
    EXPECT_NEAR (processor->amountParam->get(), 0.55f, 1.0e-6f);
    EXPECT_TRUE (processor->bypassParam->get());
    EXPECT_EQ (processor->getModel(), DereverbModel::Lite);
    EXPECT_EQ (processor->getInstanceName(), juce::String::fromUTF8 ("Lead vocal \xc3\xa9"));
    EXPECT_EQ (host.getInstanceLabel (0), processor->getInstanceName());
    // Four messages, two changes: amount and bypass are parameters, model and name are not. Each
    // of the two is wrapped in its own gesture, hence two gestures as well.
    EXPECT_EQ (heard.changes, 2);
    EXPECT_EQ (heard.gestures, 2);
    processor->removeListener (&heard);

    send (message ("/sonolve/add", { osc::stringArgument ("Full") }));
    send (message ("/sonolve/add"));
    // Nothing is expected back; the call is there to have both additions carried out before the
    // instances are counted.
    client.receive (200);
    ASSERT_EQ (host.getNumInstances(), 3);
    // Positions shift when an instance goes, so the order of these messages matters. Position 2 is
    // named while the old first instance still exists; removing position 1 then makes "Guitar" the
    // first and the unnamed one the second.
    send (message ("/sonolve/instance/2/name", { osc::stringArgument ("Guitar") }));
    send (message ("/sonolve/remove", { osc::intArgument (1) }));
    send (message ("/sonolve/query"));
    const auto answers = client.receive (300);
    // One message with the count, then one for each of the two remaining instances.
    ASSERT_EQ (answers.size(), 3u);
    EXPECT_EQ (answers[0].address, "/sonolve/instances");
    EXPECT_EQ (answers[0].arguments[0].intValue, 2);
    for (int i = 1; i <= 2; ++i)
    {
        const auto& answer = answers[(std::size_t) i];
        EXPECT_EQ (answer.address, "/sonolve/instance");
        ASSERT_EQ (answer.arguments.size(), 10u);
        EXPECT_EQ (answer.arguments[0].intValue, i);
        // Both additions show "Full", the one that named the model and the one without an
        // argument, although the instance present at the time was Lite.
        EXPECT_EQ (answer.arguments[1].stringValue, "Full");
        EXPECT_EQ (answer.arguments[2].intValue, 0);
        // Reported as a percentage again, so the value can be sent back to the amount address as
        // it is.
        EXPECT_FLOAT_EQ (answer.arguments[3].floatValue, 100.0f);
        EXPECT_EQ (answer.arguments[4].intValue, 1);
        EXPECT_EQ (answer.arguments[5].intValue, 1);
        EXPECT_EQ (answer.arguments[8].stringValue, i == 1 ? "Guitar" : "");
    }
    // An instance without a name is labelled by its position, while the named one above was
    // labelled by its name.
    EXPECT_EQ (host.getInstanceLabel (1), "#2");
}

TEST_F (Remote, EveryBadRequestGetsOneErrorAndChangesNothing)
{
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // Each request is wrong in one respect. Values just beyond a limit (120.0001, 33 characters,
    // snapshot 129) pin the limit itself. The texts of 60000 characters still fit one UDP
    // datagram, so they reach the remote whole and its answer has to shorten them.
    const struct
    {
        osc::Message request;
        // A fragment that the error text must contain, not the whole text, so wording around it
        // may change without touching the table.
        const char* answerContains;
    } cases[] = {
        { message ("/sonolve/nothing"), "unknown address /sonolve/nothing" },
        { message ("/other/instance/1/amount", { osc::floatArgument (50) }), "unknown address" },
        { message ("/sonolve/instance/1/volume", { osc::floatArgument (50) }), "unknown address" },
        { message ("/sonolve/instance/1/amount/more", { osc::floatArgument (50) }), "unknown address" },
        { message ("/sonolve/instance/0/amount", { osc::floatArgument (50) }), "there is no instance 0 (there are 1)" },
        { message ("/sonolve/instance/2/amount", { osc::floatArgument (50) }), "there is no instance 2" },
        { message ("/sonolve/instance/-1/amount", { osc::floatArgument (50) }), "there is no instance -1" },
        { message ("/sonolve/instance/one/amount", { osc::floatArgument (50) }), "there is no instance one" },
        { message ("/sonolve/instance/99999999999/amount", { osc::floatArgument (50) }), "there is no instance" },
        { message ("/sonolve/instance/1/amount", { osc::stringArgument ("50") }), "wants a percentage (f), got 's'" },
        { message ("/sonolve/instance/1/amount"), "got none" },
        { message ("/sonolve/instance/1/amount", { osc::floatArgument (50), osc::floatArgument (60) }), "got 'ff'" },
        { message ("/sonolve/instance/1/amount", { osc::floatArgument (-0.5f) }), "wants 0 to 120" },
        { message ("/sonolve/instance/1/amount", { osc::floatArgument (120.5f) }), "wants 0 to 120" },
        { message ("/sonolve/instance/1/amount", { osc::floatArgument (120.0001f) }), "wants 0 to 120, got 120.0001" },
        { message ("/sonolve/instance/1/amount", { osc::floatArgument (nan) }), "wants 0 to 120" },
        { message ("/sonolve/instance/1/bypass", { osc::intArgument (2) }), "wants 1 or 0, got 2" },
        { message ("/sonolve/instance/1/bypass", { osc::floatArgument (1) }), "got 'f'" },
        { message ("/sonolve/instance/1/model", { osc::stringArgument ("Medium") }), "no model is called \"Medium\"" },
        { message ("/sonolve/instance/1/model", { osc::intArgument (1) }), "wants a model name (s)" },
        { message ("/sonolve/instance/1/model", { osc::stringArgument ("F\xffll") }), "no model is called \"F\\xffll\"" },
        { message ("/sonolve/instance/1/model", { osc::stringArgument (std::string (60000, 'L')) }), "no model is called \"LLLL" },
        { message (("/sonolve/" + std::string (60000, 'a')).c_str()), "unknown address /sonolve/aaaa" },
        { message ("/sonolve/instance/1/input", { osc::intArgument (1) }), "no audio device is open" },
        { message ("/sonolve/instance/1/output", { osc::stringArgument ("1") }), "wants a channel number (i)" },
        { message ("/sonolve/instance/1/name", { osc::intArgument (1) }), "wants a name (s)" },
        { message ("/sonolve/instance/1/name", { osc::stringArgument (std::string (33, 'n')) }), "at most 32 characters, this one 33" },
        { message ("/sonolve/instance/1/name", { osc::stringArgument ("Lead\nvocal") }), "no control characters" },
        { message ("/sonolve/instance/1/name", { osc::stringArgument ("Lead \xff") }), "the name \"Lead \\xff\" is not UTF-8 text" },
        { message ("/sonolve/add", { osc::intArgument (3) }), "wants no argument or a model name (s)" },
        { message ("/sonolve/add", { osc::stringArgument ("Heavy") }), "no model is called \"Heavy\"" },
        { message ("/sonolve/remove", { osc::intArgument (0) }), "there is no instance 0" },
        { message ("/sonolve/remove", { osc::intArgument (2) }), "there is no instance 2" },
        { message ("/sonolve/remove", { osc::stringArgument ("1") }), "wants the instance's position (i)" },
        { message ("/sonolve/remove"), "got none" },
        { message ("/sonolve/query", { osc::intArgument (1) }), "wants no argument" },
        { message ("/sonolve/subscribe", { osc::intArgument (2) }), "wants 1 or 0, got 2" },
        { message ("/sonolve/subscribe", { osc::stringArgument ("on") }), "wants 1 or 0 (i)" },
        { message ("/sonolve/snapshot/recall", { osc::intArgument (0) }), "wants a snapshot from 1 to 128, got 0" },
        { message ("/sonolve/snapshot/store", { osc::intArgument (129) }), "wants a snapshot from 1 to 128, got 129" },
        { message ("/sonolve/snapshot/recall", { osc::intArgument (9) }), "there is no snapshot 9" },
        { message ("/sonolve/snapshot/delete", { osc::intArgument (9) }), "there is no snapshot 9" },
        { message ("/sonolve/snapshot/recall", { osc::stringArgument ("1") }), "wants a snapshot number (i)" },
        { message ("/sonolve/snapshot/store", { osc::intArgument (1), osc::intArgument (2) }), "an optional name (i or is)" },
        { message ("/sonolve/snapshot/store", { osc::intArgument (1), osc::stringArgument (std::string (33, 's')) }),
          "a snapshot's name has at most 32 characters" },
        { message ("/sonolve/snapshot/store", { osc::intArgument (1), osc::stringArgument ("\xc3") }), "is not UTF-8 text" },
        { message ("/sonolve/snapshot/list", { osc::intArgument (1) }), "wants no argument" },
        { message ("/sonolve/snapshot/other", { osc::intArgument (1) }), "unknown address /sonolve/snapshot/other" },
    };

    // Taken once for all cases: as no request may change anything, each one is compared with the
    // same starting state, and a change that slipped through would show at the case that made it.
    const auto before = session();
    for (const auto& c : cases)
    {
        send (c.request);
        // The wait also paces the errors. One case every 120 ms makes about eight errors a second
        // from this one sender, which has to stay within kErrorsPerSecond; a much shorter wait
        // would have refusals held back and the count of one fail.
        const auto answers = client.receive (120);
        // Fatal, because the lines below index the first answer and an empty list has none.
        ASSERT_EQ (answers.size(), 1u) << c.request.address;
        EXPECT_EQ (answers[0].address, "/sonolve/error") << c.request.address;
        ASSERT_EQ (answers[0].arguments.size(), 1u);
        EXPECT_NE (answers[0].arguments[0].stringValue.find (c.answerContains), std::string::npos)
            << c.request.address << ": " << answers[0].arguments[0].stringValue;
        EXPECT_EQ (session(), before) << c.request.address;
    }

    // Bytes that are no OSC at all, and a truncated message.
    for (const std::vector<std::uint8_t>& packet : { std::vector<std::uint8_t> {}, std::vector<std::uint8_t> { 'x', 'y', 'z' },
                                                     std::vector<std::uint8_t> { '/', 'a', 0, 0, ',', 'i', 0, 0 } })
    {
        // The third packet has the address "/a" and announces an integer with ",i", but ends
        // before the integer's four bytes.
        client.send (remote.getPort(), packet);
        const auto answers = client.receive (120);
        ASSERT_EQ (answers.size(), 1u);
        // rfind() with position 0 looks at the start of the text alone, so this tests for a
        // prefix.
        EXPECT_EQ (answers[0].arguments[0].stringValue.rfind ("malformed packet: ", 0), 0u) << answers[0].arguments[0].stringValue;
        EXPECT_EQ (session(), before);
    }
}

TEST_F (Remote, ErrorsToOneSenderAreRateLimited)
{
    // Three times the allowance is sent in one burst. Sending and the 400 ms of listening stay
    // within one second, so exactly one second's allowance may come back; listening for longer
    // could let errors of a next second in.
    for (int i = 0; i < 3 * SNOscRemote::kErrorsPerSecond; ++i)
        send (message ("/sonolve/nothing"));
    EXPECT_EQ ((int) client.receive (400).size(), SNOscRemote::kErrorsPerSecond);
}

TEST_F (Remote, SubscribersGetMetersAndAtMostEightAreKept)
{
    // Held by pointer because a client owns a socket, which cannot be copied as the vector grows.
    std::vector<std::unique_ptr<Client>> clients;
    // One client more than there are places. Each has its own port, and that is how the remote
    // tells subscribers on one machine apart.
    for (int i = 0; i < SNOscRemote::kMaxSubscribers + 1; ++i)
    {
        clients.push_back (std::make_unique<Client>());
        clients.back()->send (remote.getPort(), osc::encodeMessage (message ("/sonolve/subscribe", { osc::intArgument (1) })));
    }
    // Renewing is no new subscription.
    clients[0]->send (remote.getPort(), osc::encodeMessage (message ("/sonolve/subscribe", { osc::intArgument (1) })));

    // The first client's second request arrives when all places are taken. Were it counted as a
    // new subscription, an error would be among these messages and the address check below would
    // fail.
    const auto first = clients[0]->receive (550);
    int meters = 0;
    for (const auto& m : first)
    {
        ASSERT_EQ (m.address, "/sonolve/meter");
        ASSERT_EQ (m.arguments.size(), 5u);
        EXPECT_EQ (m.arguments[0].intValue, 1);
        EXPECT_TRUE (m.arguments[3].floatValue > 0.0f && m.arguments[3].floatValue <= 1.0f);
        ++meters;
    }
    // About five are due in 550 ms; the bounds leave two either way for timing on a busy machine.
    EXPECT_GE (meters, 3); // ten a second
    EXPECT_LE (meters, 7);

    // The refusal was produced while the first client was receiving and has been waiting in this
    // client's socket since. Exactly one message also proves that no meters were sent to it.
    const auto refused = clients.back()->receive (100);
    ASSERT_EQ (refused.size(), 1u);
    EXPECT_EQ (refused[0].address, "/sonolve/error");
    EXPECT_NE (refused[0].arguments[0].stringValue.find ("8 subscribers already"), std::string::npos);

    clients[0]->send (remote.getPort(), osc::encodeMessage (message ("/sonolve/subscribe", { osc::intArgument (0) })));
    // Takes in the meters sent before the cancellation was carried out and discards them; without
    // this they would be counted against the silence checked next.
    clients[0]->receive (150);
    // At ten a second, some three meters would arrive in this time if the subscription were still
    // alive.
    EXPECT_TRUE (clients[0]->receive (300).empty());
    // The client refused before now gets the place that has become free.
    clients.back()->send (remote.getPort(), osc::encodeMessage (message ("/sonolve/subscribe", { osc::intArgument (1) })));
    EXPECT_FALSE (clients.back()->receive (300).empty());
}

TEST_F (Remote, WhatDoesNotFitIsDroppedAndTheRestStillWorks)
{
    // The message thread does nothing while the flood arrives: the queue fills and the rest is dropped.
    const auto packet = osc::encodeMessage (message ("/sonolve/instance/1/amount", { osc::floatArgument (40.0f) }));
    // With nobody dispatching, at most one queue's capacity can wait, so three times as many must
    // overflow it. Calling receive() inside this loop would drain the queue and defeat the test.
    for (std::size_t i = 0; i < 3 * SNOscRemote::kQueueCapacity; ++i)
    {
        client.send (remote.getPort(), packet);
        if (i % 64 == 0)
            juce::Thread::sleep (1); // let the receiver keep up with the socket's buffer
    }
    // Gives the receiving thread time to take the last datagrams from the socket before the
    // counter is read.
    juce::Thread::sleep (200);
    EXPECT_GT (remote.getDroppedMessages(), 0u);

    // Works off what was queued. The query must come after this, since a full queue would drop it
    // like the rest.
    client.receive (500);
    send (message ("/sonolve/query"));
    const auto answers = client.receive (200);
    // One message with the count and one for the single instance.
    ASSERT_EQ (answers.size(), 2u);
    EXPECT_FLOAT_EQ (answers[1].arguments[3].floatValue, 40.0f);
}

TEST_F (Remote, ABundleIsCarriedOutWholeOrNotAtAll)
{
    const auto amount = [] (const char* address, float percent) { return message (address, { osc::floatArgument (percent) }); };

    // One message cannot be carried out: none is, and the answer says why.
    const auto before = session();
    // Starting with one instance, the addition would make two, so position 3 is refused with
    // "there are 2". The count in the answer is thus the one the bundle would have reached, while
    // the session still has one instance and its old amount.
    client.send (remote.getPort(), bundle ({ amount ("/sonolve/instance/1/amount", 30.0f), message ("/sonolve/add"),
                                             amount ("/sonolve/instance/3/amount", 30.0f) }));
    const auto answers = client.receive (200);
    // One answer for the whole bundle, not one for each of its three messages.
    ASSERT_EQ (answers.size(), 1u);
    EXPECT_NE (answers[0].arguments[0].stringValue.find ("there is no instance 3 (there are 2)"), std::string::npos)
        << answers[0].arguments[0].stringValue;
    EXPECT_NE (answers[0].arguments[0].stringValue.find ("nothing of its bundle was carried out"), std::string::npos);
    EXPECT_EQ (session(), before);

    // Each message is checked against the list as the ones before it leave it.
    client.send (remote.getPort(), bundle ({ message ("/sonolve/add"), amount ("/sonolve/instance/2/amount", 30.0f),
                                             amount ("/sonolve/instance/1/amount", 40.0f) }));
    EXPECT_TRUE (client.receive (200).empty());
    // Two, not three: the addition in the refused bundle left nothing behind.
    ASSERT_EQ (host.getNumInstances(), 2);
    EXPECT_NEAR (host.getInstanceProcessor (0)->amountParam->get(), 0.4f, 1.0e-6f);
    // Position 2 exists solely through the addition earlier in the same bundle.
    EXPECT_NEAR (host.getInstanceProcessor (1)->amountParam->get(), 0.3f, 1.0e-6f);
}

TEST_F (Remote, SnapshotsAreStoredListedRecalledAndDeleted)
{
    const auto amount = [] (int position, float percent) {
        return message (("/sonolve/instance/" + std::to_string (position) + "/amount").c_str(), { osc::floatArgument (percent) });
    };
    const auto snapshot = [] (const char* what, int number) { return message (what, { osc::intArgument (number) }); };

    send (amount (1, 40.0f));
    send (message ("/sonolve/snapshot/store", { osc::intArgument (1), osc::stringArgument ("Verse") }));
    EXPECT_TRUE (client.receive (200).empty()) << "storing is silent";
    // Moves the amount away from the stored 40 %, so that the recall has something visible to
    // restore.
    send (amount (1, 90.0f));
    send (snapshot ("/sonolve/snapshot/recall", 1));
    auto answers = client.receive (200);
    ASSERT_EQ (answers.size(), 1u);
    EXPECT_EQ (answers[0].address, "/sonolve/snapshot/recalled");
    EXPECT_EQ (answers[0].arguments[0].intValue, 1);
    EXPECT_EQ (answers[0].arguments[1].stringValue, "") << "nothing is missing";
    EXPECT_NEAR (host.getInstanceProcessor (0)->amountParam->get(), 0.4f, 1.0e-6f);

    // A snapshot of an instance the session loses since: the others are recalled, the answer says so.
    send (message ("/sonolve/add"));
    // Stored without a name, which is optional. The snapshot holds two instances, the first at the
    // 40 % just recalled.
    send (message ("/sonolve/snapshot/store", { osc::intArgument (2) }));
    send (message ("/sonolve/remove", { osc::intArgument (2) }));
    send (amount (1, 70.0f));
    send (snapshot ("/sonolve/snapshot/recall", 2));
    answers = client.receive (300);
    ASSERT_EQ (answers.size(), 1u);
    // The lost instance had no name, so it is reported by its position label.
    EXPECT_EQ (answers[0].arguments[1].stringValue, "not in the session any more: #2");
    EXPECT_NEAR (host.getInstanceProcessor (0)->amountParam->get(), 0.4f, 1.0e-6f);

    send (snapshot ("/sonolve/snapshot/delete", 2));
    send (message ("/sonolve/snapshot/list"));
    answers = client.receive (300);
    // Deleting is silent, so both messages belong to the list: the count, now 1, and the entry for
    // the remaining snapshot.
    ASSERT_EQ (answers.size(), 2u);
    EXPECT_EQ (answers[0].address, "/sonolve/snapshots");
    EXPECT_EQ (answers[0].arguments[0].intValue, 1);
    EXPECT_EQ (answers[1].address, "/sonolve/snapshot");
    EXPECT_EQ (answers[1].arguments[0].intValue, 1);
    EXPECT_EQ (answers[1].arguments[1].stringValue, "Verse");
    EXPECT_EQ (answers[1].arguments[2].intValue, 1);

    // In a bundle, a snapshot an earlier message stores can be recalled; a bundle that cannot be
    // carried out whole stores nothing.
    client.send (remote.getPort(), bundle ({ snapshot ("/sonolve/snapshot/store", 5), snapshot ("/sonolve/snapshot/recall", 5) }));
    answers = client.receive (200);
    // The store is silent and the recall answers, which makes one message for the two requests.
    ASSERT_EQ (answers.size(), 1u);
    EXPECT_EQ (answers[0].address, "/sonolve/snapshot/recalled");
    client.send (remote.getPort(), bundle ({ snapshot ("/sonolve/snapshot/store", 6), snapshot ("/sonolve/snapshot/delete", 1),
                                             snapshot ("/sonolve/snapshot/recall", 1) }));
    answers = client.receive (200);
    ASSERT_EQ (answers.size(), 1u);
    // Snapshot 1 does exist in the session, but the message before this one deletes it, so within
    // the bundle the recall finds nothing. The refusal takes the whole bundle with it: 6 is not
    // stored and 1 is not deleted, as the two lookups below show.
    EXPECT_NE (answers[0].arguments[0].stringValue.find ("there is no snapshot 1"), std::string::npos);
    EXPECT_EQ (host.getSnapshots().find (6), nullptr);
    EXPECT_NE (host.getSnapshots().find (1), nullptr);
}

TEST (RemoteOptions, ListensOnlyOnTheAddressAsked)
{
    SNStandaloneHost host { nullptr };
    const struct
    {
        const char* address;
        const char* refusal; // "" when it listens
    } cases[] = {
        { "127.0.0.1", "" },
        { "0.0.0.0", "" },
        { "::1", "the IPv6 address \"::1\"" },
        { "::", "the IPv6 address \"::\"" },
        { "255.255.255.255", "\"255.255.255.255\": it is a broadcast" },
        { "224.0.0.1", "\"224.0.0.1\": it is a broadcast or multicast" },
        { "somehost", "\"somehost\": it is not a numeric IPv4 address" },
        { "127.1", "\"127.1\": it is not a numeric IPv4 address" },
        { "", "\"\": it is not a numeric IPv4 address" },
        { "192.0.2.1", "cannot listen for OSC on 192.0.2.1:0" }, // not this machine's
    };
    for (const auto& c : cases)
    {
        // A new remote for each case, so that getPort() returning 0 after a refusal says something
        // about this start and is not mixed up with a port from the case before.
        SNOscRemote remote { host };
        SNOscRemote::Settings settings;
        settings.bindAddress = c.address;
        const auto error = remote.start (settings);
        if (juce::String (c.refusal).isEmpty())
        {
            EXPECT_EQ (error, "") << c.address;
            EXPECT_GT (remote.getPort(), 0) << c.address;
        }
        else
        {
            EXPECT_TRUE (error.contains (c.refusal)) << c.address << ": " << error;
            EXPECT_EQ (remote.getPort(), 0) << c.address;
        }
    }
}

TEST (RemoteOptions, ErrorsQuoteAShortPrefixOfWhatTheyWereSent)
{
    // Given as UTF-8 bytes through CharPointer_UTF8, because a juce::String made from a plain char
    // literal expects ASCII.
    const juce::String ellipsis (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    const struct
    {
        // A std::string, since the input is raw bytes as they came in and need not be valid UTF-8;
        // the result is text that can always be shown.
        std::string text;
        juce::String shown;
    } cases[] = {
        { "Medium", "\"Medium\"" },
        { "", "\"\"" },
        { std::string (60000, 'x'), "\"" + juce::String::repeatedString ("x", 40) + ellipsis + "\"" },
        { std::string (40, 'x'), "\"" + juce::String::repeatedString ("x", 40) + "\"" },
        { "F\xff"
          "ll",
          "\"F\\xffll\"" }, // not UTF-8
        { "\xc3\xa9t\xc3", "\"" + juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")) + "t\\xc3\"" }, // cut in a sequence
        { "a\nb", "\"a\\x0ab\"" },
        { "a\\x41", "\"a\\\\x41\"" },
    };
    // Forty characters are quoted whole, and a longer text gets the ellipsis after its fortieth.
    // Bytes that form no character are written as \x and two digits, so a valid two-byte character
    // followed by "t" and a lone 0xc3 keeps the first two and ends in \xc3. A backslash is
    // doubled, so a sent "\x41" cannot be mistaken for an escaped byte.
    for (const auto& c : cases)
        EXPECT_EQ (SNOscRemote::quoted (c.text), c.shown) << c.text.size();
}
