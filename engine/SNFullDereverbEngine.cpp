#include "SNFullDereverbEngine.h"

#include "ModelReader.h"
#include "VectorKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pse
{

namespace
{
    constexpr char kMagic[8] = { 'S', 'I', 'M', 'P', 'L', 'V', '7', '\0' };
    constexpr std::uint32_t kVersion = 2;
    constexpr std::size_t kHeaderBytes = 40;   // magic, six 32-bit fields, eight reserved bytes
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
    constexpr float kLowSlotHz = 83.333336f;      // 8000 / 96
    constexpr float kLowFirstCentreHz = 41.666668f; // half a low slot
    constexpr float kHighSlotHz = 250.0f;         // 8000 / 32
    constexpr float kHighFirstCentreHz = 8125.0f; // 8 kHz and half a high slot

    // Bells in flight in the vector cascade, in registers of eight: one measured fastest (two
    // 7 % and four 35 % slower), as the step's work, not its chain, sets the pace.
    constexpr int kVectorBellRegisters = 1;

    float decibelsToGain (float decibels) noexcept
    {
        return std::pow (10.0f, kDecibelsToLog10 * decibels);
    }

#define PSE_VECTOR_INLINE __attribute__ ((target ("avx2,fma"), always_inline)) inline

    /** Eight bells of the vector cascade, their coefficients, increments and states. */
    struct BellLanes
    {
        __m256 mix, a1, a2, a3, mixStep, a1Step, a2Step, a3Step, state1, state2;
    };

    enum class Ramp
    {
        none,
        all,
        masked
    };

    /** One sample through eight bells; x is their input, the result their output. With
        keepAll false, lanes outside `active` keep their states. */
    template <Ramp ramp, bool keepAll>
    PSE_VECTOR_INLINE __m256 bellStep (BellLanes& b, __m256 x, __m256 active, __m256 ramping) noexcept
    {
        if constexpr (ramp == Ramp::all)
        {
            b.mix = _mm256_add_ps (b.mix, b.mixStep);
            b.a1 = _mm256_add_ps (b.a1, b.a1Step);
            b.a2 = _mm256_add_ps (b.a2, b.a2Step);
            b.a3 = _mm256_add_ps (b.a3, b.a3Step);
        }
        else if constexpr (ramp == Ramp::masked)
        {
            b.mix = _mm256_blendv_ps (b.mix, _mm256_add_ps (b.mix, b.mixStep), ramping);
            b.a1 = _mm256_blendv_ps (b.a1, _mm256_add_ps (b.a1, b.a1Step), ramping);
            b.a2 = _mm256_blendv_ps (b.a2, _mm256_add_ps (b.a2, b.a2Step), ramping);
            b.a3 = _mm256_blendv_ps (b.a3, _mm256_add_ps (b.a3, b.a3Step), ramping);
        }

        const __m256 one = _mm256_set1_ps (1.0f);
        const __m256 two = _mm256_set1_ps (2.0f);

        // next = x (1 + m a2) + m (a1 s1 - a2 s2)
        const __m256 a1s1 = _mm256_mul_ps (b.a1, b.state1);
        const __m256 gain = _mm256_add_ps (one, _mm256_mul_ps (b.mix, b.a2));
        const __m256 memory = _mm256_sub_ps (a1s1, _mm256_mul_ps (b.a2, b.state2));
        const __m256 next = _mm256_add_ps (_mm256_mul_ps (x, gain), _mm256_mul_ps (b.mix, memory));

        // e = x - s2, bp = a1 s1 + a2 e, lp = s2 + a2 s1 + a3 e; s1' = 2 bp - s1, s2' = 2 lp - s2.
        // 2 bp and 2 lp are exact, so the fused 2 bp - s1 rounds exactly as the product and
        // difference do.
        const __m256 e = _mm256_sub_ps (x, b.state2);
        const __m256 bandPass = _mm256_add_ps (a1s1, _mm256_mul_ps (b.a2, e));
        const __m256 lowPass = _mm256_add_ps (_mm256_add_ps (b.state2, _mm256_mul_ps (b.a2, b.state1)), _mm256_mul_ps (b.a3, e));
        const __m256 state1 = _mm256_fmsub_ps (two, bandPass, b.state1);
        const __m256 state2 = _mm256_fmsub_ps (two, lowPass, b.state2);

        if constexpr (keepAll)
        {
            b.state1 = state1;
            b.state2 = state2;
        }
        else
        {
            b.state1 = _mm256_blendv_ps (b.state1, state1, active);
            b.state2 = _mm256_blendv_ps (b.state2, state2, active);
        }
        return next;
    }

    /** The bell cascade with AVX2, 8 V bells at a time on a skewed wavefront.

        Bell b's input at sample n is bell b - 1's output at sample n, so neighbouring bells can
        work together if each lags its predecessor by one sample: at step t, lane j of the group
        runs bell g + j on sample t - j, fed by what lane j - 1 produced at step t - 1. The
        chain from one step to the next is then one bell's own state update, and 8 V such
        updates run side by side instead of 128 bells one after another. Each bell does
        exactly the arithmetic of the one-sample-at-a-time code (the same products and sums in
        the same order; the one fused operation rounds as the plain ones would), and advances
        its coefficient ramp on the same samples, so the output is the same to the bit.

        Lanes outside the block (t - j < 0 or >= numSamples) compute but keep neither their
        states nor their ramps; their outputs only ever feed lanes outside the block too.
    */
    template <int V>
    __attribute__ ((target ("avx2,fma")))
    void runBellCascadeVector (float* samples, int numSamples, int rampSamples, float* mix, float* a1, float* a2,
                               float* a3, const float* mixStep, const float* a1Step, const float* a2Step,
                               const float* a3Step, float* state1, float* state2, int numBands) noexcept
    {
        constexpr int lanes = 8 * V; // bells in flight
        const __m256i rotate = _mm256_setr_epi32 (7, 0, 1, 2, 3, 4, 5, 6);
        const int rampEnd = std::min (rampSamples, numSamples);
        const __m256 end = _mm256_set1_ps ((float) numSamples);
        const __m256 rampEndVector = _mm256_set1_ps ((float) rampEnd);
        const __m256 zero = _mm256_setzero_ps();
        const int steps = numSamples + lanes - 1;

        for (int g = 0; g + lanes <= numBands; g += lanes)
        {
            BellLanes b[V];
            __m256 y[V], lag[V];
            for (int v = 0; v < V; ++v)
            {
                const int k = g + 8 * v;
                b[v] = { _mm256_loadu_ps (mix + k),     _mm256_loadu_ps (a1 + k),     _mm256_loadu_ps (a2 + k),
                         _mm256_loadu_ps (a3 + k),      _mm256_loadu_ps (mixStep + k), _mm256_loadu_ps (a1Step + k),
                         _mm256_loadu_ps (a2Step + k),  _mm256_loadu_ps (a3Step + k),  _mm256_loadu_ps (state1 + k),
                         _mm256_loadu_ps (state2 + k) };
                y[v] = zero;
                const float l = (float) (8 * v);
                lag[v] = _mm256_setr_ps (l, l + 1.0f, l + 2.0f, l + 3.0f, l + 4.0f, l + 5.0f, l + 6.0f, l + 7.0f);
            }

            for (int t = 0; t < steps; ++t)
            {
                // Every lane takes its left neighbour's last output; lane 0 takes sample t.
                __m256 x[V], shifted[V];
                for (int v = 0; v < V; ++v)
                    shifted[v] = _mm256_permutevar8x32_ps (y[v], rotate);
                x[0] = _mm256_blend_ps (shifted[0], _mm256_set1_ps (t < numSamples ? samples[t] : 0.0f), 1);
                for (int v = 1; v < V; ++v)
                    x[v] = _mm256_blend_ps (shifted[v], shifted[v - 1], 1);

                // Lanes work on samples t - lanes + 1 (last lane) to t (lane 0).
                const int oldest = t - (lanes - 1);
                if (oldest >= 0 && t < numSamples)
                {
                    if (t < rampEnd)
                        for (int v = 0; v < V; ++v)
                            y[v] = bellStep<Ramp::all, true> (b[v], x[v], zero, zero);
                    else if (oldest >= rampEnd)
                        for (int v = 0; v < V; ++v)
                            y[v] = bellStep<Ramp::none, true> (b[v], x[v], zero, zero);
                    else
                    {
                        const __m256 step = _mm256_set1_ps ((float) t);
                        for (int v = 0; v < V; ++v)
                        {
                            const __m256 n = _mm256_sub_ps (step, lag[v]);
                            y[v] = bellStep<Ramp::masked, true> (b[v], x[v], zero, _mm256_cmp_ps (n, rampEndVector, _CMP_LT_OQ));
                        }
                    }
                }
                else
                {
                    const __m256 step = _mm256_set1_ps ((float) t);
                    for (int v = 0; v < V; ++v)
                    {
                        const __m256 n = _mm256_sub_ps (step, lag[v]);
                        const __m256 started = _mm256_cmp_ps (n, zero, _CMP_GE_OQ);
                        const __m256 active = _mm256_and_ps (started, _mm256_cmp_ps (n, end, _CMP_LT_OQ));
                        const __m256 ramping = _mm256_and_ps (started, _mm256_cmp_ps (n, rampEndVector, _CMP_LT_OQ));
                        y[v] = bellStep<Ramp::masked, false> (b[v], x[v], active, ramping);
                    }
                }

                // The last lane finishes sample t - lanes + 1 of this group.
                if (oldest >= 0)
                    samples[oldest] = _mm_cvtss_f32 (_mm_permute_ps (_mm256_extractf128_ps (y[V - 1], 1), 3));
            }

            for (int v = 0; v < V; ++v)
            {
                const int k = g + 8 * v;
                _mm256_storeu_ps (mix + k, b[v].mix);
                _mm256_storeu_ps (a1 + k, b[v].a1);
                _mm256_storeu_ps (a2 + k, b[v].a2);
                _mm256_storeu_ps (a3 + k, b[v].a3);
                _mm256_storeu_ps (state1 + k, b[v].state1);
                _mm256_storeu_ps (state2 + k, b[v].state2);
            }
        }
    }

#undef PSE_VECTOR_INLINE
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
        runBellCascadeVector<kVectorBellRegisters> (samples, numSamples, coefficientRampRemaining, bellMix.data(), bellA1.data(), bellA2.data(),
                              bellA3.data(), bellMixStep.data(), bellA1Step.data(), bellA2Step.data(), bellA3Step.data(),
                              bellState1.data(), bellState2.data(), kNumBands);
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
