#pragma once

#include "DereverbModel.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <vector>

/** Numbered snapshots of the instances' settings (bypass, amount, model and name; never the
    channels), 1 to kMaxNumber, each with an optional name. Plain data: the host fills and
    applies them, the settings file holds them as XML. */
class SNSnapshots
{
public:
    static constexpr int kMaxNumber = 128;

    struct InstanceSettings
    {
        juce::uint32 uid = 0; // the graph node whose settings these are
        int position = 0; // 1-based, as the rows showed it when stored: for messages only
        bool bypass = false;
        float amount = 1.0f;
        DereverbModel model = DereverbModel::Full;
        juce::String name;

        /** How a message names the instance: its name then, or its number then. */
        juce::String label() const;
    };

    struct Snapshot
    {
        juce::String name;
        std::vector<InstanceSettings> instances;
    };

    /** "" or why a snapshot cannot have this number. */
    static juce::String checkNumber (int number);

    const Snapshot* find (int number) const;
    /** Takes the snapshot under its number, over one stored there before. */
    void store (int number, Snapshot snapshot);
    /** False when no snapshot had the number. */
    bool remove (int number);
    const std::map<int, Snapshot>& all() const { return snapshots; }
    bool isEmpty() const { return snapshots.empty(); }

    std::unique_ptr<juce::XmlElement> toXml() const;

    /** What toXml wrote. A snapshot that does not read whole (a number out of range, a model or
        instance that does not read) is left out and whole says so; nullptr reads as none. */
    static SNSnapshots fromXml (const juce::XmlElement* xml, bool& whole);

private:
    std::map<int, Snapshot> snapshots;
};
