/*
 * Puts a mono dereverberation engine behind JUCE's processor interface and lets the engine be
 * replaced while audio runs. A block's input is first recorded for the peak reading and the
 * analysis snapshot, then the block is either left dry or processed in place under engineLock.
 * setModel builds and prepares the replacement without that lock, takes it just for the swap, and
 * meanwhile keeps blocks dry through modelSwitchInProgress. Saved state carries bypass, Amount and
 * the model, and restoring it can trigger such a switch.
 */
#include "SNAudioProcessor.h"

#include "SonolveIdentity.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace
{
// A value of 0.256 reads as "26"; the percent sign comes from the parameter's label.
juce::String amountToText (float value, int /*maximumLength*/)
{
    return juce::String (juce::roundToInt (value * 100.0f));
}

float textToAmount (const juce::String& text)
{
    return text.getFloatValue() / 100.0f;
}

float peakOf (const float* samples, int numSamples)
{
    float peak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
        peak = std::max (peak, std::abs (samples[i]));
    return peak;
}
} // namespace

SNAudioProcessor::SNAudioProcessor (DereverbModel model, EngineFactory factory)
    : juce::AudioProcessor (BusesProperties()
                                .withInput (TRANS ("Input"), juce::AudioChannelSet::mono(), true)
                                .withOutput (TRANS ("Output"), juce::AudioChannelSet::mono(), true)),
      engineFactory (std::move (factory)),
      currentModel (model)
{
    // addParameter hands ownership to the processor, so these raw pointers stay valid as long as
    // it lives. The ID, not the shown name, identifies a parameter: Amount has the ID "isolation",
    // and changing it would detach automation saved in hosts.
    addParameter (bypassParam = new juce::AudioParameterBool (juce::ParameterID { "bypass", 1 },
                                                              TRANS ("Bypass"),
                                                              false));

    addParameter (amountParam = new juce::AudioParameterFloat (
                      juce::ParameterID { "isolation", 1 },
                      TRANS ("Amount"),
                      juce::NormalisableRange<float> (0.0f, kMaxAmount, 0.0f, 1.0f, false),
                      1.0f,
                      juce::AudioParameterFloatAttributes()
                          .withLabel ("%")
                          .withStringFromValueFunction (amountToText)
                          .withValueFromStringFunction (textToAmount)));

    // The factory loads the variant's model; a model that fails to load leaves an engine that
    // passes audio through, which is all an instance can do then.
    if (engineFactory != nullptr)
        engine = engineFactory (currentModel);

    // The other methods use engine without a null check, so the constructor must not end without
    // one.
    if (engine == nullptr)
        engine = createEngine (currentModel);
}

SNAudioProcessor::~SNAudioProcessor() = default;

//==============================================================================================
const juce::String SNAudioProcessor::getName() const { return SonolveIdentity::productName; }

// An empty result means the name is allowed; otherwise it is the reason. The empty name passes.
juce::String SNAudioProcessor::checkInstanceName (const juce::String& name)
{
    const auto trimmed = name.trim();
    if (trimmed.length() > kMaxNameLength)
        return "a name has at most " + juce::String (kMaxNameLength) + " characters, this one " + juce::String (trimmed.length());
    for (auto c : trimmed)
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
            return "a name holds no control characters";
    return {};
}

bool SNAudioProcessor::setInstanceName (const juce::String& name)
{
    if (checkInstanceName (name).isNotEmpty())
        return false;
    if (instanceName != name.trim())
    {
        instanceName = name.trim();
        sendChangeMessage();
    }
    return true;
}

void SNAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    preparedSampleRate = sampleRate;
    preparedBlockSize = maximumExpectedSamplesPerBlock;

    int latency = 0;
    {
        const juce::ScopedLock lock (engineLock);
        ++engineGeneration;
        if (engine->prepare (sampleRate, maximumExpectedSamplesPerBlock))
            latency = engine->getLatencySamples();
    }

    // Reported after the lock is released, as this may call into the host while the audio thread
    // wants the engine.
    setLatencySamples (latency);
}

void SNAudioProcessor::releaseResources() {}

void SNAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    if (buffer.getNumChannels() == 0)
    {
        inputPeak.store (0.0f, std::memory_order_relaxed);
        outputPeak.store (0.0f, std::memory_order_relaxed);
        return;
    }

    const int numSamples = buffer.getNumSamples();
    float* samples = buffer.getWritePointer (0);

    // Must come before the engine, which overwrites the samples in place; it also keeps the input
    // reading live under bypass.
    recordInput (samples, numSamples);

    if (bypassParam->get() || modelSwitchInProgress.load())
    {
        // A hard switch on the block boundary: the dry signal, untouched.
        outputPeak.store (inputPeak.load (std::memory_order_relaxed), std::memory_order_relaxed);
        return;
    }

    {
        // A block that passed the test above just before a switch began still gets here; the lock
        // lets it finish on one engine before the swap, or start on the other after it.
        const juce::ScopedLock lock (engineLock);
        engine->amount = juce::jlimit (0.0f, kMaxAmount, amountParam->get());
        // A host rendering offline gets the renderer's reproducible timing; in real time the
        // worker stays.
        engine->analyseInline = isNonRealtime();
        engine->process (samples, numSamples);
    }

    outputPeak.store (peakOf (samples, numSamples), std::memory_order_relaxed);
}

void SNAudioProcessor::recordInput (const float* samples, int numSamples)
{
    inputPeak.store (peakOf (samples, numSamples), std::memory_order_relaxed);

    analysisSnapshot.beginWrite();
    for (int i = 0; i < numSamples; ++i)
    {
        analysisSnapshot.set (analysisWritePos, samples[i]);
        analysisWritePos = (analysisWritePos + 1) % kAnalysisLength;
    }
    // The write position, which is also the index of the oldest sample, goes into the extra slot
    // within the same write, so that samples and position are published together.
    analysisSnapshot.set (kAnalysisLength, (float) analysisWritePos);
    analysisSnapshot.endWrite();
}

void SNAudioProcessor::copyAnalysisSnapshot (float* destination) const
{
    std::array<float, kAnalysisLength + 1> ring;
    analysisSnapshot.read (ring.data(), kAnalysisLength + 1);

    // Oldest sample first, so that the copy ends with the newest.
    const auto oldest = (std::ptrdiff_t) std::clamp ((int) ring[kAnalysisLength], 0, kAnalysisLength - 1);
    // Were the ring 8 long with oldest at 3, the inner copy would put slots 3 to 7 at 0 to 4 and
    // return position 5, where the outer copy adds slots 0 to 2. The destination needs room for
    // kAnalysisLength floats.
    const auto end = ring.begin() + kAnalysisLength;
    std::copy (ring.begin(), ring.begin() + oldest, std::copy (ring.begin() + oldest, end, destination));
}

//==============================================================================================
double SNAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool SNAudioProcessor::acceptsMidi() const { return false; }
bool SNAudioProcessor::producesMidi() const { return false; }
bool SNAudioProcessor::supportsMPE() const { return false; }
bool SNAudioProcessor::isMidiEffect() const { return false; }

namespace
{
// Shared by the processors in this binary, and null until setEditorMaker is called; until then
// hasEditor reports false and createEditor returns null.
std::atomic<SNAudioProcessor::EditorMaker> editorMaker { nullptr };
}

void SNAudioProcessor::setEditorMaker (EditorMaker maker) noexcept { editorMaker.store (maker); }

juce::AudioProcessorEditor* SNAudioProcessor::createEditor()
{
    const auto maker = editorMaker.load();
    return maker != nullptr ? maker (*this) : nullptr;
}

bool SNAudioProcessor::hasEditor() const { return editorMaker.load() != nullptr; }
int SNAudioProcessor::getNumPrograms() { return 1; }
int SNAudioProcessor::getCurrentProgram() { return 0; }
void SNAudioProcessor::setCurrentProgram (int) {}
const juce::String SNAudioProcessor::getProgramName (int) { return {}; }
void SNAudioProcessor::changeProgramName (int, const juce::String&) {}

//==============================================================================================
// Saved state: bypass byte, Amount as a little-endian float (parameter units), model as a
// little-endian int32. Nine bytes, no header.

void SNAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    // The true appends: the nine bytes follow whatever the block already holds.
    // setStateInformation reads the fields back in this same order.
    juce::MemoryOutputStream out (destData, true);
    out.writeByte (bypassParam->get() ? 1 : 0);
    out.writeFloat (amountParam->get());
    out.writeInt ((int) currentModel);
}

void SNAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Five bytes are the bypass byte and Amount; with fewer, nothing changes.
    if (data == nullptr || sizeInBytes < 5)
        return;

    juce::MemoryInputStream in (data, (size_t) sizeInBytes, false);

    const bool bypassed = in.readByte() != 0;
    if (bypassed != bypassParam->get())
        bypassParam->setValueNotifyingHost (bypassed ? 1.0f : 0.0f);

    // A value that is no number at all would silence the instance for good: keep the current one.
    const float amount = in.readFloat();
    if (std::isfinite (amount) && ! juce::approximatelyEqual (amount, amountParam->get()))
        amountParam->setValueNotifyingHost (amountParam->convertTo0to1 (amount));

    // State of 5 to 8 bytes has no whole model number and leaves the current model. A number no
    // variant has selects Full.
    if (in.getNumBytesRemaining() >= 4)
        setModel (dereverbModelFromStoredValue (in.readInt()).value_or (DereverbModel::Full), false);
}

SNAudioProcessor::EngineHealth SNAudioProcessor::getEngineHealth()
{
    // Keeps setModel from swapping the engine out and destroying it between these reads.
    const juce::ScopedLock lock (engineLock);
    return { engine->droppedFrames.load(), engine->resultBehind.load(), engine->resultsApplied.load(),
             engine->resultsLate.load() };
}

float SNAudioProcessor::getMeanMaskGain()
{
    std::array<float, (std::size_t) pse::SNDereverbEngine::kMaxMaskBands> mask {};
    int bands = 0;
    {
        // The audio thread waits for this lock: copy the mask, and sum it after.
        const juce::ScopedLock lock (engineLock);
        bands = juce::jlimit (0, pse::SNDereverbEngine::kMaxMaskBands, engine->getNumMaskBands());
        if (bands > 0)
            engine->copyGainMask (mask.data());
    }
    // No bands means no mask to average: unity gain is returned, and the division below is not
    // reached with 0.
    if (bands == 0)
        return 1.0f;
    float sum = 0.0f;
    for (int band = 0; band < bands; ++band)
        sum += mask[(std::size_t) band];
    return sum / (float) bands;
}

//==============================================================================================
bool SNAudioProcessor::setModel (DereverbModel newModel, bool notifyHost)
{
    if (currentModel == newModel)
        return true;

    const juce::ScopedLock switchLock (modelLock);
    // Another thread may have made the same switch while this one waited for modelLock.
    if (currentModel == newModel)
        return true;

    // From here until the end every block passes through dry: neither engine runs.
    modelSwitchInProgress = true;
    bool switched = false;

    auto newEngine = engineFactory != nullptr ? engineFactory (newModel) : nullptr;
    const bool prepareNeeded = preparedSampleRate > 0.0 && preparedBlockSize > 0;

    // If loading or preparing fails, the running engine and currentModel stay as they were and the
    // result is false. With no rate and block size known yet, the engine goes in unprepared and
    // prepareToPlay readies it later.
    if (newEngine != nullptr && newEngine->isModelLoaded()
        && (! prepareNeeded || newEngine->prepare (preparedSampleRate, preparedBlockSize)))
    {
        newEngine->amount = juce::jlimit (0.0f, kMaxAmount, amountParam->get());
        const int latency = newEngine->isPrepared() ? newEngine->getLatencySamples() : 0;

        {
            // Only the swap and its bookkeeping hold the lock, so a waiting audio block is held up
            // briefly; afterwards newEngine owns the old engine.
            const juce::ScopedLock lock (engineLock);
            std::swap (engine, newEngine);
            ++engineGeneration;
            currentModel = newModel;
        }

        // The old engine dies here, outside the engine lock: joining its worker takes time.
        newEngine.reset();
        setLatencySamples (latency);
        sendChangeMessage();
        if (notifyHost)
            updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
        switched = true;
    }

    // Cleared after a failed switch too, or the instance would stay dry.
    modelSwitchInProgress = false;
    return switched;
}

bool SNAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // Mono only, to match processBlock, which hands the engine channel 0 alone.
    return layouts.getMainInputChannelSet() == juce::AudioChannelSet::mono()
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::mono();
}
