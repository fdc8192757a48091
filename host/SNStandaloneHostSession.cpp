// Session persistence of the host: the device setup and the instance graph in the settings file,
// and the older formats it still reads.

#include "SNStandaloneHost.h"

#include "SNAudioProcessor.h"
#include "SessionText.h"
#include "SettingsFileWriter.h"

namespace
{
using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
using NodeID = juce::AudioProcessorGraph::NodeID;
} // namespace

void SNStandaloneHost::saveSession()
{
    // While a session comes back, the file holds more of it than the host does.
    if (settings == nullptr || pendingRestore != nullptr)
        return;

    const auto deviceState = deviceManager.createStateXml();
    settings->setValue ("audioSetup", deviceState.get());
    settings->setValue ("instanceGraph", createGraphXml()->toString());
    if (settings->needsToBeSaved() || sessionWritePending)
        sessionWritePending = ! writeSettingsFile (*settings);
}

std::unique_ptr<juce::XmlElement> SNStandaloneHost::createGraphXml() const
{
    auto document = std::make_unique<juce::XmlElement> ("FILTERGRAPH");
    document->setAttribute ("version", 2);

    for (auto* node : graph.getNodes())
    {
        auto* filter = document->createNewChildElement ("FILTER");
        filter->setAttribute ("uid", juce::String (node->nodeID.uid));

        if (node == audioInputNode.get())
        {
            filter->setAttribute ("type", "audioInput");
        }
        else if (node == audioOutputNode.get())
        {
            filter->setAttribute ("type", "audioOutput");
        }
        else if (auto* processor = dynamic_cast<SNAudioProcessor*> (node->getProcessor()))
        {
            filter->setAttribute ("type", "sonolve");
            filter->setAttribute ("model", (int) processor->getModel());

            for (const auto& entry : instances)
            {
                if (entry.node.get() == node)
                {
                    filter->setAttribute ("input", entry.inputChannel);
                    filter->setAttribute ("output", entry.outputChannel);
                    break;
                }
            }

            juce::MemoryBlock state;
            processor->getStateInformation (state);
            filter->createNewChildElement ("STATE")->addTextElement (state.toBase64Encoding());
        }
    }

    for (const auto& connection : graph.getConnections())
    {
        auto* element = document->createNewChildElement ("CONNECTION");
        element->setAttribute ("srcFilter", juce::String (connection.source.nodeID.uid));
        element->setAttribute ("srcChannel", connection.source.channelIndex);
        element->setAttribute ("dstFilter", juce::String (connection.destination.nodeID.uid));
        element->setAttribute ("dstChannel", connection.destination.channelIndex);
    }

    return document;
}

int SNStandaloneHost::countSavedInstances (const juce::PropertiesFile* settings)
{
    const auto document = settings != nullptr ? juce::parseXML (settings->getValue ("instanceGraph")) : nullptr;
    if (document == nullptr)
        return 0;

    const bool current = document->hasTagName ("FILTERGRAPH");
    int count = 0;
    for (auto* element : document->getChildIterator())
        count += current ? (element->hasTagName ("FILTER") && element->getStringAttribute ("type") == "sonolve")
                         : element->hasTagName ("Instance");
    return count;
}

void SNStandaloneHost::beginRestore()
{
    graph.clear();
    releaseGraph();
    pendingRestore = std::make_unique<PendingRestore>();

    auto document = settings != nullptr ? juce::parseXML (settings->getValue ("instanceGraph")) : nullptr;
    if (document == nullptr || ! document->hasTagName ("FILTERGRAPH"))
        return;

    for (auto* filter : document->getChildWithTagNameIterator ("FILTER"))
    {
        pendingRestore->filters.push_back (filter);
        pendingRestore->total += filter->getStringAttribute ("type") == "sonolve" ? 1 : 0;
    }
    pendingRestore->document = std::move (document);
}

bool SNStandaloneHost::restoreFilters (int maxInstances)
{
    auto& pending = *pendingRestore;
    for (int builtNow = 0; pending.next < pending.filters.size() && (maxInstances <= 0 || builtNow < maxInstances);)
    {
        const auto& filter = *pending.filters[pending.next++];
        const auto type = filter.getStringAttribute ("type");

        // Saved ids are kept; a missing or malformed one gets a fresh id.
        const auto saved = readUid (filter.getStringAttribute ("uid"));
        if (saved.has_value() && ! pending.savedIds.insert (*saved).second)
            continue;
        const auto id = saved.has_value() ? NodeID (*saved) : freshNodeId();

        if (type == "audioInput" || type == "audioOutput")
        {
            const bool input = type == "audioInput";
            auto node = graph.addNode (std::make_unique<IOProcessor> (input ? IOProcessor::audioInputNode : IOProcessor::audioOutputNode), id);
            if (node != nullptr)
                (input ? audioInputNode : audioOutputNode) = node;
        }
        else if (type == "sonolve")
        {
            const auto model = dereverbModelFromStoredValue (filter.getIntAttribute ("model")).value_or (DereverbModel::Full);
            auto node = graph.addNode (std::make_unique<SNAudioProcessor> (model), id);
            if (node == nullptr)
                continue;
            watchModelSwitches (*node);

            if (auto* stateElement = filter.getChildByName ("STATE"))
            {
                const auto state = decodeState (stateElement->getAllSubText());
                if (auto* processor = dynamic_cast<SNAudioProcessor*> (node->getProcessor()))
                    processor->setStateInformation (state.getData(), (int) state.getSize());
            }

            instances.add ({ node, juce::jmax (filter.getIntAttribute ("input"), 0), juce::jmax (filter.getIntAttribute ("output"), 0) });
            ++builtNow;
            if (restoreProgress != nullptr)
                restoreProgress (++pending.built, pending.total);
        }
    }

    return pending.next == pending.filters.size();
}

void SNStandaloneHost::finishRestore()
{
    const auto pending = std::move (pendingRestore);

    if (pending->document != nullptr && audioInputNode != nullptr && audioOutputNode != nullptr)
    {
        const auto nodeFor = [] (const juce::String& text) { return NodeID (readUid (text).value_or (0)); };

        for (auto* connection : pending->document->getChildWithTagNameIterator ("CONNECTION"))
            graph.addConnection ({ { nodeFor (connection->getStringAttribute ("srcFilter")), connection->getIntAttribute ("srcChannel") },
                                   { nodeFor (connection->getStringAttribute ("dstFilter")), connection->getIntAttribute ("dstChannel") } });

        if (instances.isEmpty())
            addInstance (0, 0, nullptr, DereverbModel::Full);
    }
    else
    {
        // Not a current graph, or one without its input and output: the older formats.
        graph.clear();
        releaseGraph();
        restoreLegacyInstances();
    }

    deviceManager.addChangeListener (this);
    player.setProcessor (&graph);
    deviceManager.addAudioCallback (&player);
    handleDeviceChange();
    startTimer (250); // watches the device from here on
}

void SNStandaloneHost::restoreLegacyInstances()
{
    audioInputNode = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioInputNode), freshNodeId());
    audioOutputNode = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioOutputNode), freshNodeId());

    if (settings != nullptr)
    {
        if (auto document = juce::parseXML (settings->getValue ("instanceGraph")); document != nullptr && document->hasTagName ("SonolveInstances"))
        {
            for (auto* instance : document->getChildWithTagNameIterator ("Instance"))
            {
                const auto state = decodeState (instance->getStringAttribute ("state"));
                addInstance (instance->getIntAttribute ("input"), instance->getIntAttribute ("output"), &state, DereverbModel::Full);
            }
        }
    }

    if (instances.isEmpty())
    {
        const auto state = settings != nullptr ? decodeState (settings->getValue ("filterState")) : juce::MemoryBlock();
        addInstance (0, 0, state.isEmpty() ? nullptr : &state, DereverbModel::Full);
    }
}
