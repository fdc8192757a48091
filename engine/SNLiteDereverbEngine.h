#pragma once

#include "FrameTransform.h"
#include "LiteNetwork.h"
#include "ModelReader.h"
#include "SNDereverbEngine.h"

#include <kiss_fft.h>

#include <array>
#include <cstdint>
#include <vector>

namespace pse
{

/** The lighter engine: a subtractive bank of 24 band-pass biquads, retuned per hop by a small
    network.

    Each frame yields 25 numbers: how much of the whole signal to remove (broadband removal) and
    how much more to remove in each of 24 bands on the ERB-rate scale. The output is the input
    minus the broadband share of itself and minus each band's share of its band-pass output, so
    with band filters that sum to the input, band i keeps 1 - m - u_i of its level.

    The analysis: 64 log band energies become 384 features (levels, their change, its positive
    part, and differences to three running means) for the network (LiteNetwork.h). Its model
    is a "NEWDRV8" block.
*/
class SNLiteDereverbEngine : public SNDereverbEngine
{
public:
    static constexpr int kNumBands = 24;
    static constexpr int kRecordSize = kNumBands + 1;
    static constexpr int kNumAnalysisBands = 64;
    static constexpr int kNumFeatures = LiteNetwork::kNumFeatures;
    static constexpr int kNumBlocks = LiteNetwork::kNumBlocks;
    static constexpr int kNumContexts = 3;
    static constexpr int kMaxBins = 1537;
    static constexpr int kNetworkFloats = (int) LiteNetwork::kNumWeights;
    static_assert (LiteNetwork::kNumOutputs == kRecordSize);

    /** Multiply-adds of one frame's network pass and of one sample through the biquad bank
        (five products per band): the engine's arithmetic, for the benchmarks to set beside the
        time it takes. */
    static constexpr std::uint64_t kNetworkMultiplyAddsPerFrame = LiteNetwork::kMultiplyAddsPerFrame;
    static constexpr std::uint64_t kFilterMultiplyAddsPerSample = 5 * kNumBands;

    SNLiteDereverbEngine();
    ~SNLiteDereverbEngine() override;

    /** True when the model's matrices are kept in half precision (VectorKernels.h). */
    bool holdsHalfWeights() const noexcept { return network.holdsHalfWeights(); }

    /** Centres evenly spaced on the ERB-rate scale, 60 Hz (band 0) to 16 kHz (band 23). */
    float getMaskBandCentreHz (int band) const override;

protected:
    bool parseModel (const std::uint8_t* data, std::size_t size) override;
    void clearModel() override;
    int getNumConfigurations() const override;
    int getConfigurationRate (int index) const override;
    FrameGeometry activateConfiguration (int index) override;
    void resetSignalState() override;
    void finishPrepare() override;

    void analyseFrame (const float* frame, float* record) override;
    void applyResult (const float* record) override;
    void filterSamples (float* samples, int numSamples) override;

private:
    struct LiteRateConfig
    {
        int sampleRate = 0;
        int frameLength = 0;
        int hop = 0;
        int bins = 0;
        std::vector<float> filterbank; // 64 x bins
        std::vector<float> window; // frameLength
        std::vector<float> biquads; // 24 x (b0, b1, b2, a1, a2)
        std::array<int, kNumAnalysisBands> bandFirstBin {}; // each band's first and one past its
        std::array<int, kNumAnalysisBands> bandEndBin {}; // last non-zero filterbank weight
    };

    struct Parameters
    {
        std::array<float, kNumBlocks> blockDelayMs {};
        std::array<float, kNumContexts> contextMs {};
        float reservedPositive = 0.0f;
        float reservedFloat = 0.0f;
        float normEpsilon = 0.0f;
        float hopMs = 0.0f;
        float frameMs = 0.0f;
        float fadeInMs = 0.0f;
        float maxFrequencyHz = 0.0f;
        std::array<float, 2> frequencyRangeHz {};
    };

    bool parseParameters (ModelReader& reader);
    bool checkConfigurationAgainstParameters (const LiteRateConfig& config) const;

    void computeFeatures (const float* frame);

    // Model -----------------------------------------------------------------------------------
    std::vector<LiteRateConfig> configurations;
    Parameters parameters;
    LiteNetwork network;

    // Current configuration and its frame counts ----------------------------------------------
    LiteRateConfig current;
    int fadeInFrames = 0;
    std::array<int, kNumContexts> contextLengths {};

    // Analysis state (the analysing thread only) ----------------------------------------------
    std::uint64_t frameCounter = 0;
    std::array<float, kNumAnalysisBands> previousLevels {};
    std::array<std::vector<float>, kNumContexts> contextRings;
    std::array<std::array<float, kNumAnalysisBands>, kNumContexts> contextSums {};

    // Analysis scratch
    FrameTransform frameTransform;
    std::array<float, kMaxFrameLength> windowedFrame {};
    std::array<kiss_fft_cpx, kMaxFrameLength> spectrum {};
    std::array<float, kMaxBins> power {};
    std::array<float, kNumAnalysisBands> levels {};
    std::array<float, kNumFeatures> features {};

    // Output filter bank (audio thread) -------------------------------------------------------
    std::array<float, kRecordSize> removalWeights {};
    std::array<float, kRecordSize> removalIncrements {};
    int rampRemaining = 0;
    std::array<float, kNumBands> b0 {}, b1 {}, b2 {}, a1 {}, a2 {};
    std::array<float, kNumBands> state1 {}, state2 {};
};

} // namespace pse
