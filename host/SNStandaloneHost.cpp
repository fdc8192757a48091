#include "SNStandaloneHost.h"

#include "SNAudioProcessor.h"

#include <iostream>

#if defined(__GLIBC__)
 #include <malloc.h>
#endif

namespace
{
using UpdateKind = juce::AudioProcessorGraph::UpdateKind;

/** The device's channel names on one side; empty without a device. */
juce::StringArray channelNames (juce::AudioDeviceManager& deviceManager, bool input)
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
        return input ? device->getInputChannelNames() : device->getOutputChannelNames();
    return {};
}

int clampChannel (int channel, int numChannels)
{
    return channel < 0 ? 0 : juce::jmin (channel, juce::jmax (numChannels, 1) - 1);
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
} // namespace

SNStandaloneHost::SNStandaloneHost (juce::PropertiesFile* settingsFile)
    : settings (settingsFile)
{
#if defined(__GLIBC__)
    // Engines come and go for hours (every model switch and every new instance builds one, with
    // buffers of a few hundred kilobytes). Under glibc's adaptive threshold such blocks soon come
    // from the heap, whose freed pages stay resident and fragment: over 30 minutes of changes the
    // program's memory wandered by 12 MB. A fixed threshold keeps them in mappings of their own,
    // returned whole when an engine goes.
    mallopt (M_MMAP_THRESHOLD, 128 * 1024);
#endif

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
        deviceManager.initialise (1, 1, savedSetup.get(), true, {}, &preferredSetup);
    }
    else
    {
        deviceManager.initialise (0, 0, nullptr, false, {}, nullptr);
    }

    bool restored = false;
    if (settings != nullptr)
        if (auto document = juce::parseXML (settings->getValue ("instanceGraph")))
            if (document->hasTagName ("FILTERGRAPH"))
                restored = restoreGraph (*document);

    if (restored)
    {
        if (instances.isEmpty())
            addInstance (0, 0, nullptr, DereverbModel::Full);
    }
    else
    {
        restoreLegacyInstances();
    }

    deviceManager.addChangeListener (this);
    player.setProcessor (&graph);
    deviceManager.addAudioCallback (&player);
    handleDeviceChange();
}

SNStandaloneHost::~SNStandaloneHost()
{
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
    const int numInputs = channelNames (deviceManager, true).size();
    const int numOutputs = channelNames (deviceManager, false).size();

    auto processor = std::make_unique<SNAudioProcessor> (model);
    if (state != nullptr && ! state->isEmpty())
        processor->setStateInformation (state->getData(), (int) state->getSize());

    auto node = graph.addNode (std::move (processor));
    if (node == nullptr)
        return;
    watchModelSwitches (*node);

    instances.add ({ node, clampChannel (inputChannel, numInputs), clampChannel (outputChannel, numOutputs) });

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
    // A device that closed under us (its JACK server went away) is gone: let it go, so that
    // choosing it again opens it anew (the device manager takes the same choice as no change
    // while it holds the dead one). The instances keep their channels for its return.
    if (auto* device = deviceManager.getCurrentAudioDevice(); device != nullptr && ! device->isOpen())
    {
        deviceManager.closeAudioDevice();
        sendChangeMessage();
        return;
    }

    const int numInputs = channelNames (deviceManager, true).size();
    const int numOutputs = channelNames (deviceManager, false).size();

    for (auto& entry : instances)
    {
        entry.inputChannel = clampChannel (entry.inputChannel, numInputs);
        entry.outputChannel = clampChannel (entry.outputChannel, numOutputs);
    }

    activateAssignedChannels();
    rebuildConnections();
    sendChangeMessage();
}

//==============================================================================================
void SNStandaloneHost::activateAssignedChannels()
{
    if (applyingChannels || deviceManager.getCurrentAudioDevice() == nullptr)
        return;

    auto setup = deviceManager.getAudioDeviceSetup();
    const auto unchanged = setup;

    if (setup.inputDeviceName.isNotEmpty())
    {
        for (const auto& entry : instances)
            if (entry.inputChannel >= 0)
                setup.inputChannels.setBit (entry.inputChannel);
        setup.useDefaultInputChannels = false;
    }

    if (setup.outputDeviceName.isNotEmpty())
    {
        for (const auto& entry : instances)
            if (entry.outputChannel >= 0)
                setup.outputChannels.setBit (entry.outputChannel);
        setup.useDefaultOutputChannels = false;
    }

    if (setup == unchanged)
        return;

    const bool wasApplying = applyingChannels;
    applyingChannels = true;

    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
        std::cerr << "[Sonolve] Could not activate assigned channels: " << error << std::endl;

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
