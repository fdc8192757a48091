#include "SNStandaloneHost.h"

#include "SNAudioProcessor.h"

#include <iostream>
#include <limits>

#if defined(__GLIBC__)
 #include <malloc.h>
#endif

#if JUCE_LINUX
 #include <dlfcn.h>
#endif

namespace
{
using UpdateKind = juce::AudioProcessorGraph::UpdateKind;

/** The device's channel names on one side; empty without a device. */
juce::StringArray channelNames (const juce::AudioDeviceManager& deviceManager, bool input)
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return input ? device->getInputChannelNames() : device->getOutputChannelNames();
    return {};
}

/** Where a device channel arrives in the graph: the device hands over only its enabled
    channels, packed in ascending order. -1 when the channel is not enabled. */
int graphChannelFor (const juce::BigInteger& enabled, int channel)
{
    if (channel < 0 || ! enabled[channel])
        return -1;

    int position = 0;
    for (int i = 0; i < channel; ++i)
        position += enabled[i] ? 1 : 0;
    return position;
}

/** libjack writes every failed attempt to reach its server to standard error, five lines each:
    while the server is away, once a second as the device is looked for. The program says once
    what is missing instead (JUCE quiets libjack the same way, but only once it has made a
    device). */
void quietenJack()
{
#if JUCE_LINUX
    static const bool quietened = [] {
        auto* jack = dlopen ("libjack.so.0", RTLD_LAZY); // kept open: JUCE holds it for the program's life anyway
        if (jack == nullptr)
            return false;
        using Setter = void (*) (void (*) (const char*));
        for (const char* name : { "jack_set_error_function", "jack_set_info_function" })
            if (auto setter = reinterpret_cast<Setter> (dlsym (jack, name)))
                setter ([] (const char*) {});
        return true;
    }();
    juce::ignoreUnused (quietened);
#endif
}

/** "JACK system": the device a saved setup names; empty when it names none. */
juce::String deviceNamedIn (const juce::XmlElement& setup)
{
    auto name = setup.getStringAttribute ("audioOutputDeviceName");
    if (name.isEmpty())
        name = setup.getStringAttribute ("audioInputDeviceName");
    if (name.isEmpty())
        return {};
    return (setup.getStringAttribute ("deviceType") + " " + name).trim();
}

juce::String notAvailable (const juce::String& device)
{
    return juce::translate ("{device} is not available").replace ("{device}", device);
}
} // namespace

SNStandaloneHost::SNStandaloneHost (juce::PropertiesFile* settingsFile, RestoreProgress progress, int stepSize)
    : settings (settingsFile),
      restoreProgress (std::move (progress)),
      instancesPerStep (stepSize)
{
#if defined(__GLIBC__)
    // Engines come and go for hours (every model switch and every new instance builds one, with
    // buffers of a few hundred kilobytes). Under glibc's adaptive threshold such blocks soon come
    // from the heap, whose freed pages stay resident and fragment: over 30 minutes of changes the
    // program's memory wandered by 12 MB. A fixed threshold keeps them in mappings of their own,
    // returned whole when an engine goes.
    mallopt (M_MMAP_THRESHOLD, 128 * 1024);
#endif
    quietenJack();

    // A saved device comes back as it was; without one, no device opens until the user picks one.
    std::unique_ptr<juce::XmlElement> savedSetup;
    if (settings != nullptr)
        savedSetup = settings->getXmlValue ("audioSetup");

    if (savedSetup != nullptr)
    {
        juce::AudioDeviceManager::AudioDeviceSetup preferredSetup;
        preferredSetup.sampleRate = 48000.0;
        preferredSetup.bufferSize = 64;
        preferredSetup.useDefaultInputChannels = true;
        preferredSetup.useDefaultOutputChannels = true;
        deviceError = deviceManager.initialise (1, 1, savedSetup.get(), true, {}, &preferredSetup);

        // A saved device that is not there (its server stopped, its interface unplugged) gives
        // no error of its own when nothing else opens in its place either.
        auto* device = deviceManager.getCurrentAudioDevice();
        if (deviceError.isEmpty() && (device == nullptr || ! device->isOpen()))
            deviceError = notAvailable (deviceNamedIn (*savedSetup));
    }
    else
    {
        deviceManager.initialise (0, 0, nullptr, false, {}, nullptr);
    }

    beginRestore();
    if (instancesPerStep <= 0)
    {
        restoreFilters (0);
        finishRestore();
    }

    // Program changes recall snapshots from the MIDI input the user chose, if any.
    snapshotMidi = std::make_unique<SNSnapshotMidi> (*this);
    if (settings != nullptr && settings->getValue ("snapshotMidiInput").isNotEmpty())
        snapshotMidi->listen (settings->getValue ("snapshotMidiInput"), settings->getIntValue ("snapshotMidiChannel"));
}

juce::String SNStandaloneHost::setSnapshotMidi (const juce::String& input, int channel)
{
    const auto error = snapshotMidi->listen (input, channel);
    if (settings != nullptr)
    {
        settings->setValue ("snapshotMidiInput", snapshotMidi->getInput());
        settings->setValue ("snapshotMidiChannel", snapshotMidi->getChannel());
        saveSession();
    }
    return error;
}

void SNStandaloneHost::continueRestoring()
{
    if (pendingRestore == nullptr)
        return;

    if (restoreFilters (instancesPerStep))
        finishRestore(); // routes the instances, which tells the listeners
}

SNStandaloneHost::~SNStandaloneHost()
{
    snapshotMidi.reset(); // no recall while the instances go
    stopTimer();
    saveSession();
    deviceManager.removeChangeListener (this);
    deviceManager.removeAudioCallback (&player);
    player.setProcessor (nullptr);
    graph.clear();
    releaseGraph();
}

void SNStandaloneHost::releaseGraph()
{
    instances.clear();
    audioOutputNode = nullptr;
    audioInputNode = nullptr;
}

SNAudioProcessor* SNStandaloneHost::getInstanceProcessor (int index) const
{
    if (! juce::isPositiveAndBelow (index, instances.size()) || instances.getReference (index).node == nullptr)
        return nullptr;

    return dynamic_cast<SNAudioProcessor*> (instances.getReference (index).node->getProcessor());
}

//==============================================================================================
void SNStandaloneHost::addInstance (int inputChannel, int outputChannel, const juce::MemoryBlock* state, DereverbModel model)
{
    auto processor = std::make_unique<SNAudioProcessor> (model);
    if (state != nullptr && ! state->isEmpty())
        processor->setStateInformation (state->getData(), (int) state->getSize());

    auto node = graph.addNode (std::move (processor), freshNodeId());
    if (node == nullptr)
        return;
    watchModelSwitches (*node);

    // A channel the device lacks stays assigned (a session read while its interface is away).
    instances.add ({ node, juce::jmax (inputChannel, 0), juce::jmax (outputChannel, 0) });

    activateAssignedChannels();
    rebuildConnections();
    sendChangeMessage();
    saveSession();
}

void SNStandaloneHost::removeInstance (int index)
{
    if (! juce::isPositiveAndBelow (index, instances.size()))
        return;

    const auto node = instances.getReference (index).node;
    instances.remove (index);
    if (node != nullptr)
        graph.removeNode (node->nodeID, UpdateKind::sync);

    rebuildConnections();
    releaseFreedMemory();
    sendChangeMessage();
    saveSession();
}

void SNStandaloneHost::setInstanceChannels (int index, int inputChannel, int outputChannel)
{
    if (! juce::isPositiveAndBelow (index, instances.size()))
        return;

    auto& entry = instances.getReference (index);
    entry.inputChannel = inputChannel;
    entry.outputChannel = outputChannel;

    activateAssignedChannels();
    rebuildConnections();
    sendChangeMessage();
}

juce::AudioProcessorGraph::NodeID SNStandaloneHost::freshNodeId() const
{
    // The graph's own counter runs on past the largest id it has seen and wraps to 0 (no node)
    // after a saved id near the top of the range; the lowest id above every node, else the
    // lowest free one, never meets a node.
    juce::uint32 largest = 0;
    for (auto* node : graph.getNodes())
        largest = juce::jmax (largest, node->nodeID.uid);

    if (largest < std::numeric_limits<juce::uint32>::max())
        return juce::AudioProcessorGraph::NodeID (largest + 1);

    for (juce::uint32 uid = 1;; ++uid)
        if (graph.getNodeForId (juce::AudioProcessorGraph::NodeID (uid)) == nullptr)
            return juce::AudioProcessorGraph::NodeID (uid);
}

bool SNStandaloneHost::isInputMissing (int index) const
{
    return juce::isPositiveAndBelow (index, instances.size())
        && ! juce::isPositiveAndBelow (instances.getReference (index).inputChannel, channelNames (deviceManager, true).size());
}

bool SNStandaloneHost::isOutputMissing (int index) const
{
    return juce::isPositiveAndBelow (index, instances.size())
        && ! juce::isPositiveAndBelow (instances.getReference (index).outputChannel, channelNames (deviceManager, false).size());
}

juce::Array<int> SNStandaloneHost::getInstancesSharingOutput (int index) const
{
    juce::Array<int> others;
    if (! juce::isPositiveAndBelow (index, instances.size()))
        return others;

    const auto output = instances.getReference (index).outputChannel;
    for (int i = 0; i < instances.size(); ++i)
        if (i != index && instances.getReference (i).outputChannel == output)
            others.add (i);
    return others;
}

juce::String SNStandaloneHost::setInstanceName (int index, const juce::String& name)
{
    auto* processor = getInstanceProcessor (index);
    if (processor == nullptr)
        return "there is no instance " + juce::String (index + 1);
    if (const auto why = SNAudioProcessor::checkInstanceName (name); why.isNotEmpty())
        return why;
    if (processor->getInstanceName() != name.trim())
    {
        processor->setInstanceName (name);
        sendChangeMessage();
        saveSession();
    }
    return {};
}

juce::String SNStandaloneHost::getInstanceLabel (int index) const
{
    auto* processor = getInstanceProcessor (index);
    const auto number = "#" + juce::String (index + 1);
    return processor == nullptr || processor->getInstanceName().isEmpty() ? number : processor->getInstanceName();
}

void SNStandaloneHost::toggleInstanceBypass (int index)
{
    auto* processor = getInstanceProcessor (index);
    if (processor == nullptr)
        return;

    auto& bypass = *processor->bypassParam;
    const bool bypassed = bypass.get();
    bypass.beginChangeGesture();
    bypass.setValueNotifyingHost (bypassed ? 0.0f : 1.0f);
    bypass.endChangeGesture();

    sendChangeMessage();
    saveSession();
}

void SNStandaloneHost::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &deviceManager)
    {
        if (! applyingChannels)
            handleDeviceChange();
    }
    else
    {
        releaseFreedMemory(); // an instance switched models: its old engine is gone
    }
}

void SNStandaloneHost::watchModelSwitches (juce::AudioProcessorGraph::Node& node)
{
    if (auto* processor = dynamic_cast<SNAudioProcessor*> (node.getProcessor()))
        processor->addChangeListener (this);
}

void SNStandaloneHost::releaseFreedMemory()
{
#if defined(__GLIBC__)
    // A departed engine leaves free pages scattered through the heaps, held between the blocks
    // still in use; glibc gives back only the free top of a heap by itself. Without this the
    // program's resident size, with the instances unchanged in number, moved between levels
    // 3 to 5 MB apart, by whichever blocks happened to remain.
    malloc_trim (0);
#endif
}

void SNStandaloneHost::handleDeviceChange()
{
    // A device that closed under us (its JACK server went away) still has its channels. It is
    // not let go here: the thread that closed it may still be inside it (the timer lets it go
    // later). The instances keep their channels for its return. A device just chosen has no
    // channels yet, so it was created but not opened: the instances' channels open it.
    if (isDeviceLost())
    {
        if (deviceLostAt == 0)
            noteDeviceLost();
        return;
    }

    activateAssignedChannels();

    if (isDeviceLost()) // it may close at any moment, this one included
    {
        if (deviceLostAt == 0)
            noteDeviceLost();
        return;
    }

    if (isDeviceRunning())
    {
        deviceError.clear();
        deviceLostAt = 0;
    }

    rebuildConnections();
    sendChangeMessage();
    reportDeviceState();
}

bool SNStandaloneHost::isDeviceRunning() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen();
}

bool SNStandaloneHost::isDeviceLost() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr || device->isOpen())
        return false;
    const auto setup = deviceManager.getAudioDeviceSetup();
    return ! setup.inputChannels.isZero() || ! setup.outputChannels.isZero();
}

void SNStandaloneHost::noteDeviceLost()
{
    deviceLostAt = juce::jmax (juce::Time::getMillisecondCounter(), (juce::uint32) 1);
    const auto chosen = deviceManager.createStateXml();
    const auto name = chosen != nullptr ? deviceNamedIn (*chosen) : juce::String();
    deviceError = name.isNotEmpty() ? notAvailable (name) : juce::translate ("The audio device is not available");
    sendChangeMessage();
    reportDeviceState();
}

void SNStandaloneHost::timerCallback()
{
    // JUCE's change message for a device that stops can arrive before the device reads as
    // closed: this watch notices the loss either way.
    if (isDeviceRunning())
    {
        reportDeviceState();
        return;
    }

    const auto now = juce::Time::getMillisecondCounter();
    if (deviceManager.getCurrentAudioDevice() != nullptr)
    {
        if (! isDeviceLost())
            return; // chosen, not opened yet: handleDeviceChange opens it

        if (deviceLostAt == 0)
        {
            noteDeviceLost();
            return;
        }

        // JACK closes a device from its own threads when the server goes, more than one of them
        // at times; deleting it while one is still on its way out crashed the program. By now
        // they are long gone.
        if (now - deviceLostAt < kLostDeviceReleaseMs)
            return;
        deviceManager.closeAudioDevice();
    }

    if (now - lastReopenAttempt < kReopenIntervalMs)
        return;
    lastReopenAttempt = now;
    reopenChosenDevice();
}

bool SNStandaloneHost::reopenChosenDevice()
{
    // The device the user chose last: what the session saves and the next start opens.
    const auto chosen = deviceManager.createStateXml();
    if (chosen == nullptr || ! chosen->hasTagName ("DEVICESETUP"))
        return false;

    juce::AudioDeviceManager::AudioDeviceSetup setup;
    setup.inputDeviceName = chosen->getStringAttribute ("audioInputDeviceName");
    setup.outputDeviceName = chosen->getStringAttribute ("audioOutputDeviceName");
    if (setup.inputDeviceName.isEmpty() && setup.outputDeviceName.isEmpty())
        return false;
    setup.sampleRate = chosen->getDoubleAttribute ("audioDeviceRate", 48000.0);
    setup.bufferSize = chosen->getIntAttribute ("audioDeviceBufferSize", 64);
    setup.inputChannels.parseString (chosen->getStringAttribute ("audioDeviceInChans", "11"), 2);
    setup.outputChannels.parseString (chosen->getStringAttribute ("audioDeviceOutChans", "11"), 2);
    setup.useDefaultInputChannels = ! chosen->hasAttribute ("audioDeviceInChans");
    setup.useDefaultOutputChannels = ! chosen->hasAttribute ("audioDeviceOutChans");

    const auto typeName = chosen->getStringAttribute ("deviceType");
    juce::AudioIODeviceType* type = nullptr;
    for (auto* candidate : deviceManager.getAvailableDeviceTypes())
        if (candidate->getTypeName() == typeName)
            type = candidate;
    if (type == nullptr)
        return false;

    // Only a device that is listed again is opened: trying one that is not would tell the
    // listeners of a change every second.
    type->scanForDevices();
    if ((setup.inputDeviceName.isNotEmpty() && ! type->getDeviceNames (true).contains (setup.inputDeviceName))
        || (setup.outputDeviceName.isNotEmpty() && ! type->getDeviceNames (false).contains (setup.outputDeviceName)))
        return false;

    if (deviceManager.getCurrentAudioDeviceType() != typeName)
        deviceManager.setCurrentAudioDeviceType (typeName, false);

    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
    {
        reportDeviceError (error);
        return false;
    }

    handleDeviceChange(); // the instances' channels and the routing, as before the loss
    return isDeviceRunning();
}

void SNStandaloneHost::reportDeviceStateOnStandardError()
{
    reportsDeviceState = true;
    reportedRunning = -1;
    reportDeviceState();
}

void SNStandaloneHost::reportDeviceState()
{
    const int running = isDeviceRunning() ? 1 : 0;
    if (! reportsDeviceState || running == reportedRunning)
        return;
    reportedRunning = running;

    if (running == 1)
    {
        auto* device = deviceManager.getCurrentAudioDevice();
        std::cerr << "[Sonolve] Audio flows on " << device->getTypeName() << " " << device->getName() << " ("
                  << juce::roundToInt (device->getCurrentSampleRate()) << " Hz, " << device->getCurrentBufferSizeSamples()
                  << " samples)." << std::endl;
        return;
    }

    auto why = deviceError.trim().upToFirstOccurrenceOf ("\n", false, false).trim().trimCharactersAtEnd (".");
    if (const auto chosen = deviceManager.createStateXml(); why.isEmpty() && chosen != nullptr && deviceNamedIn (*chosen).isNotEmpty())
        why = notAvailable (deviceNamedIn (*chosen));
    if (why.isEmpty())
        why = "no audio device is chosen";
    std::cerr << "[Sonolve] No audio flows: " << why << "." << std::endl;
}

void SNStandaloneHost::reportDeviceError (const juce::String& error)
{
    if (error == deviceError)
        return;

    deviceError = error;
    sendChangeMessage();
}

//==============================================================================================
void SNStandaloneHost::activateAssignedChannels()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (applyingChannels || device == nullptr)
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    const auto unchanged = setup;

    // Only channels the device has: an assignment beyond them waits for a device that has it.
    const auto enable = [this] (juce::BigInteger& channels, int numChannels, bool input) {
        for (const auto& entry : instances)
        {
            const auto channel = input ? entry.inputChannel : entry.outputChannel;
            if (juce::isPositiveAndBelow (channel, numChannels))
                channels.setBit (channel);
        }

        // A device opens only with a channel to run: its first, if no instance has one there.
        if (channels.isZero() && numChannels > 0)
            channels.setBit (0);
    };

    if (setup.inputDeviceName.isNotEmpty())
    {
        enable (setup.inputChannels, device->getInputChannelNames().size(), true);
        setup.useDefaultInputChannels = false;
    }

    if (setup.outputDeviceName.isNotEmpty())
    {
        enable (setup.outputChannels, device->getOutputChannelNames().size(), false);
        setup.useDefaultOutputChannels = false;
    }

    if (setup == unchanged && device->isOpen())
        return;

    const bool wasApplying = applyingChannels;
    applyingChannels = true;

    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
    {
        std::cerr << "[Sonolve] Could not activate assigned channels: " << error << std::endl;
        deviceError = error;
    }

    applyingChannels = wasApplying;
}

void SNStandaloneHost::rebuildConnections()
{
    if (audioInputNode == nullptr || audioOutputNode == nullptr)
        return;

    for (const auto& connection : graph.getConnections())
        graph.removeConnection (connection, UpdateKind::async);

    const auto inputNames = channelNames (deviceManager, true);
    const auto outputNames = channelNames (deviceManager, false);

    // The channels the device really delivers: what the player hands the graph.
    juce::BigInteger enabledInputs, enabledOutputs;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        enabledInputs = device->getActiveInputChannels();
        enabledOutputs = device->getActiveOutputChannels();
    }

    for (const auto& entry : instances)
    {
        if (entry.node == nullptr)
            continue;

        const int graphIn = graphChannelFor (enabledInputs, entry.inputChannel);
        const int graphOut = graphChannelFor (enabledOutputs, entry.outputChannel);

        if (graphIn >= 0)
            graph.addConnection ({ { audioInputNode->nodeID, graphIn }, { entry.node->nodeID, 0 } }, UpdateKind::async);
        if (graphOut >= 0)
            graph.addConnection ({ { entry.node->nodeID, 0 }, { audioOutputNode->nodeID, graphOut } }, UpdateKind::async);

        if (auto* processor = dynamic_cast<SNAudioProcessor*> (entry.node->getProcessor()))
        {
            const auto inName = juce::isPositiveAndBelow (entry.inputChannel, inputNames.size()) ? inputNames[entry.inputChannel] : juce::String();
            const auto outName = juce::isPositiveAndBelow (entry.outputChannel, outputNames.size()) ? outputNames[entry.outputChannel] : juce::String();

            if (inName != processor->inputChannelName || outName != processor->outputChannelName)
            {
                processor->inputChannelName = inName;
                processor->outputChannelName = outName;
                processor->sendChangeMessage();
            }
        }
    }

    // Rebuilds the render sequence once, now, on the message thread.
    graph.removeIllegalConnections (UpdateKind::sync);
}
