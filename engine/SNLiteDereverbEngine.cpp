#include "SNLiteDereverbEngine.h"

#include "VectorKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pse
{

namespace
{
    constexpr char kMagic[8] = { 'N', 'E', 'W', 'D', 'R', 'V', '8', '\0' };
    constexpr std::uint32_t kVersion = 2;
    constexpr std::size_t kHeaderBytes = 60; // magic, then eleven 32-bit fields, then reserved bytes
    constexpr std::size_t kEntryBytes = 16; // rate, frame length, hop, bins: one 32-bit field each
    constexpr std::size_t kParameterFloats = 18;
    // Every model's bytes but its rate entries and its floats: the parameters follow the entries.
    constexpr std::size_t kFixedBytes = kHeaderBytes + 4 * kParameterFloats;
    constexpr int kNumTaps = 3; // each temporal block reads frames Z - 2d, Z - d and Z
    constexpr int kBiquadCoefficients = 5; // b0, b1, b2, a1, a2 (a0 = 1)
    constexpr int kMinRate = 32000;
    constexpr int kMaxRate = 192000;

    // Beyond these a model asks for histories of hundreds of megabytes: no real model does.
    constexpr double kMaxBlockDelayFrames = 8192.0;
    constexpr double kMaxContextFrames = 65536.0;
    constexpr double kMaxFadeInFrames = 1.0e9;

    constexpr float kMaxBroadbandRemoval = 0.82217205f; // keeps 1 - m above -15 dB
    constexpr float kMinBroadbandRemoval = -0.05f; // gives back at most 5 % of the signal
    constexpr float kBroadbandSpan = 0.87217206f; // max - min: the squashing's range, as trained
    constexpr float kBroadbandSteepness = 4.0f; // of the logistic that sets the span's share
    constexpr float kMaxBandRemoval = 0.95f; // every band keeps at least 5 % of its level
    constexpr float kMaxBandBoost = 0.5f; // and at most 150 %
    constexpr float kInverseNumBands = 0.041666668f; // 1 / 24, as the training multiplies by it
    static_assert (kInverseNumBands == 1.0f / (float) SNLiteDereverbEngine::kNumBands);
    constexpr float kHalfPi = 1.5707964f; // the fade-in's sine reaches 1 after fadeInFrames
    constexpr float kDisplayFloor = 0.0001f; // -80 dB: the display's log scale needs a floor

    // Plausibility bounds of the model's parameters: no trained model comes near them.
    constexpr float kMaxReservedPositive = 60.0f;
    constexpr float kMaxNormEpsilon = 0.01f;
    constexpr float kNyquistToleranceHz = 0.01f; // the frequency range may end at the Nyquist frequency

    constexpr double kMillisecondsPerSecond = 1000.0;
    constexpr double kSecondsPerMillisecond = 0.001;

    // Mask band centres, evenly spaced on the ERB-rate scale log10 (1 + f / kErbCornerHz) (the
    // training's tables.py): band 0 at 60 Hz, band 23 at 16 kHz.
    constexpr float kErbCornerHz = 228.83295f;
    constexpr float kErbRateAt60Hz = 0.10112817f;
    constexpr float kErbRatePerBand = 0.07607134f; // (ERB-rate at 16 kHz - at 60 Hz) / 23

    /** Milliseconds to whole frames at a hop, rounded half to even, at least minimum. */
    double framesFor (double frameRate, float milliseconds, double minimum)
    {
        return std::max (std::nearbyint (frameRate * (double) milliseconds), minimum);
    }

    double framesPerMillisecond (int hop, int rate)
    {
        return 1.0 / (((double) hop * kMillisecondsPerSecond) / (double) rate);
    }
} // namespace

SNLiteDereverbEngine::SNLiteDereverbEngine()
    : SNDereverbEngine (kNumBands, kRecordSize)
{
}

SNLiteDereverbEngine::~SNLiteDereverbEngine()
{
    stopWorker();
}

float SNLiteDereverbEngine::getMaskBandCentreHz (int band) const
{
    const float b = (float) std::clamp (band, 0, kNumBands - 1);
    return kErbCornerHz * (std::pow (10.0f, kErbRatePerBand * b + kErbRateAt60Hz) - 1.0f);
}

//==============================================================================================
bool SNLiteDereverbEngine::parseModel (const std::uint8_t* data, std::size_t size)
{
    if (size < kHeaderBytes || std::memcmp (data, kMagic, sizeof (kMagic)) != 0)
        return false;

    ModelReader reader (data, size);
    reader.seek (sizeof (kMagic));

    std::uint32_t version = 0, countFloats = 0, count = 0, bands = 0, featureCount = 0, width = 0, lstms = 0;
    std::int32_t blocks = 0, maskBands = 0, outputs = 0, taps = 0;
    reader.readUInt32 (version);
    reader.readUInt32 (countFloats);
    reader.readUInt32 (count);
    reader.readUInt32 (bands);
    reader.readUInt32 (featureCount);
    reader.readUInt32 (width);
    reader.readUInt32 (lstms);
    reader.readInt32 (blocks);
    reader.readInt32 (maskBands);
    reader.readInt32 (outputs);
    reader.readInt32 (taps);

    if (version != kVersion || bands != kNumAnalysisBands || featureCount != kNumFeatures || width != LiteNetwork::kWidth
        || count < 1 || count > (std::uint32_t) kMaxConfigurations || lstms != LiteNetwork::kNumLstmLayers
        || blocks != kNumBlocks || maskBands != kNumBands || outputs != kRecordSize || taps != kNumTaps
        || size < kFixedBytes + kEntryBytes * count)
        return false;

    reader.seek (kHeaderBytes);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::int32_t rate = 0, n = 0, hop = 0, bins = 0;
        reader.readInt32 (rate);
        reader.readInt32 (n);
        reader.readInt32 (hop);
        reader.readInt32 (bins);

        if (rate < kMinRate || rate > kMaxRate || n < 2 || n > kMaxFrameLength || hop < 1 || hop >= n
            || bins < 2 || bins > kMaxBins || bins > n / 2 + 1)
            return false;

        LiteRateConfig config;
        config.sampleRate = rate;
        config.frameLength = n;
        config.hop = hop;
        config.bins = bins;
        configurations.push_back (std::move (config));
    }

    if (! parseParameters (reader))
        return false;

    for (const auto& config : configurations)
        if (! checkConfigurationAgainstParameters (config))
            return false;

    if ((std::uint64_t) size != kFixedBytes + (std::uint64_t) kEntryBytes * count + 4 * (std::uint64_t) countFloats)
        return false;

    std::vector<float> networkWeights (LiteNetwork::kNumWeights);
    if (! reader.readFloats (networkWeights.data(), networkWeights.size()))
        return false;

    for (auto& config : configurations)
    {
        config.filterbank.resize ((std::size_t) kNumAnalysisBands * (std::size_t) config.bins);
        config.window.resize ((std::size_t) config.frameLength);
        config.biquads.resize ((std::size_t) kNumBands * kBiquadCoefficients);

        if (! reader.readFloats (config.filterbank.data(), config.filterbank.size())
            || ! reader.readFloats (config.window.data(), config.window.size())
            || ! reader.readFloats (config.biquads.data(), config.biquads.size()))
            return false;
    }

    if (reader.remaining() != 0)
        return false;

    // The bands' energies read only the bins where their weights are not zero: the zeros'
    // products would add nothing to the sums.
    for (auto& config : configurations)
        for (int k = 0; k < kNumAnalysisBands; ++k)
        {
            const float* weights = config.filterbank.data() + (std::size_t) k * (std::size_t) config.bins;
            int first = 0, end = config.bins;
            while (first < end && weights[first] == 0.0f)
                ++first;
            while (end > first && weights[end - 1] == 0.0f)
                --end;
            config.bandFirstBin[(std::size_t) k] = first;
            config.bandEndBin[(std::size_t) k] = end;
        }

    network.loadWeights (std::move (networkWeights), parameters.normEpsilon);
    return true;
}

bool SNLiteDereverbEngine::parseParameters (ModelReader& reader)
{
    std::array<float, kParameterFloats> p {};
    if (! reader.readFloats (p.data(), p.size()))
        return false;

    auto& q = parameters;
    std::copy_n (p.begin(), kNumBlocks, q.blockDelayMs.begin());
    std::copy_n (p.begin() + kNumBlocks, kNumContexts, q.contextMs.begin());
    q.reservedPositive = p[9];
    q.reservedFloat = p[10];
    q.normEpsilon = p[11];
    q.hopMs = p[12];
    q.frameMs = p[13];
    q.fadeInMs = p[14];
    q.maxFrequencyHz = p[15];
    q.frequencyRangeHz = { p[16], p[17] };

    // Written as "not (good)" so that NaN fails every check.
    for (float ms : q.blockDelayMs)
        if (! (ms > 0.0f))
            return false;
    for (float ms : q.contextMs)
        if (! (ms > 0.0f))
            return false;

    return q.reservedPositive > 0.0f && q.reservedPositive <= kMaxReservedPositive
        && q.normEpsilon > 0.0f && q.normEpsilon <= kMaxNormEpsilon
        && q.hopMs > 0.0f && q.frameMs > q.hopMs
        && q.fadeInMs >= 0.0f
        && q.maxFrequencyHz > 0.0f
        && q.frequencyRangeHz[0] > 0.0f && q.frequencyRangeHz[0] < q.frequencyRangeHz[1];
}

bool SNLiteDereverbEngine::checkConfigurationAgainstParameters (const LiteRateConfig& config) const
{
    const double rate = config.sampleRate;

    if (config.frameLength != std::nearbyint ((double) parameters.frameMs * kSecondsPerMillisecond * rate))
        return false;

    if (config.hop != std::nearbyint (rate * ((double) parameters.hopMs * kSecondsPerMillisecond)))
        return false;

    const float top = std::floor ((float) config.frameLength * parameters.maxFrequencyHz / (float) config.sampleRate);
    const double expectedBins = std::min ((double) top, (double) (config.frameLength / 2)) + 1.0;
    if ((double) config.bins != expectedBins)
        return false;

    if (! (parameters.frequencyRangeHz[1] <= (float) config.sampleRate * 0.5f + kNyquistToleranceHz))
        return false;

    // Histories are sized from these counts: refuse models that would ask for absurd ones.
    const double frameRate = framesPerMillisecond (config.hop, config.sampleRate);
    for (float ms : parameters.blockDelayMs)
        if (framesFor (frameRate, ms, 1.0) > kMaxBlockDelayFrames)
            return false;
    for (float ms : parameters.contextMs)
        if (framesFor (frameRate, ms, 2.0) > kMaxContextFrames)
            return false;

    return framesFor (frameRate, parameters.fadeInMs, 0.0) <= kMaxFadeInFrames;
}

void SNLiteDereverbEngine::clearModel()
{
    configurations.clear();
    network.clear();
    current = {};
    frameTransform.clear();
}

int SNLiteDereverbEngine::getNumConfigurations() const
{
    return (int) configurations.size();
}

int SNLiteDereverbEngine::getConfigurationRate (int index) const
{
    return configurations[(std::size_t) index].sampleRate;
}

SNDereverbEngine::FrameGeometry SNLiteDereverbEngine::activateConfiguration (int index)
{
    current = configurations[(std::size_t) index];

    // Frame lengths with large prime factors (1411 and 2822 samples at 44.1 and 88.2 kHz) would
    // make the plain FFT allocate on every frame: the transform prepares its own plan now.
    if (! frameTransform.prepare (current.frameLength))
        return {};

    const double frameRate = framesPerMillisecond (current.hop, current.sampleRate);
    fadeInFrames = (int) framesFor (frameRate, parameters.fadeInMs, 0.0);

    std::array<int, kNumBlocks> blockDelays {};
    for (int v = 0; v < kNumBlocks; ++v)
        blockDelays[(std::size_t) v] = (int) framesFor (frameRate, parameters.blockDelayMs[(std::size_t) v], 1.0);
    network.setBlockDelays (blockDelays);

    for (int j = 0; j < kNumContexts; ++j)
    {
        contextLengths[(std::size_t) j] = (int) framesFor (frameRate, parameters.contextMs[(std::size_t) j], 2.0);
        contextRings[(std::size_t) j].assign ((std::size_t) (contextLengths[(std::size_t) j] * kNumAnalysisBands), 0.0f);
    }

    for (int band = 0; band < kNumBands; ++band)
    {
        const float* q = current.biquads.data() + band * kBiquadCoefficients;
        b0[(std::size_t) band] = q[0];
        b1[(std::size_t) band] = q[1];
        b2[(std::size_t) band] = q[2];
        a1[(std::size_t) band] = q[3];
        a2[(std::size_t) band] = q[4];
    }

    return { current.frameLength, current.hop };
}

void SNLiteDereverbEngine::resetSignalState()
{
    frameCounter = 0;
    previousLevels.fill (0.0f);
    for (auto& ring : contextRings)
        std::fill (ring.begin(), ring.end(), 0.0f);
    for (auto& sums : contextSums)
        sums.fill (0.0f);
    network.reset();

    removalWeights.fill (0.0f);
    removalIncrements.fill (0.0f);
    rampRemaining = 0;
    state1.fill (0.0f);
    state2.fill (0.0f);
}

void SNLiteDereverbEngine::finishPrepare()
{
    // The network's answer to silence becomes the starting point (faded in when fading is on).
    analyseSilentFrame();
}

//==============================================================================================
void SNLiteDereverbEngine::computeFeatures (const float* frame)
{
    const int n = current.frameLength;
    for (int i = 0; i < n; ++i)
        windowedFrame[(std::size_t) i] = current.window[(std::size_t) i] * frame[i];
    frameTransform.forward (windowedFrame.data(), getFftState(), spectrum.data());

    const int bins = current.bins;
    for (int i = 0; i < bins; ++i)
        power[(std::size_t) i] = spectrum[(std::size_t) i].r * spectrum[(std::size_t) i].r
                               + spectrum[(std::size_t) i].i * spectrum[(std::size_t) i].i;

    for (int k = 0; k < kNumAnalysisBands; ++k)
    {
        const float* weights = current.filterbank.data() + (std::size_t) k * (std::size_t) bins;
        const int first = current.bandFirstBin[(std::size_t) k];
        const float energy = kernels::dot (weights + first, power.data() + first, current.bandEndBin[(std::size_t) k] - first);
        levels[(std::size_t) k] = std::log1p (energy);
    }

    for (int k = 0; k < kNumAnalysisBands; ++k)
    {
        const float change = levels[(std::size_t) k] - previousLevels[(std::size_t) k];
        features[(std::size_t) k] = levels[(std::size_t) k];
        features[(std::size_t) (kNumAnalysisBands + k)] = change;
        features[(std::size_t) (2 * kNumAnalysisBands + k)] = std::max (change, 0.0f);
    }

    // Running means over R frames: one ring of past levels and one running sum per context.
    for (int j = 0; j < kNumContexts; ++j)
    {
        const int length = contextLengths[(std::size_t) j];
        float* slot = contextRings[(std::size_t) j].data() + (std::size_t) (frameCounter % (std::uint64_t) length) * kNumAnalysisBands;
        auto& sums = contextSums[(std::size_t) j];

        for (int k = 0; k < kNumAnalysisBands; ++k)
        {
            sums[(std::size_t) k] += levels[(std::size_t) k] - slot[k];
            slot[k] = levels[(std::size_t) k];
            features[(std::size_t) ((3 + j) * kNumAnalysisBands + k)] = sums[(std::size_t) k] / (float) length - levels[(std::size_t) k];
        }
    }

    previousLevels = levels;
}

void SNLiteDereverbEngine::analyseFrame (const float* frame, float* record)
{
    computeFeatures (frame);

    std::array<float, kRecordSize> z {};
    network.run (features.data(), frameCounter, z.data());

    // Broadband removal between -0.05 and 0.82; band removals centred on their mean, bounded so
    // that every band keeps between 5 % and 150 % of its level.
    const float m = std::tanh (z[0]) * (kBroadbandSpan / (1.0f + std::exp (-kBroadbandSteepness * z[0])) + kMinBroadbandRemoval);
    float t[kNumBands];
    float sum = 0.0f;
    for (int i = 0; i < kNumBands; ++i)
    {
        t[i] = kMaxBandRemoval * std::tanh (z[(std::size_t) (i + 1)]);
        sum += t[i];
    }
    const float mean = sum * kInverseNumBands;

    float fade = 1.0f;
    if (fadeInFrames > 0 && frameCounter < (std::uint64_t) fadeInFrames)
    {
        const float s = std::sin ((float) frameCounter * kHalfPi / (float) fadeInFrames);
        fade = s * s;
    }

    record[0] = m * fade;
    for (int i = 0; i < kNumBands; ++i)
        record[i + 1] = std::clamp (t[i] - mean, -kMaxBandBoost - m, kMaxBandRemoval - m) * fade;

    ++frameCounter;
}

void SNLiteDereverbEngine::applyResult (const float* record)
{
    const float a = amount;
    const float m = std::clamp (record[0] * a, kMinBroadbandRemoval, kMaxBroadbandRemoval);

    std::array<float, kRecordSize> targets {};
    targets[0] = m;
    for (int i = 1; i < kRecordSize; ++i)
        targets[(std::size_t) i] = std::clamp (record[i] * a, -kMaxBandBoost - m, kMaxBandRemoval - m);

    const int glide = getGlideLength();
    const float perSample = 1.0f / (float) glide;
    for (int j = 0; j < kRecordSize; ++j)
        removalIncrements[(std::size_t) j] = (targets[(std::size_t) j] - removalWeights[(std::size_t) j]) * perSample;
    rampRemaining = glide;

    float display[kNumBands];
    for (int i = 0; i < kNumBands; ++i)
        display[i] = std::max (std::abs (1.0f - m - targets[(std::size_t) (i + 1)]), kDisplayFloor);
    publishDisplayMask (display);
}

void SNLiteDereverbEngine::filterSamples (float* samples, int numSamples)
{
    static_assert (kNumBands == kernels::kLiteBands && kRecordSize == kNumBands + 1);
    const kernels::LiteBank bank { removalWeights.data(), removalIncrements.data(), b0.data(), b1.data(), b2.data(),
                                   a1.data(), a2.data(), state1.data(), state2.data() };
    kernels::liteBank (bank, samples, numSamples, rampRemaining);
}

} // namespace pse
