#pragma once

#include "DereverbModel.h"
#include "InstanceEntry.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

class SNAudioProcessor;

/** The audio core of the program: one audio device, one processing graph played on it, and the
    ordered list of instances, each wiring one device input channel through one SNAudioProcessor
    to one device output channel. Several instances may share a channel: they read the same
    input, and their outputs add up.

    It restores itself from the settings file when built and saves itself there on every
    structural change. Every operation runs on the message thread.
*/
class SNStandaloneHost : public juce::ChangeListener,
                         public juce::ChangeBroadcaster
{
public:
    /** Opens the saved device (none at first start), restores the instances (at least one),
        starts the audio and builds the routing. settings may be null: nothing is then restored
        or saved. */
    explicit SNStandaloneHost (juce::PropertiesFile* settings);
    ~SNStandaloneHost() override;

    int getNumInstances() const { return instances.size(); }
    SNAudioProcessor* getInstanceProcessor (int index) const;
    const InstanceEntry& getInstance (int index) const { return instances.getReference (index); }

    void addInstance (int inputChannel, int outputChannel, const juce::MemoryBlock* state, DereverbModel model);
    void removeInstance (int index);
    void setInstanceChannels (int index, int inputChannel, int outputChannel);
    void toggleInstanceBypass (int index);

    /** Clamps the assignments to the open device, switches assigned channels on, re-routes. */
    void handleDeviceChange();

    /** Switches on every assigned channel the device does not deliver yet (never switches any off). */
    void activateAssignedChannels();

    /** Derives every graph connection from the assignments and the device's enabled channels. */
    void rebuildConnections();

    /** Writes the device setup and the instance graph to the settings file. */
    void saveSession();

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    juce::AudioDeviceManager deviceManager;

private:
    bool restoreGraph (const juce::XmlElement& filterGraph);
    void restoreLegacyInstances();
    void releaseGraph();
    /** Hears an instance's model switches, after which its old engine's memory can go back. */
    void watchModelSwitches (juce::AudioProcessorGraph::Node& node);
    /** Hands the heap pages freed by a departed engine back to the system. */
    static void releaseFreedMemory();
    std::unique_ptr<juce::XmlElement> createGraphXml() const;

    juce::PropertiesFile* settings = nullptr;
    bool sessionWritePending = false; // the last write failed: write at the next save even if unchanged
    juce::AudioProcessorGraph graph;
    juce::AudioProcessorPlayer player;
    juce::AudioProcessorGraph::Node::Ptr audioInputNode;
    juce::AudioProcessorGraph::Node::Ptr audioOutputNode;
    juce::Array<InstanceEntry> instances;
    bool applyingChannels = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNStandaloneHost)
};
