// Snapshots of the host: every instance's settings stored under a number and given back.

#include "SNStandaloneHost.h"

#include "SNAudioProcessor.h"

namespace
{
// Sets a parameter from its plain value as one complete gesture, the way a user's edit arrives.
// The comparison is on the 0 to 1 scale that getValue returns; an unchanged parameter sends
// nothing.
void setParameter (juce::RangedAudioParameter& parameter, float plainValue)
{
    const auto normalised = parameter.convertTo0to1 (plainValue);
    if (parameter.getValue() == normalised)
        return;
    parameter.beginChangeGesture();
    parameter.setValueNotifyingHost (normalised);
    parameter.endChangeGesture();
}
} // namespace

// Both checks run before anything is touched, so a refused number or name leaves the stored
// snapshots as they were.
juce::String SNStandaloneHost::storeSnapshot (int number, const juce::String& name)
{
    if (const auto why = SNSnapshots::checkNumber (number); why.isNotEmpty())
        return why;
    if (const auto why = SNAudioProcessor::checkInstanceName (name); why.isNotEmpty())
        return why.replace ("a name", "a snapshot's name");

    SNSnapshots::Snapshot snapshot;
    snapshot.name = name.trim();
    for (int index = 0; index < instances.size(); ++index)
    {
        const auto& node = instances.getReference (index).node;
        auto* processor = getInstanceProcessor (index);
        if (node == nullptr || processor == nullptr)
            continue;
        // The node id is what recallSnapshot searches by; index + 1 is the instance's place in the
        // list, counted from 1.
        snapshot.instances.push_back ({ node->nodeID.uid, index + 1, processor->bypassParam->get(), processor->amountParam->get(),
                                        processor->getModel(), processor->getInstanceName() });
    }
    snapshots.store (number, std::move (snapshot));
    sendChangeMessage();
    saveSession();
    return {};
}

// Joins the parts that apply with semicolons, so missing A and B and a refused C give "not in the
// session any more: A, B; the model could not be loaded for: C".
juce::String SNStandaloneHost::Recall::describe() const
{
    juce::StringArray notes;
    if (error.isNotEmpty())
        notes.add (error);
    if (! missing.isEmpty())
        notes.add ("not in the session any more: " + missing.joinIntoString (", "));
    if (! refused.isEmpty())
        notes.add ("the model could not be loaded for: " + refused.joinIntoString (", "));
    return notes.joinIntoString ("; ");
}

SNStandaloneHost::Recall SNStandaloneHost::recallSnapshot (int number)
{
    Recall recall;
    if (recall.error = SNSnapshots::checkNumber (number); recall.error.isNotEmpty())
        return recall;
    const auto* snapshot = snapshots.find (number);
    if (snapshot == nullptr)
    {
        recall.error = "there is no snapshot " + juce::String (number);
        return recall;
    }

    for (const auto& saved : snapshot->instances)
    {
        SNAudioProcessor* processor = nullptr;
        // Searches by the saved id, so an instance is found even if its place in the list has
        // changed.
        for (int index = 0; index < instances.size() && processor == nullptr; ++index)
            if (const auto& node = instances.getReference (index).node; node != nullptr && node->nodeID.uid == saved.uid)
                processor = getInstanceProcessor (index);
        if (processor == nullptr)
        {
            recall.missing.add (saved.label());
            continue;
        }
        setParameter (*processor->bypassParam, saved.bypass ? 1.0f : 0.0f);
        setParameter (*processor->amountParam, saved.amount);
        // A refused model undoes nothing: bypass and amount are already set, and the name still
        // follows.
        if (! processor->setModel (saved.model, true))
            recall.refused.add (saved.label());
        processor->setInstanceName (saved.name);
    }
    // One notification and one save cover the whole recall, even if every instance was missing.
    sendChangeMessage();
    saveSession();
    return recall;
}

// Listeners are told and the session saved only when a snapshot was really removed.
juce::String SNStandaloneHost::deleteSnapshot (int number)
{
    if (const auto why = SNSnapshots::checkNumber (number); why.isNotEmpty())
        return why;
    if (! snapshots.remove (number))
        return "there is no snapshot " + juce::String (number);
    sendChangeMessage();
    saveSession();
    return {};
}
