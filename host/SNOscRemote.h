#pragma once

#include "OscPacket.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class SNStandaloneHost;

/** Remote control over OSC (UDP), so that a program without a display can be run from the desk.

    A thread of its own receives and decodes packets into a bounded queue; everything they ask
    for happens on the message thread, through the same calls the window makes (parameters
    through their host-notifying setters, model switches through the processor, channels and
    instances through the host), so the window and the saved session follow as after a click.
    Nothing of it runs on the audio thread. When the message thread falls behind, the receiver
    drops what does not fit in the queue rather than letting it grow.

    Addresses (instances by their 1-based position in the list; channels 1-based):
        /sonolve/instance/N/bypass i (0 or 1)      /sonolve/instance/N/amount f (0 to 120)
        /sonolve/instance/N/model s (Full, Lite)   /sonolve/instance/N/input i, .../output i
        /sonolve/add [s model]   /sonolve/remove i N   /sonolve/query   /sonolve/subscribe i (1 or 0)
    Answers go to the sender's address, at its port or at the reply port when one is set:
        /sonolve/instances i count, then per instance
        /sonolve/instance i position, s model, i bypass, f amount, i input, i output, i dropped frames, i behind
        /sonolve/meter i position, f input peak, f output peak, f mean mask gain (each subscriber, 10 times a second)
        /sonolve/error s why (at most kErrorsPerSecond to one destination)
*/
class SNOscRemote : private juce::Thread,
                    private juce::AsyncUpdater,
                    private juce::Timer
{
public:
    struct Settings
    {
        int port = 0; // 0: off (start() then takes any free port, for tests)
        juce::String bindAddress { "127.0.0.1" };
        int replyPort = 0; // 0: answer at the port the sender sent from
    };

    /** Text from a request or a command line as errors show it: its first 40 characters and
        "…" when there is more (an error quoting all of a 60,000-byte request would not fit a
        datagram), bytes that are not UTF-8 or are control characters as \xNN. */
    static juce::String shortened (const std::string& text);
    /** The same in double quotes. */
    static juce::String quoted (const std::string& text);

    struct Sender
    {
        juce::String address;
        int port = 0;
        bool operator<(const Sender& other) const
        {
            return address != other.address ? address < other.address : port < other.port;
        }
        bool operator== (const Sender& other) const { return address == other.address && port == other.port; }
    };

    static constexpr int kMaxSubscribers = 8;
    static constexpr double kSubscriptionSeconds = 60.0;
    static constexpr int kMeterHz = 10;
    static constexpr int kErrorsPerSecond = 20;
    static constexpr std::size_t kQueueCapacity = 2048;
    static constexpr int kMaxInstancesAdded = 256; // more instances than any interface has channels

    explicit SNOscRemote (SNStandaloneHost& host);
    ~SNOscRemote() override;

    /** Listens as the settings say; "" when it does, otherwise why not. Only an IPv4 address of
        this machine (or 0.0.0.0, all of them) is listened on: the socket cannot take IPv6, and
        a broadcast or multicast address would let anyone on the network reach the show.
        Message thread. */
    juce::String start (const Settings& settings);

    /** The UDP port it listens on (0 before start). */
    int getPort() const { return boundPort; }

    /** Messages the receiver dropped because the queue was full. Any thread. */
    std::uint64_t getDroppedMessages() const { return droppedMessages.load(); }

    /** Carries out the messages of one packet as if they had come from sender: all of them
        when each can be carried out, otherwise none, with an error for each that cannot.
        Message thread. */
    void handlePacket (const std::vector<osc::Message>& messages, const Sender& sender);
    void handleMessage (const osc::Message& message, const Sender& sender) { handlePacket ({ message }, sender); }

private:
    struct Received
    {
        Sender sender;
        bool wellFormed = true;
        std::string why;
        std::vector<osc::Message> messages; // a bundle's, all carried out or none
    };

    /** The list as it would be after the messages of a packet checked so far. */
    struct Trial
    {
        int instances = 0;
        std::set<int> snapshotsStored, snapshotsDeleted; // by the bundle's earlier messages
    };

    void run() override;
    void handleAsyncUpdate() override;
    void timerCallback() override;

    /** Checks a message against trial (which it updates) when trial is given, carries it out
        otherwise; "" or why it cannot be. */
    juce::String carryOut (const osc::Message& message, const Sender& sender, Trial* trial);
    juce::String carryOutForInstance (const osc::Message& message, const juce::StringArray& parts, Trial* trial);
    juce::String carryOutForSnapshot (const osc::Message& message, const Sender& sender, Trial* trial);
    void sendSnapshotList (const Sender& sender);
    void sendQuery (const Sender& sender);
    juce::String subscribe (const Sender& sender, bool on);
    void sendMeters();

    Sender replyDestination (const Sender& sender) const;
    void send (const Sender& destination, const osc::Message& message);
    void sendError (const Sender& sender, const juce::String& why);

    SNStandaloneHost& host;
    Settings settings;
    std::unique_ptr<juce::DatagramSocket> socket;
    int boundPort = 0;

    std::mutex queueLock;
    std::deque<Received> queue;
    std::size_t queuedMessages = 0; // in the packets of queue
    std::atomic<std::uint64_t> droppedMessages { 0 };

    struct Subscription
    {
        Sender destination;
        double renewedAt = 0.0;
    };
    std::vector<Subscription> subscriptions;

    struct ErrorBudget
    {
        double windowStart = 0.0;
        int sent = 0;
    };
    std::map<Sender, ErrorBudget> errorBudgets;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNOscRemote)
};
