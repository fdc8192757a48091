#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class SNStandaloneHost;

/** Snapshots recalled by MIDI program changes: program p (0 to 127) on the chosen channel (or on
    any) recalls snapshot p + 1. The changes come from the MIDI input the settings name: one that
    JUCE opens (the ALSA sequencer's ports), or a JACK MIDI port of the program's own ("Sonolve
    MIDI:snapshots"), which the desk's MIDI interface on the JACK server connects to. Both hand
    the changes to the message thread through a lock-free queue: the recall happens there, as a
    user's does, never on a MIDI or audio thread. */
class SNSnapshotMidi : private juce::MidiInputCallback,
                       private juce::Timer
{
public:
    /** The input that is the JACK MIDI port of our own. */
    static constexpr const char* kJackInput = "jack";
    static constexpr const char* kJackClientName = "Sonolve MIDI";
    static constexpr const char* kJackPortName = "snapshots";

    explicit SNSnapshotMidi (SNStandaloneHost& host);
    ~SNSnapshotMidi() override;

    /** The inputs there are to choose from: identifier and name, the JACK port first. */
    static juce::Array<juce::MidiDeviceInfo> availableInputs();

    /** Listens to input ("" none, kJackInput, or a JUCE MIDI input's identifier) on channel (0
        for any, or 1 to 16); "" or why it cannot, in which case it listens to nothing. A JACK
        port whose server is away is opened when the server is there again. Message thread. */
    juce::String listen (const juce::String& input, int channel);
    const juce::String& getInput() const { return input; }
    int getChannel() const { return channel; }
    bool isJackPortOpen() const { return jackClient != nullptr; }

    /** What one program change does (channel 1 to 16). Message thread. */
    void handleProgramChange (int midiChannel, int program);

    /** Told of every recall a program change made: the snapshot's number and what the recall
        said ("" when whole). The program writes it to standard error without a window. */
    std::function<void (int number, const juce::String& note)> onRecall;

    /** Takes the queued changes now (the timer does so every 20 ms while an input is listened
        to). Message thread. */
    void timerCallback() override;

private:
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override;
    static int jackProcess (jack_nframes_t frames, void* self);
    static void jackShutdown (void* self);
    /** Queues a change; lock-free, any one producer thread. */
    void push (int midiChannel, int program) noexcept;
    bool openJackPort();
    void closeInputs();

    SNStandaloneHost& host;
    juce::String input;
    int channel = 0;
    std::unique_ptr<juce::MidiInput> midiInput;
    jack_client_t* jackClient = nullptr;
    jack_port_t* jackPort = nullptr;
    std::atomic<bool> jackServerGone { false };
    juce::uint32 lastJackAttempt = 0;

    juce::AbstractFifo fifo { 256 };
    std::array<std::uint8_t, 512> queue {}; // channel, program: two bytes a change

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNSnapshotMidi)
};
