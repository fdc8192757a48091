#include "SNFullDereverbEngine.h"

#include "ModelReader.h"
#include "VectorKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pse
{

namespace
{
    constexpr char kMagic[8] = { 'S', 'I', 'M', 'P', 'L', 'V', '7', '\0' };
    constexpr std::uint32_t kVersion = 2;
    constexpr std::size_t kHeaderBytes = 40; // magic, six 32-bit fields, eight reserved bytes
    constexpr std::size_t kRateEntryBytes = 16; // rate, frame length, hop, gain ramp: 32 bits each
    constexpr std::size_t kRateTableFloats = 2 + 3 * SNFullDereverbEngine::kNumBands
                                           + SNFullDereverbEngine::kNumBands * SNFullDereverbEngine::kNumBands;

    constexpr int kMinimumRate = 32000;
    constexpr int kMinimumFrameLength = 1024;
    constexpr int kMaximumFrameLength = 3072;

    constexpr float kLevelFactor = 2.2222223f; // 20 / 9: the mean bin magnitude as the level the network was trained on
    constexpr float kLevelReference = 0.6666667f; // quiet frames are raised towards this level
    constexpr float kFadeStep = 1.0f / (float) SNFullDereverbEngine::kFadeInFrames;
    constexpr float kHalfPi = 1.5707964f; // the fade-in's sine reaches 1 after kFadeInFrames

    constexpr float kMaxAttenuationDb = -30.0f;
    constexpr float kMaxBroadbandAttenuationDb = -15.0f;
    constexpr float kCommandLimitDb = 30.0f;
    constexpr float kInverseNumBands = 0.0078125f; // 1 / 128, exact: the mean deviation by a product
    static_assert (kInverseNumBands == 1.0f / (float) SNFullDereverbEngine::kNumBands);
    constexpr float kDecibelsToLog10 = 0.05f; // gain = 10^(dB / 20)

    // Display band centres: 96 equal slots over 0 to 8 kHz, then 32 over 8 to 16 kHz.
    constexpr int kNumLowSlots = 96;
    constexpr float kLowSlotHz = 83.333336f; // 8000 / 96
    constexpr float kLowFirstCentreHz = 41.666668f; // half a low slot
    constexpr float kHighSlotHz = 250.0f; // 8000 / 32
    constexpr float kHighFirstCentreHz = 8125.0f; // 8 kHz and half a high slot

    float decibelsToGain (float decibels) noexcept
    {
        return std::pow (10.0f, kDecibelsToLog10 * decibels);
    }
} // namespace

SNFullDereverbEngine::SNFullDereverbEngine()
    : SNDereverbEngine (kNumBands, kNumBands)
{
    setFlatBells();
}

SNFullDereverbEngine::~SNFullDereverbEngine()
{
    stopWorker();
}

float SNFullDereverbEngine::getMaskBandCentreHz (int band) const
{
    if (band < kNumLowSlots)
        return (float) band * kLowSlotHz + kLowFirstCentreHz;

    return (float) (band - kNumLowSlots) * kHighSlotHz + kHighFirstCentreHz;
}

//==============================================================================================
bool SNFullDereverbEngine::parseModel (const std::uint8_t* data, std::size_t size)
{
    if (data == nullptr || size < kHeaderBytes || std::memcmp (data, kMagic, sizeof (kMagic)) != 0)
        return false;

    ModelReader reader (data, size);
    reader.seek (sizeof (kMagic));

    std::uint32_t version = 0, countFloats = 0, count = 0, bins = 0, bands = 0, fadeInFrames = 0;
    reader.readUInt32 (version);
    reader.readUInt32 (countFloats);
    reader.readUInt32 (count);
    reader.readUInt32 (bins);
    reader.readUInt32 (bands);
    reader.readUInt32 (fadeInFrames);

    if (version != kVersion || bins != (std::uint32_t) kSpectrumBins || bands != (std::uint32_t) kNumBands
        || fadeInFrames != (std::uint32_t) kFadeInFrames || count < 1 || count > (std::uint32_t) kMaxConfigurations)
        return false;

    if ((std::uint64_t) size != kHeaderBytes + kRateEntryBytes * count + 4 * (std::uint64_t) countFloats)
        return false;

    reader.seek (kHeaderBytes);

    std::vector<FullRateConfig> parsed (count);
    for (auto& config : parsed)
    {
        reader.readInt32 (config.rate);
        reader.readInt32 (config.frameLength);
        reader.readInt32 (config.hop);
        reader.readInt32 (config.gainRampLength);

        if (config.rate < kMinimumRate || config.frameLength < kMinimumFrameLength
            || config.frameLength > kMaximumFrameLength || config.hop < 1 || config.hop >= config.frameLength
            || config.gainRampLength < 1)
            return false;
    }

    // The shapes are fixed, so the float count is too: fewer floats would run out before the
    // last table, more would leave bytes after it.
    if ((std::uint64_t) countFloats != FullNetwork::kNumWeights + kRateTableFloats * count)
        return false;

    // Non-finite weights would turn the output into noise or silence for good.
    std::vector<float> weights (FullNetwork::kNumWeights);
    if (! reader.readFloats (weights.data(), weights.size()))
        return false;

    for (auto& config : parsed)
    {
        config.interactionMatrix.resize ((size_t) (kNumBands * kNumBands));
        if (! reader.readFloat (config.dcCoefficient) || ! reader.readFloat (config.levelDecay)
            || ! reader.readFloats (config.bellTan.data(), kNumBands) || ! reader.readFloats (config.bellQ.data(), kNumBands)
            || ! reader.readFloats (config.rampFactor.data(), kNumBands)
            || ! reader.readFloats (config.interactionMatrix.data(), config.interactionMatrix.size())
            || ! std::isfinite (config.dcCoefficient) || ! std::isfinite (config.levelDecay))
            return false;

        // A bell with a non-positive tuning or width is unstable: its output grows without bound.
        for (int i = 0; i < kNumBands; ++i)
            if (! (config.bellTan[(size_t) i] > 0.0f && config.bellQ[(size_t) i] > 0.0f))
                return false;
    }

    if (reader.remaining() != 0)
        return false;

    configurations = std::move (parsed);
    network.loadWeights (std::move (weights));
    return true;
}

void SNFullDereverbEngine::clearModel()
{
    configurations.clear();
    current = FullRateConfig();
    network.clear();
    frameTransform.clear();
    packedInteraction.clear();
}

int SNFullDereverbEngine::getNumConfigurations() const
{
    return (int) configurations.size();
}

int SNFullDereverbEngine::getConfigurationRate (int index) const
{
    return configurations[(size_t) index].rate;
}

SNDereverbEngine::FrameGeometry SNFullDereverbEngine::activateConfiguration (int index)
{
    current = configurations[(size_t) index];

    if (! frameTransform.prepare (current.frameLength))
        return {}; // refused as an invalid geometry: the engine stays unprepared

    packedInteraction.assign (kernels::packedSize (kNumBands, kNumBands), 0.0f);
    kernels::packRows (current.interactionMatrix.data(), kNumBands, kNumBands, packedInteraction.data(), kNumBands, 0);

    return { current.frameLength, current.hop };
}

void SNFullDereverbEngine::resetSignalState()
{
    blockerPreviousInput = 0.0f;
    blockerPreviousOutput = 0.0f;

    spectrumLevel = 0.0f;
    frameCounter = 0;
    network.reset();

    setFlatBells();
}

void SNFullDereverbEngine::setFlatBells() noexcept
{
    const bool haveTables = ! current.interactionMatrix.empty();

    for (size_t i = 0; i < (size_t) kNumBands; ++i)
    {
        const float g = haveTables ? current.bellTan[i] : 0.0f;
        const float k = 1.0f / (haveTables ? current.bellQ[i] : 1.0f);
        bellMix[i] = 0.0f;
        bellA1[i] = 1.0f / ((k + g) * g + 1.0f);
        bellA2[i] = bellA1[i] * g;
        bellA3[i] = g * g * bellA1[i];
    }

    bellMixStep.fill (0.0f);
    bellA1Step.fill (0.0f);
    bellA2Step.fill (0.0f);
    bellA3Step.fill (0.0f);
    bellState1.fill (0.0f);
    bellState2.fill (0.0f);
    coefficientRampRemaining = 0;

    outputGain = 1.0f;
    outputGainStep = 0.0f;
    gainRampRemaining = 0;
}

//==============================================================================================
float SNFullDereverbEngine::analysisInput (float x)
{
    // DC blocker: a constant offset tells nothing about the voice and would dominate bin 0's
    // neighbours and the level tracker.
    const float y = (x - blockerPreviousInput + blockerPreviousOutput) * current.dcCoefficient;

    if (! std::isfinite (y))
    {
        // One bad sample must not poison the analysis for good.
        blockerPreviousInput = 0.0f;
        blockerPreviousOutput = 0.0f;
        return 0.0f;
    }

    blockerPreviousInput = x;
    blockerPreviousOutput = y;
    return y;
}

void SNFullDereverbEngine::analyseFrame (const float* frame, float* record)
{
    const int n = getGeometry().frameLength;

    frameTransform.forward (frame, getFftState(), frameSpectrum.data());

    float magnitudeSum = 0.0f;
    for (int k = 0; k <= n / 2; ++k)
        magnitudeSum += std::hypot (frameSpectrum[(size_t) k].r, frameSpectrum[(size_t) k].i);

    const float level = magnitudeSum * kLevelFactor / (float) (n / 2 + 1);

    if (! std::isfinite (level))
    {
        // An overflowing frame is skipped: flat targets, memories untouched.
        std::fill_n (record, kNumBands, 0.0f);
        ++frameCounter;
        return;
    }

    // Peak tracker with a slow release: quiet input is raised towards a fixed reference, loud
    // input is never attenuated here.
    spectrumLevel = std::max (spectrumLevel * current.levelDecay, level);
    const float scale = (spectrumLevel > 0.0f && spectrumLevel < 1.0f) ? kLevelReference / spectrumLevel
                                                                       : kLevelReference;

    // Bins 1..512 whatever N is: at 32 ms frames they span 0 to 16 kHz at every rate.
    constexpr int width = FullNetwork::kInputWidth;
    for (int k = 1; k <= kSpectrumBins; ++k)
    {
        networkInput[(size_t) (k - 1)] = frameSpectrum[(size_t) k].r * scale;
        networkInput[(size_t) (width + k - 1)] = frameSpectrum[(size_t) k].i * scale;
    }
    networkInput[(size_t) (width - 1)] = 0.0f;
    networkInput[(size_t) (2 * width - 1)] = 0.0f;

    network.run (networkInput.data(), frameCounter, record);

    // The network's memories start empty after a reset; its output fades in over 125 frames.
    const float position = std::clamp ((float) frameCounter * kFadeStep, 0.0f, 1.0f);
    const float fade = std::sin (position * kHalfPi);
    for (int i = 0; i < kNumBands; ++i)
        record[i] *= fade * fade;

    ++frameCounter;
}

//==============================================================================================
void SNFullDereverbEngine::applyResult (const float* record)
{
    const float strength = amount;

    // Only attenuation, at most 30 dB per band.
    float sum = 0.0f;
    for (size_t i = 0; i < (size_t) kNumBands; ++i)
    {
        const float scaled = record[i] * strength;
        const float target = std::isfinite (scaled) ? std::max (std::min (scaled, 0.0f), kMaxAttenuationDb) : 0.0f;
        bandDeviation[i] = target;
        sum += target;
    }

    const float mean = sum * kInverseNumBands;
    for (auto& deviation : bandDeviation)
        deviation -= mean;

    // The model's ramp factors reach the targets in one hop; a shorter glide scales them up.
    const int glide = getGlideLength();
    const float glideScale = (float) getGeometry().hop / (float) glide;

    // The bells' skirts overlap: the interaction matrix turns the wanted deviations into the
    // commands with which the cascade realises them at the band centres.
    // Each command summed in order over the bands, as the plain loop would (both paths).
    kernels::denseInOrder (packedInteraction.data(), bandDeviation.data(), kNumBands, kNumBands, bellCommands.data());
    for (size_t i = 0; i < (size_t) kNumBands; ++i)
    {
        const float command = bellCommands[i];

        const float gain = decibelsToGain (std::clamp (command, -kCommandLimitDb, kCommandLimitDb));
        const float k = 1.0f / (std::sqrt (gain) * current.bellQ[i]);
        const float g = current.bellTan[i];
        const float mix = (gain - 1.0f) * k;
        const float a1 = 1.0f / ((k + g) * g + 1.0f);
        const float a2 = a1 * g;
        const float a3 = g * g * a1;
        const float speed = current.rampFactor[i] * glideScale;

        bellMixStep[i] = (mix - bellMix[i]) * speed;
        bellA1Step[i] = (a1 - bellA1[i]) * speed;
        bellA2Step[i] = (a2 - bellA2[i]) * speed;
        bellA3Step[i] = (a3 - bellA3[i]) * speed;
    }

    coefficientRampRemaining = glide;

    // The common part of the attenuation is a plain gain, limited so that the bands carry the
    // rest of any deeper request.
    const float broadbandDb = std::max (std::min (mean, 0.0f), kMaxBroadbandAttenuationDb);
    const int gainRamp = glideMilliseconds > 0.0f ? std::min (current.gainRampLength, glide) : current.gainRampLength;
    outputGainStep = (decibelsToGain (broadbandDb) - outputGain) / (float) gainRamp;
    gainRampRemaining = gainRamp;

    for (size_t i = 0; i < (size_t) kNumBands; ++i)
        displayGains[i] = decibelsToGain (bandDeviation[i] + broadbandDb);

    publishDisplayMask (displayGains.data());
}

float SNFullDereverbEngine::filterSample (float x) noexcept
{
    if (gainRampRemaining > 0)
    {
        outputGain += outputGainStep;
        --gainRampRemaining;
    }

    if (coefficientRampRemaining >= 1)
    {
        for (size_t i = 0; i < (size_t) kNumBands; ++i)
        {
            bellMix[i] += bellMixStep[i];
            bellA1[i] += bellA1Step[i];
            bellA2[i] += bellA2Step[i];
            bellA3[i] += bellA3Step[i];
        }
        --coefficientRampRemaining;
    }

    // State-variable bells in series, band 0 first. With a mix of 0 a bell passes its input
    // unchanged whatever its state. Written so that only one multiply and one add per band
    // lie on the path from one bell's output to the next bell's input,
    //     x + m bp = x (1 + m a2) + m (a1 ic1 - a2 ic2),
    // while the integrator updates of every band run alongside.
    for (size_t i = 0; i < (size_t) kNumBands; ++i)
    {
        const float state1 = bellState1[i], state2 = bellState2[i];
        const float a1 = bellA1[i], a2 = bellA2[i], a3 = bellA3[i], mix = bellMix[i];
        const float next = x * (1.0f + mix * a2) + mix * (a1 * state1 - a2 * state2);

        const float e = x - state2;
        const float bandPass = a1 * state1 + a2 * e;
        const float lowPass = state2 + a2 * state1 + a3 * e;
        bellState1[i] = 2.0f * bandPass - state1;
        bellState2[i] = 2.0f * lowPass - state2;
        x = next;
    }

    return x * outputGain;
}

void SNFullDereverbEngine::filterSamples (float* samples, int numSamples)
{
    if (numSamples >= kMinVectorSamples && kernels::useVectorPath())
    {
        const kernels::BellCascade bells { bellMix.data(), bellA1.data(), bellA2.data(), bellA3.data(),
                                           bellMixStep.data(), bellA1Step.data(), bellA2Step.data(), bellA3Step.data(),
                                           bellState1.data(), bellState2.data(), kNumBands };
        kernels::bellCascade (samples, numSamples, coefficientRampRemaining, bells);
        coefficientRampRemaining = std::max (coefficientRampRemaining - numSamples, 0);

        for (int n = 0; n < numSamples; ++n)
        {
            if (gainRampRemaining > 0)
            {
                outputGain += outputGainStep;
                --gainRampRemaining;
            }
            samples[n] *= outputGain;
        }
    }
    else
    {
        for (int n = 0; n < numSamples; ++n)
            samples[n] = filterSample (samples[n]);
    }

    // A non-finite input sample would leave the integrators non-finite for good: start them
    // afresh at the next block.
    float stateSum = 0.0f;
    for (size_t i = 0; i < (size_t) kNumBands; ++i)
        stateSum += bellState1[i] + bellState2[i];

    if (! std::isfinite (stateSum))
    {
        bellState1.fill (0.0f);
        bellState2.fill (0.0f);
    }
}

} // namespace pse
