// Session persistence of the host: the device setup and the instance graph in the settings file,
// and the older formats it still reads.

#include "SNStandaloneHost.h"

#include "SNAudioProcessor.h"
#include "SavedSession.h"
#include "SettingsFileWriter.h"

namespace
{
using IOProcessor = juce::AudioProcessorGraph::AudioGraphIOProcessor;
using NodeID = juce::AudioProcessorGraph::NodeID;
} // namespace

// With settings null nothing is saved, which is also how keepPartlyReadSession stops saving for
// the rest of the run.
void SNStandaloneHost::saveSession()
{
    // While a session comes back, the file holds more of it than the host does.
    if (settings == nullptr || pendingRestore != nullptr)
        return;

    const auto deviceState = deviceManager.createStateXml();
    settings->setValue ("audioSetup", deviceState.get());
    settings->setValue ("instanceGraph", createGraphXml()->toString());
    // An empty set leaves no key behind, and beginRestore reads a missing key as no snapshots, not
    // as damage.
    if (snapshots.isEmpty())
        settings->removeValue ("snapshots");
    else
        settings->setValue ("snapshots", snapshots.toXml().get());
    // PropertiesFile marks itself changed only when a value differs, so saving an identical
    // session does not touch the disk; sessionWritePending makes a failed write repeat even then.
    if (settings->needsToBeSaved() || sessionWritePending)
        sessionWritePending = ! writeSettingsFile (*settings);
}

// Walks the graph's nodes, not the instance list, so the input and output nodes keep their ids
// too. restoreFilters later lists the instances in the order of these FILTER elements.
std::unique_ptr<juce::XmlElement> SNStandaloneHost::createGraphXml() const
{
    auto document = std::make_unique<juce::XmlElement> ("FILTERGRAPH");
    document->setAttribute ("version", 2);

    for (auto* node : graph.getNodes())
    {
        auto* filter = document->createNewChildElement ("FILTER");
        // The id is unsigned and 32 bits wide while setAttribute takes an int, so it goes through
        // text to keep values above 2147483647 intact.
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
            if (processor->getInstanceName().isNotEmpty())
                filter->setAttribute ("name", processor->getInstanceName());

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

// Counts by tag only: sonolve FILTERs in a FILTERGRAPH, Instance elements under any other root.
// The result can be lower than what a restore builds: text that is missing or holds no instance
// gives 0, yet readSavedSession adds a default one.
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

// Reads the session into pendingRestore without building a node; restoreFilters and then
// finishRestore do the rest. From the moment pendingRestore is set, saveSession returns early.
void SNStandaloneHost::beginRestore()
{
    graph.clear();
    releaseGraph();
    pendingRestore = std::make_unique<PendingRestore>();

    auto& pending = *pendingRestore;
    // Two empty texts give the default session: input, output and one instance with ids 1, 2 and
    // 3, so total is 1.
    pending.session = settings != nullptr ? readSavedSession (settings->getValue ("instanceGraph"), settings->getValue ("filterState"))
                                          : readSavedSession ({}, {});
    pending.total = pending.session.numInstances();

    // Snapshots that do not read are kept with the rest of the file.
    bool snapshotsWhole = true;
    const auto savedSnapshots = settings != nullptr ? settings->getValue ("snapshots") : juce::String();
    const auto snapshotsXml = juce::parseXML (savedSnapshots);
    snapshots = SNSnapshots::fromXml (snapshotsXml.get(), snapshotsWhole);
    // Text that is not XML reaches fromXml as null, just like no text at all, so that loss is
    // detected here.
    if (snapshotsXml == nullptr && savedSnapshots.trim().isNotEmpty())
        snapshotsWhole = false;
    pending.session.whole = pending.session.whole && snapshotsWhole;

    if (! pending.session.whole)
        keepPartlyReadSession();
}

void SNStandaloneHost::keepPartlyReadSession()
{
    if (settings == nullptr)
        return;

    const auto copy = keepPartlyReadSettingsFile (*settings);
    if (copy != juce::File())
    {
        sessionNotice = juce::translate ("Some of the saved session could not be read. The settings file was kept as {file}, and everything that could be read was restored.")
                            .replace ("{file}", copy.getFullPathName());
        return;
    }

    // Without a copy the next save would lose the rest for good: this run saves nothing.
    sessionNotice = "Some of the saved session in " + settings->getFile().getFullPathName()
                  + " could not be read, nor the file copied: it is left as it is, and nothing is saved until the program starts again.";
    settings = nullptr;
}

// Goes on from pending.next, so repeated calls work through the list. Only instances count towards
// maxInstances: with input, output, A, B, C and a limit of 2, the first call handles four nodes
// and returns false, the second adds C and returns true.
bool SNStandaloneHost::restoreFilters (int maxInstances)
{
    auto& pending = *pendingRestore;
    const auto& nodes = pending.session.nodes;
    for (int builtNow = 0; pending.next < nodes.size() && (maxInstances <= 0 || builtNow < maxInstances);)
    {
        const auto& saved = nodes[pending.next++];
        const NodeID id (saved.uid); // unique and never 0: the reader saw to it

        if (saved.kind != SavedSession::Kind::instance)
        {
            const bool input = saved.kind == SavedSession::Kind::audioInput;
            if (auto node = graph.addNode (std::make_unique<IOProcessor> (input ? IOProcessor::audioInputNode : IOProcessor::audioOutputNode), id))
                (input ? audioInputNode : audioOutputNode) = node;
            continue;
        }

        auto processor = std::make_unique<SNAudioProcessor> (saved.model);
        if (! saved.state.isEmpty())
            processor->setStateInformation (saved.state.getData(), (int) saved.state.getSize());
        processor->setInstanceName (saved.name); // a name the program would not take (a file edited by hand) is left out

        // The graph takes the processor over and gives null if it refuses it; that instance is
        // skipped, so built can end below total.
        auto node = graph.addNode (std::move (processor), id);
        if (node == nullptr)
            continue;
        watchModelSwitches (*node);

        instances.add ({ node, saved.inputChannel, saved.outputChannel });
        ++builtNow;
        if (restoreProgress != nullptr)
            restoreProgress (++pending.built, pending.total);
    }

    return pending.next == nodes.size();
}

void SNStandaloneHost::finishRestore()
{
    // Taking the session out of the member ends the restoring state, so the save below is no
    // longer held back, while its contents stay alive until this method returns.
    const auto pending = std::move (pendingRestore);

    // addConnection returns false for ends that do not exist, such as id 0 from an unreadable uid,
    // and the loop just goes on.
    for (const auto& connection : pending->session.connections)
        graph.addConnection ({ { NodeID (connection.source), connection.sourceChannel },
                               { NodeID (connection.destination), connection.destinationChannel } });

    deviceManager.addChangeListener (this);
    // The player gets the graph before it is attached to the device, so its first callback already
    // has something to play.
    player.setProcessor (&graph);
    deviceManager.addAudioCallback (&player);
    handleDeviceChange();
    startTimer (250); // watches the device from here on

    // A session from an older format, or a default one, is written in the current format now.
    if (! pending->session.currentFormat)
        saveSession();
}
