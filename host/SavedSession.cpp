#include "SavedSession.h"

#include "SessionText.h"

#include <limits>
#include <optional>
#include <set>
#include <utility>

namespace
{
using Kind = SavedSession::Kind;
using Node = SavedSession::Node;

/** Decodes a saved state into the node; false when there was one and it is lost (it does not
    decode, or is too short for the processor to take anything from it). */
bool readState (const juce::String& text, Node& node)
{
    if (text.trim().isEmpty())
        return true;
    node.state = decodeState (text);
    return node.state.getSize() >= 5;
}

Node instanceNode (DereverbModel model, int inputChannel, int outputChannel)
{
    Node node;
    node.kind = Kind::instance;
    node.model = model;
    node.inputChannel = juce::jmax (inputChannel, 0);
    node.outputChannel = juce::jmax (outputChannel, 0);
    return node;
}

/** Hands out ids no node has claimed: above the largest claimed, else the lowest free one. */
struct IdPool
{
    std::set<juce::uint32> claimed;

    bool claim (juce::uint32 uid) { return claimed.insert (uid).second; }

    juce::uint32 fresh()
    {
        juce::uint32 uid = 1;
        if (! claimed.empty() && *claimed.rbegin() < std::numeric_limits<juce::uint32>::max())
            uid = *claimed.rbegin() + 1;
        else
            while (claimed.count (uid) != 0)
                ++uid;
        claimed.insert (uid);
        return uid;
    }
};

/** The input and output nodes (fresh ids) followed by the instances, for the older formats. */
void addFreshNodes (SavedSession& session, std::vector<Node> instances)
{
    IdPool ids;
    Node input, output;
    input.kind = Kind::audioInput;
    output.kind = Kind::audioOutput;
    session.nodes.push_back (input);
    session.nodes.push_back (output);
    for (auto& instance : instances)
        session.nodes.push_back (std::move (instance));
    for (auto& node : session.nodes)
        node.uid = ids.fresh();
}

/** A current graph: false when it holds no instance and lacks its input or output node, so
    that the older keys are tried. */
bool readGraph (const juce::XmlElement& graph, SavedSession& session)
{
    std::vector<std::pair<Node, std::optional<juce::uint32>>> read;
    bool hasInput = false, hasOutput = false, hasInstance = false;

    for (auto* filter : graph.getChildWithTagNameIterator ("FILTER"))
    {
        const auto type = filter->getStringAttribute ("type");
        Node node;
        if (type == "audioInput" || type == "audioOutput")
        {
            // The routing comes from the instances' channels: a second input or output node
            // carries nothing.
            const bool input = type == "audioInput";
            if (std::exchange (input ? hasInput : hasOutput, true))
                continue;
            node.kind = input ? Kind::audioInput : Kind::audioOutput;
        }
        else if (type == "sonolve")
        {
            node = instanceNode (dereverbModelFromStoredValue (filter->getIntAttribute ("model")).value_or (DereverbModel::Full),
                                 filter->getIntAttribute ("input"), filter->getIntAttribute ("output"));
            if (auto* state = filter->getChildByName ("STATE"))
                session.whole = readState (state->getAllSubText(), node) && session.whole;
            node.name = filter->getStringAttribute ("name");
            hasInstance = true;
        }
        else
        {
            session.whole = false; // a node we cannot build: the file keeps it, the host cannot
            continue;
        }
        read.emplace_back (std::move (node), readUid (filter->getStringAttribute ("uid")));
    }

    if (! hasInstance && ! (hasInput && hasOutput))
        return false;

    // Saved ids are kept, first come first served; the others are fresh ids that no node of
    // the file claims, so that no later node finds its id taken.
    IdPool ids;
    for (auto& [node, saved] : read)
        if (saved.has_value() && ids.claim (*saved))
            node.uid = *saved;

    for (const auto kind : { Kind::audioInput, Kind::audioOutput })
    {
        if (! (kind == Kind::audioInput ? hasInput : hasOutput))
        {
            Node node;
            node.kind = kind;
            session.nodes.push_back (node);
        }
    }
    for (auto& entry : read)
        session.nodes.push_back (std::move (entry.first));

    session.currentFormat = hasInstance;
    if (! hasInstance)
        session.nodes.push_back (instanceNode (DereverbModel::Full, 0, 0));

    for (auto& node : session.nodes)
        if (node.uid == 0)
            node.uid = ids.fresh();

    const auto uidOf = [] (const juce::String& text) { return readUid (text).value_or (0); };
    for (auto* connection : graph.getChildWithTagNameIterator ("CONNECTION"))
        session.connections.push_back ({ uidOf (connection->getStringAttribute ("srcFilter")), connection->getIntAttribute ("srcChannel"),
                                         uidOf (connection->getStringAttribute ("dstFilter")), connection->getIntAttribute ("dstChannel") });
    return true;
}
} // namespace

int SavedSession::numInstances() const
{
    int count = 0;
    for (const auto& node : nodes)
        count += node.kind == Kind::instance ? 1 : 0;
    return count;
}

SavedSession readSavedSession (const juce::String& instanceGraph, const juce::String& filterState)
{
    SavedSession session;

    if (instanceGraph.trim().isNotEmpty())
    {
        const auto document = juce::parseXML (instanceGraph);
        if (document != nullptr && document->hasTagName ("FILTERGRAPH"))
        {
            if (readGraph (*document, session))
                return session;
        }
        else if (document != nullptr && document->hasTagName ("SonolveInstances"))
        {
            std::vector<Node> instances;
            for (auto* saved : document->getChildWithTagNameIterator ("Instance"))
            {
                // The state, when there is one, brings its own model.
                auto node = instanceNode (DereverbModel::Full, saved->getIntAttribute ("input"), saved->getIntAttribute ("output"));
                session.whole = readState (saved->getStringAttribute ("state"), node) && session.whole;
                instances.push_back (std::move (node));
            }
            if (! instances.empty())
            {
                addFreshNodes (session, std::move (instances));
                return session;
            }
        }
        else
        {
            session.whole = false; // text that is no session we know
        }
    }

    // The oldest format: one instance's state, or one default instance.
    auto node = instanceNode (DereverbModel::Full, 0, 0);
    session.whole = readState (filterState, node) && session.whole;
    addFreshNodes (session, { std::move (node) });
    return session;
}
