/*
 * Takes OSC datagrams from the network to changes in the host and sends the answers back over the
 * same socket. A receiver thread decodes each packet and queues it under queueLock; an async
 * update on the message thread takes packets out and runs their messages, first as a trial that
 * changes nothing, then for real. The trial and the real pass go through the same functions, told
 * apart by whether a Trial pointer is given, and a returned non-empty string is a refusal that
 * goes to the sender as an error. A timer drops lapsed subscriptions and sends meters.
 * Subscriptions, error budgets and the host are touched on the message thread; the receiver shares
 * only the queue, its counters and the socket.
 */
#include "SNOscRemote.h"

#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
constexpr int kMaxPacketSize = 65536; // above the largest UDP payload: a datagram is never cut
constexpr int kMessagesPerTurn = 256; // per message-thread callback, so that the window stays responsive

/** A whole positive number written in digits only, or -1. */
int parsePositive (const juce::String& text)
{
    // Nine digits at most keep the value within an int: 999999999 fits, while ten digits could
    // overflow. Signs and spaces are refused here, so "+1" or " 1" gives -1; leading zeros pass,
    // and "007" is 7.
    if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789"))
        return -1;
    const int value = text.getIntValue();
    return value > 0 ? value : -1;
}

/** Bytes of the UTF-8 sequence starting at p (shortest form, no surrogates), or 0. */
std::size_t utf8SequenceLength (const unsigned char* p, const unsigned char* end)
{
    // The caller makes sure that p is before end, since p[0] is read without a check; the later
    // bytes are read only when i is within what is available, so a sequence cut off at the end
    // gives 0.
    const auto available = (std::size_t) (end - p);
    const auto continues = [&] (std::size_t i, unsigned char low, unsigned char high) { return i < available && p[i] >= low && p[i] <= high; };
    if (p[0] < 0x80)
        return 1;
    // 0xc0 and 0xc1 are left out: they could only start a two-byte form of a character that fits
    // in one byte.
    if (p[0] >= 0xc2 && p[0] <= 0xdf)
        return continues (1, 0x80, 0xbf) ? 2 : 0;
    if (p[0] >= 0xe0 && p[0] <= 0xef)
    {
        // After 0xe0 a second byte below 0xa0 would be a longer form of a two-byte character;
        // after 0xed one above 0x9f would be a surrogate (U+D800 to U+DFFF).
        const unsigned char low = p[0] == 0xe0 ? 0xa0 : 0x80, high = p[0] == 0xed ? 0x9f : 0xbf;
        return continues (1, low, high) && continues (2, 0x80, 0xbf) ? 3 : 0;
    }
    if (p[0] >= 0xf0 && p[0] <= 0xf4)
    {
        // After 0xf0 a second byte below 0x90 would be a longer form of a three-byte character;
        // after 0xf4 one above 0x8f would pass U+10FFFF, the last code point.
        const unsigned char low = p[0] == 0xf0 ? 0x90 : 0x80, high = p[0] == 0xf4 ? 0x8f : 0xbf;
        return continues (1, low, high) && continues (2, 0x80, 0xbf) && continues (3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

/** True when every byte of text belongs to a well-formed UTF-8 sequence. */
bool isUtf8 (const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*> (text.data());
    const auto* end = p + text.size();
    while (p < end)
    {
        const auto length = utf8SequenceLength (p, end);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

/** The shortest text that reads back as the same float: a value just past a limit does not
    show as the limit. */
juce::String exactly (float value)
{
    char text[32] {};
    // With no precision given, to_chars writes the fewest digits that still tell the float from
    // its neighbours: the next float above 120 comes out as 120.00001, not 120. It adds no
    // terminating zero, so the length is taken from written.ptr.
    const auto written = std::to_chars (text, text + sizeof (text) - 1, value);
    return juce::String (text, (size_t) (written.ptr - text));
}

/** Why the address cannot be listened on, or "" when it can be tried. */
juce::String refusedBindAddress (const juce::String& address)
{
    const auto shown = SNOscRemote::quoted (address.toStdString());
    // Looked at before inet_pton, which would also refuse it, so that the sender of an IPv6
    // address is told the actual reason.
    if (address.containsChar (':'))
        return "cannot listen for OSC on the IPv6 address " + shown
             + ": only IPv4 addresses can be listened on (127.0.0.1, an address of this machine, or 0.0.0.0 for all)";
    in_addr asked {};
    if (inet_pton (AF_INET, address.toRawUTF8(), &asked) != 1)
        return "cannot listen for OSC on " + shown + ": it is not a numeric IPv4 address of this machine (as 127.0.0.1)";
    // The multicast and broadcast macros expect host byte order, while inet_pton fills in network
    // order.
    const auto host = ntohl (asked.s_addr);
    if (host == INADDR_BROADCAST || IN_MULTICAST (host))
        return "cannot listen for OSC on " + shown + ": it is a broadcast or multicast address, which anyone on the network could reach";

    bool broadcast = false;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs (&interfaces) == 0)
    {
        for (auto* i = interfaces; i != nullptr; i = i->ifa_next)
        {
            // The flag has to be tested as well as the pointer: on a point-to-point interface the
            // same field can hold the address of the other end.
            if (i->ifa_broadaddr == nullptr || (i->ifa_flags & IFF_BROADCAST) == 0 || i->ifa_broadaddr->sa_family != AF_INET)
                continue;
            // An address given without a broadcast address (ip addr add 10.0.0.2/24) is reported
            // as its own broadcast address: it is the machine's, not the network's.
            const auto broadcastAddress = reinterpret_cast<const sockaddr_in*> (i->ifa_broadaddr)->sin_addr.s_addr;
            const bool ownAddress = i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET
                                 && reinterpret_cast<const sockaddr_in*> (i->ifa_addr)->sin_addr.s_addr == broadcastAddress;
            // Both sides are in network order, so they compare without conversion. One match on
            // any interface is enough, and later interfaces cannot undo it.
            broadcast = broadcast || (! ownAddress && broadcastAddress == asked.s_addr);
        }
        freeifaddrs (interfaces);
    }
    if (broadcast)
        return "cannot listen for OSC on " + shown + ": it is a network's broadcast address, which anyone on the network could reach";
    return {};
}

/** The IPv4 address the socket is bound to, in network order. */
std::uint32_t boundAddress (const juce::DatagramSocket& socket)
{
    sockaddr_in bound {};
    socklen_t length = sizeof (bound);
    if (getsockname (socket.getRawSocketHandle(), reinterpret_cast<sockaddr*> (&bound), &length) != 0 || bound.sin_family != AF_INET)
        return INADDR_NONE;
    return bound.sin_addr.s_addr;
}

// The type tags of a message as errors show them: an int32 and a string give 'is', and a message
// without arguments gives none.
juce::String typesOf (const osc::Message& message)
{
    juce::String types;
    for (const auto& argument : message.arguments)
        types << juce::String::charToString ((juce::juce_wchar) (unsigned char) argument.type);
    return types.isEmpty() ? juce::String ("none") : "'" + types + "'";
}

// True when the arguments have exactly these tags in this order and number: "i" does not accept a
// message tagged "is". Callers rely on it before they read arguments[0] or arguments[1].
bool hasTypes (const osc::Message& message, const char* types)
{
    if (message.arguments.size() != std::strlen (types))
        return false;
    for (std::size_t i = 0; i < message.arguments.size(); ++i)
        if (message.arguments[i].type != types[i])
            return false;
    return true;
}

// Seconds on JUCE's high-resolution counter, not the time of day. Only differences between two
// readings mean anything.
double now() { return juce::Time::getMillisecondCounterHiRes() * 0.001; }
} // namespace

juce::String SNOscRemote::shortened (const std::string& text)
{
    constexpr int kShownCharacters = 40;
    const auto* p = reinterpret_cast<const unsigned char*> (text.data());
    const auto* end = p + text.size();
    juce::String shown;
    // Counts characters of the source, not of the result: an escaped byte is one of the 40 but
    // takes four characters, so the result can be up to 160 long before the ellipsis.
    for (int count = 0; p < end && count < kShownCharacters; ++count)
    {
        const auto length = utf8SequenceLength (p, end);
        // A backslash is doubled, so that an escape always stands for a byte.
        if (length == 0 || (length == 1 && (*p < 0x20 || *p == 0x7f)))
            shown << "\\x" << juce::String::toHexString ((int) *p).paddedLeft ('0', 2);
        else if (*p == '\\')
            shown << "\\\\";
        else
            shown << juce::String::fromUTF8 (reinterpret_cast<const char*> (p), (int) length);
        // A malformed byte has length 0 and must still move p on by one, or the loop would show
        // the same byte again until the count ran out.
        p += std::max<std::size_t> (length, 1);
    }
    if (p < end)
        shown << juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    return shown;
}

juce::String SNOscRemote::quoted (const std::string& text)
{
    return "\"" + shortened (text) + "\"";
}

SNOscRemote::SNOscRemote (SNStandaloneHost& h)
    : juce::Thread ("Sonolve OSC"), host (h)
{
}

SNOscRemote::~SNOscRemote()
{
    // The order matters: the timer sends through the socket, and the receiver both reads the
    // socket and triggers async updates. Both are stopped before the pending update is cancelled,
    // as a thread still running could trigger another, and before the socket goes.
    stopTimer();
    stopThread (2000); // the receiver looks for the signal at least every 100 ms
    cancelPendingUpdate();
    socket.reset();
}

juce::String SNOscRemote::start (const Settings& newSettings)
{
    jassert (socket == nullptr);
    settings = newSettings;
    // JUCE's socket reads any address it cannot parse as 255.255.255.255: check it first.
    if (const auto refused = refusedBindAddress (settings.bindAddress); refused.isNotEmpty())
        return refused;
    socket = std::make_unique<juce::DatagramSocket> (false);
    in_addr asked {};
    inet_pton (AF_INET, settings.bindAddress.toRawUTF8(), &asked);
    // A successful bind is not enough: the address the system reports must be the one asked for,
    // so that the remote never listens on a wider or different address than the settings name.
    if (! socket->bindToPort (settings.port, settings.bindAddress) || boundAddress (*socket) != asked.s_addr)
    {
        // Without a socket send() does nothing, and start() can be called again with other
        // settings.
        socket.reset();
        return "cannot listen for OSC on " + settings.bindAddress + ":" + juce::String (settings.port)
             + " (the port is taken, or the address is not one of this machine's)";
    }
    // With port 0 the system picks a free port, so the number is read back rather than copied from
    // the settings.
    boundPort = socket->getBoundPort();
    // Last, once the socket is bound: run() uses it without a null check.
    startThread();
    startTimerHz (kMeterHz);
    return {};
}

void SNOscRemote::run()
{
    std::vector<std::uint8_t> buffer ((std::size_t) kMaxPacketSize);
    while (! threadShouldExit())
    {
        // Waits 100 ms at most, so that a request to stop is noticed even when no packet comes. A
        // timeout goes round to the check in the loop's condition.
        if (socket->waitUntilReady (true, 100) != 1)
            continue;

        Received received;
        // Ready and nothing read is an empty datagram: it is answered as malformed.
        const int size = socket->read (buffer.data(), kMaxPacketSize, false, received.sender.address, received.sender.port);
        if (size < 0 || received.sender.port <= 0)
            continue;

        // Decoded before the lock is taken, so that a large bundle does not hold up the message
        // thread at the queue.
        received.wellFormed = osc::decodePacket (buffer.data(), (std::size_t) size, received.messages, received.why);

        {
            const std::lock_guard<std::mutex> lock (queueLock);
            // The queue is measured in messages, not packets, so a bundle takes the room of all it
            // holds; a malformed packet counts as one, for the error it will cause.
            const auto items = received.wellFormed ? received.messages.size() : std::size_t (1);
            // A packet goes in whole or not at all, since half a bundle would be a different
            // change. With 2040 messages waiting, a bundle of 10 would make 2050, above 2048, so
            // all 10 are counted as dropped.
            if (queuedMessages + items > kQueueCapacity)
            {
                droppedMessages += items;
                continue;
            }
            queuedMessages += items;
            queue.push_back (std::move (received));
        }
        // Several triggers before the message thread gets round to it become one callback, so
        // handleAsyncUpdate must empty the queue or trigger itself again.
        triggerAsyncUpdate();
    }
}

void SNOscRemote::handleAsyncUpdate()
{
    // The limit is tested between packets and a bundle is never split: after packets of 200 and
    // 100 messages, handled is 300 and the loop ends.
    for (std::size_t handled = 0; handled < (std::size_t) kMessagesPerTurn;)
    {
        Received item;
        {
            // Held only while one packet is moved out, so that the receiver can go on queueing
            // while the host carries out the messages.
            const std::lock_guard<std::mutex> lock (queueLock);
            if (queue.empty())
                return;
            item = std::move (queue.front());
            queue.pop_front();
            // Must count as run() did when it queued the packet, or queuedMessages would drift
            // away from what the queue holds.
            const auto items = item.wellFormed ? item.messages.size() : std::size_t (1);
            queuedMessages -= items;
            // An empty bundle is well formed and has no messages; counting it as one makes sure
            // the loop comes to an end.
            handled += std::max<std::size_t> (items, 1);
        }
        if (item.wellFormed)
            handlePacket (item.messages, item.sender);
        else
            sendError (item.sender, "malformed packet: " + juce::String (item.why));
    }
    triggerAsyncUpdate(); // more are waiting: after the window's own work
}

void SNOscRemote::handlePacket (const std::vector<osc::Message>& messages, const Sender& sender)
{
    // A bundle is one change of the show: every message is checked, in order, against the list
    // as the ones before it would leave it, before any is carried out.
    Trial trial;
    // The trial starts from the real number of instances and follows the bundle from there: with 2
    // instances, an add followed by a message to instance 3 passes.
    trial.instances = host.getNumInstances();
    juce::StringArray refusals;
    // Goes on after a refusal, so that the sender hears of every message that fails the check and
    // not just the first.
    for (const auto& message : messages)
        if (auto why = carryOut (message, sender, &trial); why.isNotEmpty())
            refusals.add (why);
    if (! refusals.isEmpty())
    {
        for (const auto& why : refusals)
            sendError (sender, messages.size() > 1 ? why + " (nothing of its bundle was carried out)" : why);
        return;
    }
    // A message can still fail here for a reason the check cannot foresee, such as a model that
    // does not load. That is reported, and the messages after it are still carried out.
    for (const auto& message : messages)
        if (auto why = carryOut (message, sender, nullptr); why.isNotEmpty())
            sendError (sender, why);
}

juce::String SNOscRemote::carryOut (const osc::Message& message, const Sender& sender, Trial* trial)
{
    const auto address = shortened (message.address);
    // The leading slash is cut off before splitting, so "/sonolve/instance/2/bypass" gives the
    // four parts sonolve, instance, 2 and bypass.
    const auto parts = juce::StringArray::fromTokens (juce::String (message.address).substring (1), "/", {});
    const auto wrongArguments = [&] (const char* wanted) { return address + ": wants " + wanted + ", got " + typesOf (message); };
    // In a trial the count includes the adds and removes of earlier messages, so limits and
    // positions are judged as they will stand when this message's turn comes.
    const int instances = trial != nullptr ? trial->instances : host.getNumInstances();

    // These two families are recognised by their prefix and handed on whole; an address in them
    // that does not exist is refused there.
    if (parts.size() >= 3 && parts[0] == "sonolve" && parts[1] == "instance")
        return carryOutForInstance (message, parts, trial);
    if (parts.size() >= 2 && parts[0] == "sonolve" && parts[1] == "snapshot")
        return carryOutForSnapshot (message, sender, trial);

    if (message.address == "/sonolve/add")
    {
        // The model an instance gets when the message names none.
        auto model = DereverbModel::Full;
        if (hasTypes (message, "s"))
        {
            const auto named = dereverbModelFromName (message.arguments[0].stringValue);
            if (! named.has_value())
                return address + ": no model is called " + quoted (message.arguments[0].stringValue);
            model = *named;
        }
        else if (! message.arguments.empty())
            return wrongArguments ("no argument or a model name (s)");
        if (instances >= kMaxInstancesAdded)
            return address + ": there are " + juce::String (kMaxInstancesAdded) + " instances already";
        // The trial only moves the count, which is what later messages of the bundle are checked
        // against.
        if (trial != nullptr)
            ++trial->instances;
        else
            host.addInstance (-1, -1, nullptr, model);
        return {};
    }

    if (message.address == "/sonolve/remove")
    {
        if (! hasTypes (message, "i"))
            return wrongArguments ("the instance's position (i)");
        const int position = message.arguments[0].intValue;
        // Positions start at 1 and the host's indices at 0: with 3 instances, 1 to 3 are accepted,
        // and 3 removes index 2.
        if (position < 1 || position > instances)
            return address + ": there is no instance " + juce::String (position) + " (there are " + juce::String (instances) + ")";
        if (trial != nullptr)
            --trial->instances;
        else
            host.removeInstance (position - 1);
        return {};
    }

    if (message.address == "/sonolve/query")
    {
        if (! message.arguments.empty())
            return wrongArguments ("no argument");
        // Answers are sent in the real pass only; otherwise a query would be answered twice, or
        // answered although its bundle was refused.
        if (trial == nullptr)
            sendQuery (sender);
        return {};
    }

    if (message.address == "/sonolve/subscribe")
    {
        if (! hasTypes (message, "i"))
            return wrongArguments ("1 or 0 (i)");
        const int on = message.arguments[0].intValue;
        if (on != 0 && on != 1)
            return address + ": wants 1 or 0, got " + juce::String (on);
        // The trial checks only the argument. That all places are taken shows in the real pass,
        // when subscribe() returns it.
        return trial == nullptr ? subscribe (sender, on == 1) : juce::String();
    }

    return "unknown address " + address;
}

juce::String SNOscRemote::carryOutForInstance (const osc::Message& message, const juce::StringArray& parts, Trial* trial)
{
    const auto address = shortened (message.address);
    const auto wrongArguments = [&] (const char* wanted) { return address + ": wants " + wanted + ", got " + typesOf (message); };

    static const juce::StringArray instanceSettings { "bypass", "amount", "model", "name", "input", "output" };
    // The setting is checked before the position, so a misspelt one is an unknown address whatever
    // the number. The end of this method relies on the list: what is not handled by name there is
    // input or output. A new setting needs an entry here and a branch below.
    if (parts.size() != 4 || ! instanceSettings.contains (parts[3]))
        return "unknown address " + address;

    const int instances = trial != nullptr ? trial->instances : host.getNumInstances();
    const int position = parsePositive (parts[2]);
    const auto shownPosition = shortened (parts[2].toStdString());
    if (position < 1 || position > instances)
        return address + ": there is no instance " + shownPosition + " (there are " + juce::String (instances) + ")";
    const int index = position - 1;
    // An instance an earlier message of the bundle adds does not exist yet: it is checked as
    // one that runs.
    auto* processor = index < host.getNumInstances() ? host.getInstanceProcessor (index) : nullptr;
    // In the real pass a missing processor is always refused. In a trial it is let through only
    // for an index the host does not have yet, so processor can be null below and must not be used
    // before the trial has returned.
    if (processor == nullptr && (trial == nullptr || index < host.getNumInstances()))
        return address + ": instance " + shownPosition + " is not running";

    const auto& what = parts[3];
    if (what == "bypass")
    {
        if (! hasTypes (message, "i"))
            return wrongArguments ("1 or 0 (i)");
        const int value = message.arguments[0].intValue;
        if (value != 0 && value != 1)
            return address + ": wants 1 or 0, got " + juce::String (value);
        if (trial != nullptr)
            return {};
        auto& bypass = *processor->bypassParam;
        // A value that is already set causes no gesture and no notification, so a controller can
        // repeat its state without the host seeing changes.
        if (bypass.get() != (value == 1))
        {
            bypass.beginChangeGesture();
            // For a switch, 0 and 1 are already the normalised values the setter takes, so nothing
            // is converted, unlike the amount below.
            bypass.setValueNotifyingHost ((float) value);
            bypass.endChangeGesture();
        }
        return {};
    }

    if (what == "amount")
    {
        float percent = 0.0f;
        if (hasTypes (message, "f"))
            percent = message.arguments[0].floatValue;
        else if (hasTypes (message, "i"))
            percent = (float) message.arguments[0].intValue;
        else
            return wrongArguments ("a percentage (f)");
        const float maximum = SNAudioProcessor::kMaxAmount * 100.0f;
        // The test for a finite value is needed because NaN compares false with both limits and
        // would pass them.
        if (! std::isfinite (percent) || percent < 0.0f || percent > maximum)
            return address + ": wants 0 to " + juce::String (maximum, 0) + ", got " + exactly (percent);
        if (trial != nullptr)
            return {};
        auto& amount = *processor->amountParam;
        amount.beginChangeGesture();
        // The message gives a percentage and the parameter holds a fraction: 60 becomes 0.6, which
        // convertTo0to1 then maps to the normalised range the setter expects.
        amount.setValueNotifyingHost (amount.convertTo0to1 (percent / 100.0f));
        amount.endChangeGesture();
        return {};
    }

    if (what == "model")
    {
        if (! hasTypes (message, "s"))
            return wrongArguments ("a model name (s)");
        const auto model = dereverbModelFromName (message.arguments[0].stringValue);
        if (! model.has_value())
            return address + ": no model is called " + quoted (message.arguments[0].stringValue);
        if (trial != nullptr)
            return {};
        // Loading is tried only in the real pass. On failure the error names the model the
        // processor reports afterwards, so the sender knows what is running.
        if (! processor->setModel (*model, true))
            return address + ": the " + getDereverbModelName (*model) + " model could not be loaded; the instance goes on with "
                 + getDereverbModelName (processor->getModel());
        return {};
    }

    if (what == "name")
    {
        if (! hasTypes (message, "s"))
            return wrongArguments ("a name (s)");
        const auto& text = message.arguments[0].stringValue;
        // Checked before the conversion, as fromUTF8 expects well-formed text; quoted() shows the
        // offending bytes as escapes.
        if (! isUtf8 (text))
            return address + ": the name " + quoted (text) + " is not UTF-8 text";
        const auto name = juce::String::fromUTF8 (text.data(), (int) text.size());
        if (const auto why = SNAudioProcessor::checkInstanceName (name); why.isNotEmpty())
            return address + ": " + why;
        return trial != nullptr ? juce::String() : host.setInstanceName (index, name);
    }

    // input or output
    if (! hasTypes (message, "i"))
        return wrongArguments ("a channel number (i)");
    const bool input = what == "input";
    // Needed in the trial too: without an open device there is no channel count to check against.
    auto* device = host.deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return address + ": no audio device is open";
    const int channels = (input ? device->getInputChannelNames() : device->getOutputChannelNames()).size();
    const int channel = message.arguments[0].intValue;
    if (channel < 1 || channel > channels)
        return address + ": wants a channel from 1 to " + juce::String (channels) + ", got " + juce::String (channel);
    if (trial != nullptr)
        return {};
    const auto& entry = host.getInstance (index);
    // The host takes both channels at once, so the one not addressed is passed on as it stands.
    // Channel 3 in a message is index 2 here.
    host.setInstanceChannels (index, input ? channel - 1 : entry.inputChannel, input ? entry.outputChannel : channel - 1);
    return {};
}

juce::String SNOscRemote::carryOutForSnapshot (const osc::Message& message, const Sender& sender, Trial* trial)
{
    const auto address = shortened (message.address);
    const auto wrongArguments = [&] (const char* wanted) { return address + ": wants " + wanted + ", got " + typesOf (message); };
    // In a trial the bundle's own messages come first: a snapshot stored earlier in it exists
    // although the host has none, and one deleted earlier does not although the host still has it.
    // So storing 5 and then recalling 5 passes in one bundle.
    const auto exists = [&] (int number) {
        if (trial == nullptr)
            return host.getSnapshots().find (number) != nullptr;
        return trial->snapshotsStored.count (number) > 0
            || (host.getSnapshots().find (number) != nullptr && trial->snapshotsDeleted.count (number) == 0);
    };

    if (message.address == "/sonolve/snapshot/list")
    {
        if (! message.arguments.empty())
            return wrongArguments ("no argument");
        if (trial == nullptr)
            sendSnapshotList (sender);
        return {};
    }

    const bool store = message.address == "/sonolve/snapshot/store";
    if (! store && message.address != "/sonolve/snapshot/recall" && message.address != "/sonolve/snapshot/delete")
        return "unknown address " + address;
    // The name is optional for a store and not accepted for recall or delete. Past this point
    // arguments[0] is known to be an int32.
    if (! (hasTypes (message, "i") || (store && hasTypes (message, "is"))))
        return wrongArguments (store ? "a snapshot number and an optional name (i or is)" : "a snapshot number (i)");
    const int number = message.arguments[0].intValue;
    if (const auto why = SNSnapshots::checkNumber (number); why.isNotEmpty())
        return address + ": " + why;

    if (store)
    {
        juce::String name;
        if (message.arguments.size() == 2)
        {
            const auto& text = message.arguments[1].stringValue;
            if (! isUtf8 (text))
                return address + ": the name " + quoted (text) + " is not UTF-8 text";
            name = juce::String::fromUTF8 (text.data(), (int) text.size());
        }
        // Snapshot names follow the rules for instance names; only the wording of the refusal is
        // changed to fit.
        if (const auto why = SNAudioProcessor::checkInstanceName (name); why.isNotEmpty())
            return address + ": " + why.replace ("a name", "a snapshot's name");
        if (trial != nullptr)
        {
            // A number is kept in at most one of the two sets, so the bundle's last store or
            // delete of it is the one that counts.
            trial->snapshotsStored.insert (number);
            trial->snapshotsDeleted.erase (number);
            return {};
        }
        return host.storeSnapshot (number, name);
    }

    // Comes after the store branch, since a store may create the number, while recall and delete
    // need it to exist.
    if (! exists (number))
        return address + ": there is no snapshot " + juce::String (number);
    if (message.address == "/sonolve/snapshot/delete")
    {
        if (trial != nullptr)
        {
            trial->snapshotsStored.erase (number);
            trial->snapshotsDeleted.insert (number);
            return {};
        }
        return host.deleteSnapshot (number);
    }

    // A recall always answers: which snapshot now holds, and what of it could not be recalled.
    if (trial != nullptr)
        return {};
    const auto recall = host.recallSnapshot (number);
    if (recall.error.isNotEmpty())
        return address + ": " + recall.error;
    send (replyDestination (sender),
          { "/sonolve/snapshot/recalled", { osc::intArgument (number), osc::stringArgument (recall.describe().toStdString()) } });
    return {};
}

void SNOscRemote::sendSnapshotList (const Sender& sender)
{
    const auto destination = replyDestination (sender);
    const auto& all = host.getSnapshots().all();
    // The count goes first, so that the receiver knows how many snapshot messages to expect; each
    // is a datagram of its own.
    send (destination, { "/sonolve/snapshots", { osc::intArgument ((std::int32_t) all.size()) } });
    for (const auto& [number, snapshot] : all)
        send (destination, { "/sonolve/snapshot",
                             { osc::intArgument (number), osc::stringArgument (snapshot.name.toStdString()),
                               osc::intArgument ((std::int32_t) snapshot.instances.size()) } });
}

void SNOscRemote::sendQuery (const Sender& sender)
{
    const auto destination = replyDestination (sender);
    const int count = host.getNumInstances();
    send (destination, { "/sonolve/instances", { osc::intArgument (count) } });
    for (int index = 0; index < count; ++index)
    {
        auto* processor = host.getInstanceProcessor (index);
        // An instance without a processor is left out, so fewer instance messages than the
        // announced count can follow. The positions sent are still those of the list.
        if (processor == nullptr)
            continue;
        // Taken once, so that the three health figures of an answer come from the same reading.
        const auto health = processor->getEngineHealth();
        const auto dropped = health.droppedFrames;
        const bool behind = health.resultBehind;
        const auto& entry = host.getInstance (index);
        // Channels are held from 0 and sent from 1, so a held -1 goes out as 0. The two 64-bit
        // counters stop at the largest int32, 2147483647, instead of wrapping to a negative
        // number.
        send (destination, { "/sonolve/instance",
                             { osc::intArgument (index + 1),
                               osc::stringArgument (getDereverbModelName (processor->getModel())),
                               osc::intArgument (processor->bypassParam->get() ? 1 : 0),
                               osc::floatArgument (processor->amountParam->get() * 100.0f),
                               osc::intArgument (entry.inputChannel + 1),
                               osc::intArgument (entry.outputChannel + 1),
                               osc::intArgument ((std::int32_t) std::min<std::uint64_t> (dropped, (std::uint64_t) std::numeric_limits<std::int32_t>::max())),
                               osc::intArgument (behind ? 1 : 0),
                               osc::stringArgument (processor->getInstanceName().toStdString()),
                               osc::intArgument ((std::int32_t) std::min<std::uint64_t> (health.resultsLate, (std::uint64_t) std::numeric_limits<std::int32_t>::max())) } });
    }
}

juce::String SNOscRemote::subscribe (const Sender& sender, bool on)
{
    const auto destination = replyDestination (sender);
    // A subscriber is known by where its answers go, not by where it sends from: with a reply port
    // set, two programs on one machine share a single subscription.
    auto existing = std::find_if (subscriptions.begin(), subscriptions.end(),
                                  [&] (const Subscription& s) { return s.destination == destination; });
    if (! on)
    {
        // Ending a subscription that does not exist, or has lapsed, is not an error.
        if (existing != subscriptions.end())
            subscriptions.erase (existing);
        return {};
    }
    if (existing != subscriptions.end())
    {
        // Subscribing again is how a subscription is kept alive. It comes before the limit is
        // tested, so a renewal works even when all places are taken.
        existing->renewedAt = now();
        return {};
    }
    if ((int) subscriptions.size() >= kMaxSubscribers)
        return "/sonolve/subscribe: there are " + juce::String (kMaxSubscribers) + " subscribers already";
    subscriptions.push_back ({ destination, now() });
    return {};
}

void SNOscRemote::timerCallback()
{
    // With now() at 100 and 60 seconds allowed, a subscription renewed at 39.9 is dropped and one
    // renewed at 40 stays. A program that vanishes without unsubscribing thus gives up its place.
    const auto lapsedBefore = now() - kSubscriptionSeconds;
    subscriptions.erase (std::remove_if (subscriptions.begin(), subscriptions.end(),
                                         [&] (const Subscription& s) { return s.renewedAt < lapsedBefore; }),
                         subscriptions.end());
    if (! subscriptions.empty())
        sendMeters();
}

void SNOscRemote::sendMeters()
{
    for (int index = 0; index < host.getNumInstances(); ++index)
    {
        auto* processor = host.getInstanceProcessor (index);
        if (processor == nullptr)
            continue;
        const float meanGain = processor->getMeanMaskGain();
        // Built once for each instance and sent to all subscribers, so they see the same values
        // and the processor is read once per round.
        const osc::Message meter { "/sonolve/meter",
                                   { osc::intArgument (index + 1), osc::floatArgument (processor->getInputPeak()),
                                     osc::floatArgument (processor->getOutputPeak()), osc::floatArgument (meanGain),
                                     osc::stringArgument (processor->getInstanceName().toStdString()) } };
        for (const auto& subscription : subscriptions)
            send (subscription.destination, meter);
    }
}

SNOscRemote::Sender SNOscRemote::replyDestination (const Sender& sender) const
{
    // A sender at port 50000 is answered at 50000, or at 9001 when that is the reply port set; the
    // address is the sender's either way.
    return { sender.address, settings.replyPort > 0 ? settings.replyPort : sender.port };
}

void SNOscRemote::send (const Sender& destination, const osc::Message& message)
{
    // No socket exists before start() or after it has failed; handlePacket() still works then,
    // just without answers.
    if (socket == nullptr)
        return;
    const auto packet = osc::encodeMessage (message);
    // Sent from the listening socket, so answers come from the port the sender wrote to. The
    // result is not looked at: an answer that cannot be sent is not repeated.
    socket->write (destination.address, destination.port, packet.data(), (int) packet.size());
}

void SNOscRemote::sendError (const Sender& sender, const juce::String& why)
{
    const auto destination = replyDestination (sender);
    // Clearing also forgets what was already sent in the current second, so each destination then
    // has its full allowance again.
    if (errorBudgets.size() > 64)
        errorBudgets.clear(); // many senders at once: start counting afresh rather than grow

    // A destination not seen before gets a new entry with nothing sent.
    auto& budget = errorBudgets[destination];
    const auto time = now();
    // The second starts with the first error after the last one ran out, not on a fixed beat.
    // Within it 20 errors are sent, and the 21st is dropped without notice.
    if (time - budget.windowStart >= 1.0)
        budget = { time, 0 };
    if (budget.sent >= kErrorsPerSecond)
        return;
    ++budget.sent;
    send (destination, { "/sonolve/error", { osc::stringArgument (why.toStdString()) } });
}
