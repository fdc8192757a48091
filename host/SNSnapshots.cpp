/*
 * Keeps snapshots in a map by number and turns them into XML and back. toXml writes them in
 * ascending order of number. fromXml checks each element's number and instances, then hands what
 * reads whole to store; one bad instance costs its entire snapshot, but the other snapshots are
 * kept.
 */
#include "SNSnapshots.h"

#include <cmath>

juce::String SNSnapshots::InstanceSettings::label() const
{
    return name.isNotEmpty() ? name : "#" + juce::String (position);
}

juce::String SNSnapshots::checkNumber (int number)
{
    if (number < 1 || number > kMaxNumber)
        return "wants a snapshot from 1 to " + juce::String (kMaxNumber) + ", got " + juce::String (number);
    return {};
}

const SNSnapshots::Snapshot* SNSnapshots::find (int number) const
{
    // The pointer goes into the map, so it outlives changes to other numbers but not the removal
    // of this one.
    const auto found = snapshots.find (number);
    return found != snapshots.end() ? &found->second : nullptr;
}

void SNSnapshots::store (int number, Snapshot snapshot)
{
    // Checked in debug builds only: callers must pass a number that checkNumber accepts.
    jassert (checkNumber (number).isEmpty());
    snapshots[number] = std::move (snapshot);
}

bool SNSnapshots::remove (int number)
{
    return snapshots.erase (number) > 0;
}

std::unique_ptr<juce::XmlElement> SNSnapshots::toXml() const
{
    auto xml = std::make_unique<juce::XmlElement> ("SNAPSHOTS");
    for (const auto& [number, snapshot] : snapshots)
    {
        auto* element = xml->createNewChildElement ("SNAPSHOT");
        element->setAttribute ("number", number);
        if (snapshot.name.isNotEmpty())
            element->setAttribute ("name", snapshot.name);
        for (const auto& instance : snapshot.instances)
        {
            auto* child = element->createNewChildElement ("INSTANCE");
            // Written as text because a uid above 2147483647 does not fit the signed int an
            // attribute takes.
            child->setAttribute ("uid", juce::String (instance.uid));
            child->setAttribute ("position", instance.position);
            child->setAttribute ("bypass", instance.bypass ? 1 : 0);
            child->setAttribute ("amount", (double) instance.amount);
            child->setAttribute ("model", (int) instance.model);
            if (instance.name.isNotEmpty())
                child->setAttribute ("name", instance.name);
        }
    }
    return xml;
}

namespace
{
/** One saved instance's settings; false when any of them does not read. */
bool readInstance (const juce::XmlElement& element, SNSnapshots::InstanceSettings& instance)
{
    const auto uid = element.getStringAttribute ("uid");
    // A missing amount becomes -1 and so fails the range check below.
    const auto amount = element.getDoubleAttribute ("amount", -1.0);
    const auto model = dereverbModelFromStoredValue (element.getStringAttribute ("model").getLargeIntValue());
    // A missing model would read as 0, hence the separate test that the attribute is there. A uid
    // of 0 stands for no node and is refused. The instance is filled only after every check has
    // passed.
    if (! uid.containsOnly ("0123456789") || uid.isEmpty() || uid.getLargeIntValue() > (juce::int64) 0xffffffffu
        || uid.getLargeIntValue() == 0 || ! element.hasAttribute ("model") || ! model.has_value() || ! std::isfinite (amount)
        || amount < 0.0 || amount > 10.0)
        return false;
    instance.uid = (juce::uint32) uid.getLargeIntValue();
    // Position, bypass and name are not checked: when missing they read as 0, false and empty.
    instance.position = element.getIntAttribute ("position");
    instance.bypass = element.getIntAttribute ("bypass") != 0;
    instance.amount = (float) amount;
    instance.model = *model;
    instance.name = element.getStringAttribute ("name");
    return true;
}
} // namespace

SNSnapshots SNSnapshots::fromXml (const juce::XmlElement* xml, bool& whole)
{
    SNSnapshots read;
    whole = true;
    if (xml == nullptr)
        return read;
    if (! xml->hasTagName ("SNAPSHOTS"))
    {
        whole = false;
        return read;
    }
    for (auto* element : xml->getChildIterator())
    {
        const int number = element->getIntAttribute ("number");
        // A missing number reads as 0 and is refused. Of two readable snapshots numbered 5 the
        // first is kept, and the second makes whole false.
        bool readable = element->hasTagName ("SNAPSHOT") && checkNumber (number).isEmpty() && read.find (number) == nullptr;
        Snapshot snapshot;
        snapshot.name = element->getStringAttribute ("name");
        for (auto* child : element->getChildWithTagNameIterator ("INSTANCE"))
        {
            InstanceSettings instance;
            // Once one instance fails, readable stays false and the rest are no longer read.
            readable = readable && readInstance (*child, instance);
            snapshot.instances.push_back (instance);
        }
        if (readable)
            read.store (number, std::move (snapshot));
        // Collects over all elements, so one that is left out keeps whole false whatever follows.
        whole = whole && readable;
    }
    return read;
}
