#include "SNOscRemote.h"

#include "SNAudioProcessor.h"
#include "SNStandaloneHost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
constexpr int kMaxPacketSize = 65536; // above the largest UDP payload: a datagram is never cut
constexpr int kMessagesPerTurn = 256; // per message-thread callback, so that the window stays responsive

/** A whole positive number written in digits only, or -1. */
int parsePositive (const juce::String& text)
{
    if (text.isEmpty() || text.length() > 9 || ! text.containsOnly ("0123456789"))
        return -1;
    const int value = text.getIntValue();
    return value > 0 ? value : -1;
}

int parsePort (const juce::String& text)
{
    const int port = parsePositive (text);
    return port <= 65535 ? port : -1;
}

juce::String typesOf (const osc::Message& message)
{
    juce::String types;
    for (const auto& argument : message.arguments)
        types << juce::String::charToString ((juce::juce_wchar) (unsigned char) argument.type);
    return types.isEmpty() ? juce::String ("none") : "'" + types + "'";
}

bool hasTypes (const osc::Message& message, const char* types)
{
    if (message.arguments.size() != std::strlen (types))
        return false;
    for (std::size_t i = 0; i < message.arguments.size(); ++i)
        if (message.arguments[i].type != types[i])
            return false;
    return true;
}

double now() { return juce::Time::getMillisecondCounterHiRes() * 0.001; }
} // namespace

SNOscRemote::Settings SNOscRemote::parseCommandLine (const juce::StringArray& arguments, juce::String& error)
{
    Settings parsed;
    error.clear();
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& option = arguments[i];
        if (option != "--osc-port" && option != "--osc-bind" && option != "--osc-reply-port")
            continue;
        if (i + 1 >= arguments.size())
        {
            error = option + " needs a value";
            return {};
        }
        const auto value = arguments[++i].unquoted();
        if (option == "--osc-bind")
        {
            if (! juce::IPAddress (value).toString().equalsIgnoreCase (value) && value != "0.0.0.0")
            {
                error = "--osc-bind needs a numeric address of this machine, not \"" + value + "\"";
                return {};
            }
            parsed.bindAddress = value;
            continue;
        }
        const int port = parsePort (value);
        if (port < 0)
        {
            error = option + " needs a port from 1 to 65535, not \"" + value + "\"";
            return {};
        }
        (option == "--osc-port" ? parsed.port : parsed.replyPort) = port;
    }
    return parsed;
}

SNOscRemote::SNOscRemote (SNStandaloneHost& h)
    : juce::Thread ("Sonolve OSC"), host (h)
{
}

SNOscRemote::~SNOscRemote()
{
    stopTimer();
    stopThread (2000); // the receiver looks for the signal at least every 100 ms
    cancelPendingUpdate();
    socket.reset();
}

juce::String SNOscRemote::start (const Settings& newSettings)
{
    jassert (socket == nullptr);
    settings = newSettings;
    socket = std::make_unique<juce::DatagramSocket> (false);
    if (! socket->bindToPort (settings.port, settings.bindAddress))
    {
        socket.reset();
        return "cannot listen for OSC on " + settings.bindAddress + ":" + juce::String (settings.port)
             + " (the port is taken, or the address is not one of this machine's)";
    }
    boundPort = socket->getBoundPort();
    startThread();
    startTimerHz (kMeterHz);
    return {};
}

void SNOscRemote::run()
{
    std::vector<std::uint8_t> buffer ((std::size_t) kMaxPacketSize);
    while (! threadShouldExit())
    {
        if (socket->waitUntilReady (true, 100) != 1)
            continue;

        Received received;
        const int size = socket->read (buffer.data(), kMaxPacketSize, false, received.sender.address, received.sender.port);
        if (size <= 0)
            continue;

        std::vector<osc::Message> messages;
        received.wellFormed = osc::decodePacket (buffer.data(), (std::size_t) size, messages, received.why);

        {
            const std::lock_guard<std::mutex> lock (queueLock);
            const auto items = received.wellFormed ? messages.size() : std::size_t (1);
            if (queue.size() + items > kQueueCapacity)
            {
                droppedMessages += items;
                continue;
            }
            if (! received.wellFormed)
                queue.push_back (std::move (received));
            for (auto& message : messages)
                queue.push_back ({ received.sender, true, {}, std::move (message) });
        }
        triggerAsyncUpdate();
    }
}

void SNOscRemote::handleAsyncUpdate()
{
    for (int handled = 0; handled < kMessagesPerTurn; ++handled)
    {
        Received item;
        {
            const std::lock_guard<std::mutex> lock (queueLock);
            if (queue.empty())
                return;
            item = std::move (queue.front());
            queue.pop_front();
        }
        if (item.wellFormed)
            handleMessage (item.message, item.sender);
        else
            sendError (item.sender, "malformed packet: " + juce::String (item.why));
    }
    triggerAsyncUpdate(); // more are waiting: after the window's own work
}

void SNOscRemote::handleMessage (const osc::Message& message, const Sender& sender)
{
    const juce::String address (message.address);
    const auto parts = juce::StringArray::fromTokens (address.substring (1), "/", {});
    const auto wrongArguments = [&] (const char* wanted)
    { sendError (sender, address + ": wants " + wanted + ", got " + typesOf (message)); };

    if (parts.size() >= 3 && parts[0] == "sonolve" && parts[1] == "instance")
        return handleInstanceMessage (message, parts, sender);

    if (address == "/sonolve/add")
    {
        auto model = DereverbModel::Full;
        if (hasTypes (message, "s"))
        {
            const auto named = dereverbModelFromName (message.arguments[0].stringValue);
            if (! named.has_value())
                return sendError (sender, address + ": no model is called \"" + juce::String (message.arguments[0].stringValue) + "\"");
            model = *named;
        }
        else if (! message.arguments.empty())
            return wrongArguments ("no argument or a model name (s)");
        if (host.getNumInstances() >= kMaxInstancesAdded)
            return sendError (sender, address + ": there are " + juce::String (kMaxInstancesAdded) + " instances already");
        host.addInstance (-1, -1, nullptr, model);
        return;
    }

    if (address == "/sonolve/remove")
    {
        if (! hasTypes (message, "i"))
            return wrongArguments ("the instance's position (i)");
        const int position = message.arguments[0].intValue;
        if (position < 1 || position > host.getNumInstances())
            return sendError (sender, address + ": there is no instance " + juce::String (position) + " (there are "
                                          + juce::String (host.getNumInstances()) + ")");
        host.removeInstance (position - 1);
        return;
    }

    if (address == "/sonolve/query")
    {
        if (! message.arguments.empty())
            return wrongArguments ("no argument");
        return sendQuery (sender);
    }

    if (address == "/sonolve/subscribe")
    {
        if (! hasTypes (message, "i"))
            return wrongArguments ("1 or 0 (i)");
        const int on = message.arguments[0].intValue;
        if (on != 0 && on != 1)
            return sendError (sender, address + ": wants 1 or 0, got " + juce::String (on));
        return subscribe (sender, on == 1);
    }

    sendError (sender, "unknown address " + address);
}

void SNOscRemote::handleInstanceMessage (const osc::Message& message, const juce::StringArray& parts, const Sender& sender)
{
    const juce::String address (message.address);
    const auto wrongArguments = [&] (const char* wanted)
    { sendError (sender, address + ": wants " + wanted + ", got " + typesOf (message)); };

    static const juce::StringArray instanceSettings { "bypass", "amount", "model", "input", "output" };
    if (parts.size() != 4 || ! instanceSettings.contains (parts[3]))
        return sendError (sender, "unknown address " + address);

    const int position = parsePositive (parts[2]);
    if (position < 1 || position > host.getNumInstances())
        return sendError (sender, address + ": there is no instance " + parts[2] + " (there are " + juce::String (host.getNumInstances()) + ")");
    const int index = position - 1;
    auto* processor = host.getInstanceProcessor (index);
    if (processor == nullptr)
        return sendError (sender, address + ": instance " + parts[2] + " is not running");

    const auto& what = parts[3];
    if (what == "bypass")
    {
        if (! hasTypes (message, "i"))
            return wrongArguments ("1 or 0 (i)");
        const int value = message.arguments[0].intValue;
        if (value != 0 && value != 1)
            return sendError (sender, address + ": wants 1 or 0, got " + juce::String (value));
        auto& bypass = *processor->bypassParam;
        if (bypass.get() != (value == 1))
        {
            bypass.beginChangeGesture();
            bypass.setValueNotifyingHost ((float) value);
            bypass.endChangeGesture();
        }
        return;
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
        if (! std::isfinite (percent) || percent < 0.0f || percent > maximum)
            return sendError (sender, address + ": wants 0 to " + juce::String (maximum, 0) + ", got " + juce::String (percent));
        auto& amount = *processor->amountParam;
        amount.beginChangeGesture();
        amount.setValueNotifyingHost (amount.convertTo0to1 (percent / 100.0f));
        amount.endChangeGesture();
        return;
    }

    if (what == "model")
    {
        if (! hasTypes (message, "s"))
            return wrongArguments ("a model name (s)");
        const auto model = dereverbModelFromName (message.arguments[0].stringValue);
        if (! model.has_value())
            return sendError (sender, address + ": no model is called \"" + juce::String (message.arguments[0].stringValue) + "\"");
        if (! processor->setModel (*model, true))
            return sendError (sender, address + ": the " + getDereverbModelName (*model) + " model could not be loaded; the instance goes on with "
                                          + getDereverbModelName (processor->getModel()));
        return;
    }

    // input or output
    if (! hasTypes (message, "i"))
        return wrongArguments ("a channel number (i)");
    const bool input = what == "input";
    auto* device = host.deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return sendError (sender, address + ": no audio device is open");
    const int channels = (input ? device->getInputChannelNames() : device->getOutputChannelNames()).size();
    const int channel = message.arguments[0].intValue;
    if (channel < 1 || channel > channels)
        return sendError (sender, address + ": wants a channel from 1 to " + juce::String (channels) + ", got " + juce::String (channel));
    const auto& entry = host.getInstance (index);
    host.setInstanceChannels (index, input ? channel - 1 : entry.inputChannel, input ? entry.outputChannel : channel - 1);
}

void SNOscRemote::sendQuery (const Sender& sender)
{
    const auto destination = replyDestination (sender);
    const int count = host.getNumInstances();
    send (destination, { "/sonolve/instances", { osc::intArgument (count) } });
    for (int index = 0; index < count; ++index)
    {
        auto* processor = host.getInstanceProcessor (index);
        if (processor == nullptr)
            continue;
        const auto health = processor->getEngineHealth();
        const auto dropped = health.droppedFrames;
        const bool behind = health.resultBehind;
        const auto& entry = host.getInstance (index);
        send (destination, { "/sonolve/instance",
                             { osc::intArgument (index + 1),
                               osc::stringArgument (getDereverbModelName (processor->getModel())),
                               osc::intArgument (processor->bypassParam->get() ? 1 : 0),
                               osc::floatArgument (processor->amountParam->get() * 100.0f),
                               osc::intArgument (entry.inputChannel + 1),
                               osc::intArgument (entry.outputChannel + 1),
                               osc::intArgument ((std::int32_t) std::min<std::uint64_t> (dropped, (std::uint64_t) std::numeric_limits<std::int32_t>::max())),
                               osc::intArgument (behind ? 1 : 0) } });
    }
}

void SNOscRemote::subscribe (const Sender& sender, bool on)
{
    const auto destination = replyDestination (sender);
    auto existing = std::find_if (subscriptions.begin(), subscriptions.end(),
                                  [&] (const Subscription& s) { return s.destination == destination; });
    if (! on)
    {
        if (existing != subscriptions.end())
            subscriptions.erase (existing);
        return;
    }
    if (existing != subscriptions.end())
    {
        existing->renewedAt = now();
        return;
    }
    if ((int) subscriptions.size() >= kMaxSubscribers)
        return sendError (sender, "/sonolve/subscribe: there are " + juce::String (kMaxSubscribers) + " subscribers already");
    subscriptions.push_back ({ destination, now() });
}

void SNOscRemote::timerCallback()
{
    const auto lapsedBefore = now() - kSubscriptionSeconds;
    subscriptions.erase (std::remove_if (subscriptions.begin(), subscriptions.end(),
                                         [&] (const Subscription& s) { return s.renewedAt < lapsedBefore; }),
                         subscriptions.end());
    if (! subscriptions.empty())
        sendMeters();
}

void SNOscRemote::sendMeters()
{
    std::array<float, (std::size_t) pse::SNDereverbEngine::kMaxMaskBands> mask {};
    for (int index = 0; index < host.getNumInstances(); ++index)
    {
        auto* processor = host.getInstanceProcessor (index);
        if (processor == nullptr)
            continue;
        float meanGain = 1.0f;
        {
            const juce::ScopedLock lock (processor->getEngineLock());
            auto& engine = processor->getEngine();
            const int bands = juce::jlimit (0, pse::SNDereverbEngine::kMaxMaskBands, engine.getNumMaskBands());
            if (bands > 0)
            {
                engine.copyGainMask (mask.data());
                float sum = 0.0f;
                for (int band = 0; band < bands; ++band)
                    sum += mask[(std::size_t) band];
                meanGain = sum / (float) bands;
            }
        }
        const osc::Message meter { "/sonolve/meter",
                                   { osc::intArgument (index + 1), osc::floatArgument (processor->getInputPeak()),
                                     osc::floatArgument (processor->getOutputPeak()), osc::floatArgument (meanGain) } };
        for (const auto& subscription : subscriptions)
            send (subscription.destination, meter);
    }
}

SNOscRemote::Sender SNOscRemote::replyDestination (const Sender& sender) const
{
    return { sender.address, settings.replyPort > 0 ? settings.replyPort : sender.port };
}

void SNOscRemote::send (const Sender& destination, const osc::Message& message)
{
    if (socket == nullptr)
        return;
    const auto packet = osc::encodeMessage (message);
    socket->write (destination.address, destination.port, packet.data(), (int) packet.size());
}

void SNOscRemote::sendError (const Sender& sender, const juce::String& why)
{
    const auto destination = replyDestination (sender);
    if (errorBudgets.size() > 64)
        errorBudgets.clear(); // many senders at once: start counting afresh rather than grow

    auto& budget = errorBudgets[destination];
    const auto time = now();
    if (time - budget.windowStart >= 1.0)
        budget = { time, 0 };
    if (budget.sent >= kErrorsPerSecond)
        return;
    ++budget.sent;
    send (destination, { "/sonolve/error", { osc::stringArgument (why.toStdString()) } });
}
