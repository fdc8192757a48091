#pragma once

#include "DereverbModel.h"
#include "InstanceEntry.h"
#include "SNSnapshotMidi.h"
#include "SNSnapshots.h"
#include "SavedSession.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>
#include <memory>
#include <set>
#include <vector>

class SNAudioProcessor;

/** The audio core of the program: one audio device, one processing graph played on it, and the
    ordered list of instances, each wiring one device input channel through one SNAudioProcessor
    to one device output channel. Several instances may share a channel: they read the same
    input, and their outputs add up.

    It restores itself from the settings file when built and saves itself there on every
    structural change. Every operation runs on the message thread.
*/
class SNStandaloneHost : public juce::ChangeListener,
                         public juce::ChangeBroadcaster,
                         private juce::Timer
{
public:
    /** Called while a saved session comes back, after each restored instance, with how many
        are built and how many there are. */
    using RestoreProgress = std::function<void (int built, int total)>;

    /** Opens the saved device (none at first start), restores the instances (at least one),
        starts the audio and builds the routing. settings may be null: nothing is then restored
        or saved. With instancesPerStep above 0, only the device opens here, and each call of
        continueRestoring() builds that many more instances, so that the message loop runs in
        between; the audio and the routing start with the last step. Until then nothing is
        saved, so quitting early loses nothing of the session. */
    explicit SNStandaloneHost (juce::PropertiesFile* settings, RestoreProgress progress = {}, int instancesPerStep = 0);
    ~SNStandaloneHost() override;

    /** Builds the next instancesPerStep instances of a session restored in steps. */
    void continueRestoring();
    bool isRestoring() const { return pendingRestore != nullptr; }

    /** How many instances the settings' saved session holds (0 without one), read without
        building any. */
    static int countSavedInstances (const juce::PropertiesFile* settings);

    int getNumInstances() const { return instances.size(); }
    SNAudioProcessor* getInstanceProcessor (int index) const;
    const InstanceEntry& getInstance (int index) const { return instances.getReference (index); }

    void addInstance (int inputChannel, int outputChannel, const juce::MemoryBlock* state, DereverbModel model);
    void removeInstance (int index);
    void setInstanceChannels (int index, int inputChannel, int outputChannel);
    void toggleInstanceBypass (int index);

    /** Names an instance ("" takes its name away) and saves the session; "" or why the name
        cannot be given (the instance keeps its name then). */
    juce::String setInstanceName (int index, const juce::String& name);
    /** What an instance is called where it is listed: its name, or "#N" without one. */
    juce::String getInstanceLabel (int index) const;

    //==========================================================================================
    /** Snapshots of every instance's bypass, amount, model and name, numbered 1 to 128. */
    const SNSnapshots& getSnapshots() const { return snapshots; }

    /** Stores every instance's settings as snapshot number (over one stored there before), with
        an optional name, and saves the session; "" or why it cannot be stored. */
    juce::String storeSnapshot (int number, const juce::String& name);

    struct Recall
    {
        juce::String error; // why nothing was recalled ("" when it was)
        juce::StringArray missing; // the snapshot's instances that the session no longer has
        juce::StringArray refused; // the instances whose model could not be loaded (the old one runs)

        /** In words, for an answer or a log: "" for a whole recall. */
        juce::String describe() const;
    };
    /** Gives each instance of the snapshot that the session still has its settings there: the
        others stay as they are. A model changes as a user's switch does, prepared here, off the
        audio thread. Saves the session. */
    Recall recallSnapshot (int number);

    /** "" or why there is no such snapshot to delete. Saves the session. */
    juce::String deleteSnapshot (int number);

    /** Program changes from this MIDI input and channel recall snapshots (SNSnapshotMidi::listen);
        kept in the settings file. "" or why the input cannot be opened. */
    juce::String setSnapshotMidi (const juce::String& input, int channel);
    SNSnapshotMidi& getSnapshotMidi() { return *snapshotMidi; }

    /** Opens a device that was chosen but not opened yet, notes one that closed under us,
        switches assigned channels on and re-routes. Assignments never change here: a channel
        the device lacks stays assigned, unrouted, until a device has it. A chosen device that
        is away (lost while running, or missing at start) is looked for every second and
        reopened as chosen when it is back. */
    void handleDeviceChange();

    /** From now on, says on standard error whenever audio stops or starts flowing, and which
        device is missing (for a program without a window); says how things stand at once. */
    void reportDeviceStateOnStandardError();

    /** Switches on every assigned channel that the device has and does not deliver yet (never
        switches any off); opens the device with them if it is not open. */
    void activateAssignedChannels();

    /** Why the chosen device is not running ("" while it runs or none was chosen): its error
        from the last attempt to open it, at start-up, here or in the settings panel. */
    const juce::String& getDeviceError() const { return deviceError; }

    /** What the user should hear about the saved session ("" when it came back whole): a file
        whose session could not be read whole is kept beside the new one, and this says where. */
    const juce::String& getSessionNotice() const { return sessionNotice; }

    /** Records the outcome of a device change made elsewhere ("" for success) and tells listeners. */
    void reportDeviceError (const juce::String& error);

    /** True when the instance's input or output channel is not one the current device has. */
    bool isInputMissing (int index) const;
    bool isOutputMissing (int index) const;

    /** The other instances (indices) writing to the same output channel as this one. */
    juce::Array<int> getInstancesSharingOutput (int index) const;

    /** Derives every graph connection from the assignments and the device's enabled channels. */
    void rebuildConnections();

    /** Writes the device setup and the instance graph to the settings file. */
    void saveSession();

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    juce::AudioDeviceManager deviceManager;

    /** How long a device that closed under us is held before it is let go, and how often a
        chosen device that is away is looked for. */
    static constexpr juce::uint32 kLostDeviceReleaseMs = 500;
    static constexpr juce::uint32 kReopenIntervalMs = 1000;

private:
    /** A saved session on its way back: its nodes, built one after another. */
    struct PendingRestore
    {
        SavedSession session;
        std::size_t next = 0;
        int built = 0;
        int total = 0;
    };

    void beginRestore();
    /** Builds saved nodes until maxInstances more instances are built (0: all); true when all are built. */
    bool restoreFilters (int maxInstances);
    /** The connections, then audio and routing; saves a session that was not read from the current format. */
    void finishRestore();
    /** Keeps a copy of a settings file whose session could not be read whole, before anything saves. */
    void keepPartlyReadSession();
    void releaseGraph();
    /** Hears an instance's model switches, after which its old engine's memory can go back. */
    void watchModelSwitches (juce::AudioProcessorGraph::Node& node);
    /** Hands the heap pages freed by a departed engine back to the system. */
    static void releaseFreedMemory();
    std::unique_ptr<juce::XmlElement> createGraphXml() const;
    /** An id no node of the graph has. */
    juce::AudioProcessorGraph::NodeID freshNodeId() const;

    /** Watches the device: notes its loss, lets go of it later, reopens the chosen one. */
    void timerCallback() override;
    void noteDeviceLost();
    /** Opens the device the user chose (the saved one) if it is there again; true when it runs. */
    bool reopenChosenDevice();
    bool isDeviceRunning() const;
    /** A device that closed under us and is still held. */
    bool isDeviceLost() const;
    /** One line on standard error when audio starts or stops flowing (when asked to). */
    void reportDeviceState();

    juce::PropertiesFile* settings = nullptr;
    bool sessionWritePending = false; // the last write failed: write at the next save even if unchanged
    juce::AudioProcessorGraph graph;
    juce::AudioProcessorPlayer player;
    juce::AudioProcessorGraph::Node::Ptr audioInputNode;
    juce::AudioProcessorGraph::Node::Ptr audioOutputNode;
    juce::Array<InstanceEntry> instances;
    bool applyingChannels = false;
    juce::String deviceError;
    juce::String sessionNotice;
    RestoreProgress restoreProgress;
    int instancesPerStep = 0;
    std::unique_ptr<PendingRestore> pendingRestore;
    SNSnapshots snapshots;
    std::unique_ptr<SNSnapshotMidi> snapshotMidi;
    juce::uint32 deviceLostAt = 0; // when a device that closed under us was noticed; 0 while none is
    juce::uint32 lastReopenAttempt = 0;
    bool reportsDeviceState = false;
    int reportedRunning = -1; // what the last line said: 1 flowing, 0 not, -1 nothing yet

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNStandaloneHost)
};
