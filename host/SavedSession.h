#pragma once

#include "DereverbModel.h"

#include <juce_core/juce_core.h>

#include <vector>

/** What a settings file's session holds, read from its texts before anything is built: the
    nodes the host builds, each with the id it gets, and whether anything saved had to be left
    out. Every format the program ever wrote is read here.

    Every instance that can be read is kept. Ids that are missing, malformed or already taken
    get fresh ones, never one that another node of the file claims. A graph without its input
    or output node gets fresh ones. */
struct SavedSession
{
    enum class Kind
    {
        audioInput,
        audioOutput,
        instance
    };

    struct Node
    {
        Kind kind = Kind::instance;
        juce::uint32 uid = 0; // never 0, never another node's
        DereverbModel model = DereverbModel::Full;
        juce::MemoryBlock state; // empty: the defaults
        juce::String name; // the user's name for the instance; older sessions have none
        int inputChannel = 0;
        int outputChannel = 0;
    };

    struct Connection
    {
        juce::uint32 source = 0;
        int sourceChannel = 0;
        juce::uint32 destination = 0;
        int destinationChannel = 0;
    };

    /** One input node, one output node and at least one instance; instances in list order. */
    std::vector<Node> nodes;
    /** Those of a current graph, as saved (they are rebuilt from the channels anyway). */
    std::vector<Connection> connections;
    /** False when the session came from an older format, or is a default one: save it at once. */
    bool currentFormat = false;
    /** False when something saved could not be read: a graph that does not parse, a node of a
        kind not known, a state that does not decode. The file then holds more than the host. */
    bool whole = true;

    int numInstances() const;
};

/** Reads the "instanceGraph" and "filterState" texts of a settings file (either may be empty). */
SavedSession readSavedSession (const juce::String& instanceGraph, const juce::String& filterState);
