#pragma once

#include "DereverbModel.h"
#include "SNEngineFactory.h"
#include "SequencedFloats.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>

/** The audio processor of one instance: mono in, mono out, one voice-isolation engine.

    Around the engine it adds the "Bypass" and "Amount" parameters, the engine variant, peak
    meters and a copy of the most recent input for the gain-mask display. The engine lock is
    the only lock the audio thread takes; it guards the engine pointer and every engine call.
*/
class SNAudioProcessor : public juce::AudioProcessor,
                         public juce::ChangeBroadcaster
{
public:
    static constexpr int kAnalysisLength = 2048;
    static constexpr float kMaxAmount = 1.2f;

    /** Makes the editor of an instance. The editors live in the library above this one (the
        instance library), so that a tool that only processes audio links no window code: that
        library installs its maker, and until it has, an instance has no editor.
    */
    using EditorMaker = juce::AudioProcessorEditor* (*) (SNAudioProcessor&);
    static void setEditorMaker (EditorMaker maker) noexcept;

    /** An instance running the variant, its engine built and loaded by the factory. */
    explicit SNAudioProcessor (DereverbModel model, EngineFactory engineFactory = createEngineWithEmbeddedModel);
    ~SNAudioProcessor() override;

    //==========================================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool supportsMPE() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==========================================================================================
    DereverbModel getModel() const { return currentModel; }

    /** Switches the engine variant while audio runs: the new engine is built, loaded and
        prepared here, audio passes through dry meanwhile, and the swap itself is the only work
        done under the engine lock. True when the processor now runs the variant (also when it
        already did); false when the new engine could not be loaded or prepared, in which case
        the old one keeps running. Message thread.
    */
    bool setModel (DereverbModel newModel, bool notifyHost);

    /** Linear peak of the last block before and after processing. Any thread. */
    float getInputPeak() const { return inputPeak.load (std::memory_order_relaxed); }
    float getOutputPeak() const { return outputPeak.load (std::memory_order_relaxed); }

    /** How the engine keeps up: frames it dropped so far, whether its results are behind, and
        of the results applied how many came later than the device block after their frame's. */
    struct EngineHealth
    {
        std::uint64_t droppedFrames = 0;
        bool resultBehind = false;
        std::uint64_t resultsApplied = 0;
        std::uint64_t resultsLate = 0;
    };

    /** Read under the engine lock (never while the audio thread is inside the engine). Message thread. */
    EngineHealth getEngineHealth();

    /** The mean linear gain of the engine's mask now, 1 when it has none: how much the instance
        takes away. The lock is held only to copy the mask. Message thread. */
    float getMeanMaskGain();

    /** Copies the last kAnalysisLength input samples, oldest first, as one consistent snapshot.
        Any thread; never blocks the audio thread.
    */
    void copyAnalysisSnapshot (float* destination) const;

    /** Hold this lock around every call into getEngine(): the engine may be replaced otherwise. */
    juce::CriticalSection& getEngineLock() { return engineLock; }
    pse::SNDereverbEngine& getEngine() { return *engine; }

    /** Changes each time the engine is replaced or prepared again, the only times its mask bands
        can change: a view keeps what it read of them (their centres) until then, and holds the
        lock only for the mask. Read under the engine lock. */
    std::uint32_t getEngineGeneration() const { return engineGeneration; }

    juce::AudioParameterBool* bypassParam = nullptr;
    juce::AudioParameterFloat* amountParam = nullptr;

    /** Device channel names of this instance, written by the host. Message thread. */
    juce::String inputChannelName;
    juce::String outputChannelName;

    /** The name the user gave the instance, "" for none (it then shows by its number). Message thread. */
    static constexpr int kMaxNameLength = 32;
    const juce::String& getInstanceName() const { return instanceName; }
    /** Why a name cannot be given ("" when it can): longer than kMaxNameLength characters, or
        holding a control character (a line break would break every list it shows in). */
    static juce::String checkInstanceName (const juce::String& name);
    /** Takes a name that checkInstanceName accepts (surrounding spaces dropped) and tells the
        listeners; false, and the name stays, otherwise. */
    bool setInstanceName (const juce::String& name);

private:
    juce::String instanceName;

    void recordInput (const float* samples, int numSamples);

    EngineFactory engineFactory;
    DereverbModel currentModel;
    juce::CriticalSection modelLock;
    std::atomic<bool> modelSwitchInProgress { false };
    juce::CriticalSection engineLock;
    std::unique_ptr<pse::SNDereverbEngine> engine;
    std::uint32_t engineGeneration = 0; // under engineLock

    double preparedSampleRate = 0.0;
    int preparedBlockSize = 0;

    std::atomic<float> inputPeak { 0.0f };
    std::atomic<float> outputPeak { 0.0f };

    // The most recent input, circular, readable from any thread: the ring's kAnalysisLength
    // samples, then the position of its oldest sample (a whole number, exact as a float). A
    // block writes only its own samples; a reader unrolls the ring on its side. (Unrolling it
    // on the audio thread after every block cost as much as the whole filter bank.)
    pse::SequencedFloats<kAnalysisLength + 1> analysisSnapshot;
    int analysisWritePos = 0; // audio thread only

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SNAudioProcessor)
};
