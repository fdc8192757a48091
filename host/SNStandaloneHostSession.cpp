// Session persistence of the host: the device setup and the instance graph in the settings file,
// and the older formats it still reads.

#include "SNStandaloneHost.h"

#include "SNAudioProcessor.h"
#include "SessionText.h"
#include "SettingsFileWriter.h"

#include <set>

namespace
{
using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
using NodeID = juce::AudioProcessorGraph::NodeID;
} // namespace

void SNStandaloneHost::saveSession()
{
    if (settings == nullptr)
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

bool SNStandaloneHost::restoreGraph (const juce::XmlElement& filterGraph, const RestoreProgress& progress)
{
    graph.clear();
    releaseGraph();

    int total = 0;
    for (auto* filter : filterGraph.getChildWithTagNameIterator ("FILTER"))
        total += filter->getStringAttribute ("type") == "sonolve" ? 1 : 0;
    int built = 0;

    // Saved ids are kept; a missing or malformed one gets a fresh id. A second node under one id
    // is a damaged copy: skipped.
    std::set<juce::uint32> savedIds;

    for (auto* filter : filterGraph.getChildWithTagNameIterator ("FILTER"))
    {
        const auto type = filter->getStringAttribute ("type");
        const auto saved = readUid (filter->getStringAttribute ("uid"));
        if (saved.has_value() && ! savedIds.insert (*saved).second)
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
            const auto model = filter->getIntAttribute ("model") == 1 ? DereverbModel::Lite : DereverbModel::Full;
            auto node = graph.addNode (std::make_unique<SNAudioProcessor> (model), id);
            if (node == nullptr)
                continue;
            watchModelSwitches (*node);

            if (auto* stateElement = filter->getChildByName ("STATE"))
            {
                const auto state = decodeState (stateElement->getAllSubText());
                if (auto* processor = dynamic_cast<SNAudioProcessor*> (node->getProcessor()))
                    processor->setStateInformation (state.getData(), (int) state.getSize());
            }

            instances.add ({ node, juce::jmax (filter->getIntAttribute ("input"), 0), juce::jmax (filter->getIntAttribute ("output"), 0) });
            if (progress != nullptr)
                progress (++built, total);
        }
    }

    if (audioInputNode == nullptr || audioOutputNode == nullptr)
    {
        graph.clear();
        releaseGraph();
        return false;
    }

    const auto nodeFor = [] (const juce::String& text) { return NodeID (readUid (text).value_or (0)); };

    for (auto* connection : filterGraph.getChildWithTagNameIterator ("CONNECTION"))
        graph.addConnection ({ { nodeFor (connection->getStringAttribute ("srcFilter")), connection->getIntAttribute ("srcChannel") },
                               { nodeFor (connection->getStringAttribute ("dstFilter")), connection->getIntAttribute ("dstChannel") } });

    return true;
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
