/*
 * Brings MIDI program changes from a JUCE input or a JACK port to the host's snapshot recall.
 * listen closes what was open before it opens anything, so at most one input feeds push, as the
 * single-producer queue requires. The timer empties the queue into handleProgramChange and also
 * reopens the JACK port when its server was away. The MIDI and JACK callbacks leave input and
 * channel alone: those belong to the message thread.
 */
#include "SNSnapshotMidi.h"

#include "SNStandaloneHost.h"

#include <jack/midiport.h>

namespace
{
constexpr int kReopenIntervalMs = 2000;
} // namespace

SNSnapshotMidi::SNSnapshotMidi (SNStandaloneHost& h) : host (h) {}

SNSnapshotMidi::~SNSnapshotMidi()
{
    stopTimer();
    // Closed here, while the fifo and queue still exist: they are declared after midiInput, so
    // they would be destroyed before it.
    closeInputs();
}

juce::Array<juce::MidiDeviceInfo> SNSnapshotMidi::availableInputs()
{
    juce::Array<juce::MidiDeviceInfo> inputs;
    inputs.add ({ juce::String (kJackClientName) + ":" + kJackPortName + " (JACK)", kJackInput });
    inputs.addArray (juce::MidiInput::getAvailableDevices());
    return inputs;
}

juce::String SNSnapshotMidi::listen (const juce::String& newInput, int newChannel)
{
    closeInputs();
    stopTimer(); // runs only while an input is listened to
    input.clear();
    channel = juce::jlimit (0, 16, newChannel);
    if (newChannel < 0 || newChannel > 16)
        return "wants a MIDI channel from 1 to 16, or 0 for any, got " + juce::String (newChannel);
    if (newInput.isEmpty())
        return {};

    input = newInput;
    startTimer (20);
    if (newInput == kJackInput)
    {
        // A server that is not there yet (or any more) is looked for again every two seconds.
        openJackPort();
        // No error even when the port did not open: input stays kJackInput, which keeps the timer
        // trying.
        return {};
    }
    midiInput = juce::MidiInput::openDevice (newInput, this);
    if (midiInput == nullptr)
    {
        // Unlike the JACK port, a JUCE input gets no second try, so nothing is left for the timer
        // to do.
        stopTimer();
        input.clear();
        return "the MIDI input " + newInput + " cannot be opened";
    }
    midiInput->start();
    return {};
}

bool SNSnapshotMidi::openJackPort()
{
    lastJackAttempt = juce::Time::getMillisecondCounter();
    jack_status_t status {};
    auto* client = jack_client_open (kJackClientName, JackNoStartServer, &status);
    if (client == nullptr)
        return false;
    // The port is set and the flag cleared before jack_activate, since jackProcess may run, and
    // use the port, as soon as the client is active.
    jackPort = jack_port_register (client, kJackPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jackServerGone = false;
    jack_set_process_callback (client, jackProcess, this);
    jack_on_shutdown (client, jackShutdown, this);
    if (jackPort == nullptr || jack_activate (client) != 0)
    {
        jack_client_close (client);
        jackPort = nullptr;
        return false;
    }
    jackClient = client;
    return true;
}

void SNSnapshotMidi::closeInputs()
{
    if (midiInput != nullptr)
    {
        midiInput->stop();
        midiInput.reset();
    }
    if (jackClient != nullptr)
    {
        // After a shutdown only the deactivation is left out; the client must still be closed to
        // free it.
        if (! jackServerGone)
            jack_deactivate (jackClient);
        jack_client_close (jackClient);
        jackClient = nullptr;
        jackPort = nullptr;
    }
}

int SNSnapshotMidi::jackProcess (jack_nframes_t frames, void* self)
{
    auto& me = *static_cast<SNSnapshotMidi*> (self);
    auto* buffer = jack_port_get_buffer (me.jackPort, frames);
    const auto count = jack_midi_get_event_count (buffer);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        jack_midi_event_t event;
        // The bytes 0xc2 0x04 queue channel 3, program 4, which recalls snapshot 5.
        if (jack_midi_event_get (&event, buffer, i) == 0 && event.size == 2 && (event.buffer[0] & 0xf0) == 0xc0)
            me.push ((event.buffer[0] & 0x0f) + 1, event.buffer[1] & 0x7f);
    }
    return 0;
}

void SNSnapshotMidi::jackShutdown (void* self)
{
    static_cast<SNSnapshotMidi*> (self)->jackServerGone = true;
}

void SNSnapshotMidi::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    if (message.isProgramChange())
        push (message.getChannel(), message.getProgramChangeNumber());
}

void SNSnapshotMidi::push (int midiChannel, int program) noexcept
{
    const auto scope = fifo.write (1);
    if (scope.blockSize1 + scope.blockSize2 < 1)
        return; // sixty changes a second for two seconds: the desk will send the last again
    // Slot n holds bytes 2n and 2n + 1, so slot 255 ends at byte 511, the array's last. The scope
    // publishes the slot on return, after both bytes are written.
    const int slot = scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2;
    queue[(std::size_t) (2 * slot)] = (std::uint8_t) midiChannel;
    queue[(std::size_t) (2 * slot + 1)] = (std::uint8_t) program;
}

void SNSnapshotMidi::timerCallback()
{
    // Takes only what was waiting at the start, so a busy input cannot keep the message thread
    // here.
    for (int waiting = fifo.getNumReady(); waiting > 0; --waiting)
    {
        int midiChannel = 0, program = 0;
        {
            // This scope ends before the recall, which gives the slot back to the producer first.
            const auto scope = fifo.read (1);
            const int slot = scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2;
            midiChannel = queue[(std::size_t) (2 * slot)];
            program = queue[(std::size_t) (2 * slot + 1)];
        }
        handleProgramChange (midiChannel, program);
    }

    // The unsigned difference stays right when the millisecond counter wraps to 0.
    if (input == kJackInput && (jackClient == nullptr || jackServerGone)
        && juce::Time::getMillisecondCounter() - lastJackAttempt >= (juce::uint32) kReopenIntervalMs)
    {
        closeInputs();
        openJackPort();
    }
}

void SNSnapshotMidi::handleProgramChange (int midiChannel, int program)
{
    if (channel != 0 && midiChannel != channel)
        return;
    const int number = program + 1;
    const auto recall = host.recallSnapshot (number);
    if (onRecall != nullptr)
        onRecall (number, recall.describe());
}
