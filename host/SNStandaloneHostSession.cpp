// Session persistence of the host: the device setup and the instance graph in the settings file,
// and the older formats it still reads.

#include "SNStandaloneHost.h"

#include "SNAudioProcessor.h"
#include "SettingsFileWriter.h"

namespace
{
using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
using NodeID = juce::AudioProcessorGraph::NodeID;

juce::MemoryBlock decodeState (const juce::String& text)
{
    juce::MemoryBlock block;
    if (text.isNotEmpty() && ! block.fromBase64Encoding (text))
        block.reset();
    return block;
}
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
        filter->setAttribute ("uid", (int) node->nodeID.uid);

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
        element->setAttribute ("srcFilter", (int) connection.source.nodeID.uid);
        element->setAttribute ("srcChannel", connection.source.channelIndex);
        element->setAttribute ("dstFilter", (int) connection.destination.nodeID.uid);
        element->setAttribute ("dstChannel", connection.destination.channelIndex);
    }

    return document;
}

bool SNStandaloneHost::restoreGraph (const juce::XmlElement& filterGraph)
{
    graph.clear();
    releaseGraph();

    for (auto* filter : filterGraph.getChildWithTagNameIterator ("FILTER"))
    {
        const auto type = filter->getStringAttribute ("type");
        const NodeID id ((juce::uint32) filter->getIntAttribute ("uid"));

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

            instances.add ({ node, filter->getIntAttribute ("input"), filter->getIntAttribute ("output") });
        }
    }

    if (audioInputNode == nullptr || audioOutputNode == nullptr)
    {
        graph.clear();
        releaseGraph();
        return false;
    }

    for (auto* connection : filterGraph.getChildWithTagNameIterator ("CONNECTION"))
        graph.addConnection ({ { NodeID ((juce::uint32) connection->getIntAttribute ("srcFilter")), connection->getIntAttribute ("srcChannel") },
                               { NodeID ((juce::uint32) connection->getIntAttribute ("dstFilter")), connection->getIntAttribute ("dstChannel") } });

    return true;
}

void SNStandaloneHost::restoreLegacyInstances()
{
    audioInputNode = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioInputNode));
    audioOutputNode = graph.addNode (std::make_unique<IOProcessor> (IOProcessor::audioOutputNode));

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
