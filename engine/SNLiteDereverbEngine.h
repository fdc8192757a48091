#pragma once

#include "FrameTransform.h"
#include "ModelReader.h"
#include "SNDereverbEngine.h"
#include "SharedWeights.h"
#include "VectorKernels.h"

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

    The network: 64 log band energies become 384 features (levels, their change, its positive
    part, and differences to three running means), then layer normalisation, a GELU dense layer,
    six gated temporal blocks with causal dilated taps, two LSTMs and a 25-way output. Its model
    is a "NEWDRV8" block.
*/
class SNLiteDereverbEngine : public SNDereverbEngine
{
public:
    static constexpr int kNumBands = 24;
    static constexpr int kRecordSize = kNumBands + 1;
    static constexpr int kNumAnalysisBands = 64;
    static constexpr int kNumFeatures = 384;
    static constexpr int kWidth = 128;
    static constexpr int kNumBlocks = 6;
    static constexpr int kNumContexts = 3;
    static constexpr int kNumLstmLayers = 2;
    static constexpr int kMaxBins = 1537;
    static constexpr int kNetworkFloats = 520217;

    /** Multiply-adds of one frame's network pass (input layer, gated blocks, LSTMs, output
        layer) and of one sample through the biquad bank (five products per band): the engine's
        arithmetic, for the benchmarks to set beside the time it takes. */
    static constexpr std::uint64_t kNetworkMultiplyAddsPerFrame =
        (std::uint64_t) kNumFeatures * kWidth + (std::uint64_t) kNumBlocks * (3 * kWidth + 2 * kWidth * kWidth)
        + (std::uint64_t) kNumLstmLayers * (4 * kWidth) * (2 * kWidth) + (std::uint64_t) kWidth * kRecordSize;
    static constexpr std::uint64_t kFilterMultiplyAddsPerSample = 5 * kNumBands;

    SNLiteDereverbEngine();
    ~SNLiteDereverbEngine() override;

    /** True when the model's matrices are kept in half precision (VectorKernels.h). */
    bool holdsHalfWeights() const noexcept { return networkWeights != nullptr && halfWeights; }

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
        std::vector<float> window;     // frameLength
        std::vector<float> biquads;    // 24 x (b0, b1, b2, a1, a2)
        std::array<int, kNumAnalysisBands> bandFirstBin {}; // each band's first and one past its
        std::array<int, kNumAnalysisBands> bandEndBin {};   // last non-zero filterbank weight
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

    /** Where the network's tensors lie inside networkWeights. */
    struct TemporalBlockWeights
    {
        const float* taps = nullptr; // 128 x 3: Z - 2d, Z - d, Z
        const float* convBias = nullptr;
        const float* denseW = nullptr; // 256 x 128
        const float* denseB = nullptr;
        const float* normGamma = nullptr;
        const float* normBeta = nullptr;
    };

    struct LstmWeights
    {
        const float* inputW = nullptr;     // 512 x 128
        const float* recurrentW = nullptr; // 512 x 128
        const float* inputB = nullptr;
        const float* recurrentB = nullptr;
    };

    bool parseParameters (ModelReader& reader);
    bool checkConfigurationAgainstParameters (const LiteRateConfig& config) const;
    std::size_t packedFloats() const noexcept;
    bool denseMatricesExactInHalf() const noexcept;
    void pointInto (const float* base) noexcept;
    void packInto (float* base) const noexcept;

    void computeFeatures (const float* frame);
    void runTemporalBlock (int index);
    void runLstm (int layer);

    // Model -----------------------------------------------------------------------------------
    std::vector<LiteRateConfig> configurations;
    Parameters parameters;
    SharedWeights::Handle networkWeights; // file order, then the packed copies

    // The dense and recurrent matrices again, in groups of 32 outputs (VectorKernels.h); each
    // LSTM's input and recurrent matrices side by side, so one product covers [x, h].
    // In halves where every one of their weights is exact in half precision.
    bool halfWeights = false;
    kernels::PackedMatrix packedInputDense;
    std::array<kernels::PackedMatrix, kNumBlocks> packedBlockDense {};
    std::array<kernels::PackedMatrix, kNumLstmLayers> packedLstm {};
    kernels::PackedMatrix packedOutputDense;
    const float* inputNormGamma = nullptr;
    const float* inputNormBeta = nullptr;
    const float* inputDenseW = nullptr;
    const float* inputDenseB = nullptr;
    std::array<TemporalBlockWeights, kNumBlocks> blockWeights {};
    std::array<LstmWeights, kNumLstmLayers> lstmWeights {};
    const float* outputDenseW = nullptr;
    const float* outputDenseB = nullptr;

    // Current configuration and its frame counts ----------------------------------------------
    LiteRateConfig current;
    int fadeInFrames = 0;
    std::array<int, kNumBlocks> blockDelays {};
    std::array<int, kNumContexts> contextLengths {};

    // Analysis state (the analysing thread only) ----------------------------------------------
    std::uint64_t frameCounter = 0;
    std::array<float, kNumAnalysisBands> previousLevels {};
    std::array<std::vector<float>, kNumContexts> contextRings;
    std::array<std::array<float, kNumAnalysisBands>, kNumContexts> contextSums {};
    std::array<std::vector<float>, kNumBlocks> blockHistories;
    std::array<std::array<float, kWidth>, kNumLstmLayers> lstmHidden {};
    std::array<std::array<float, kWidth>, kNumLstmLayers> lstmCell {};

    // Analysis scratch
    FrameTransform frameTransform;
    std::array<float, kMaxFrameLength> windowedFrame {};
    std::array<kiss_fft_cpx, kMaxFrameLength> spectrum {};
    std::array<float, kMaxBins> power {};
    std::array<float, kNumAnalysisBands> levels {};
    std::array<float, kNumFeatures> features {};
    std::array<float, kWidth> hidden {};
    std::array<float, kWidth> convolved {};
    std::array<float, 2 * kWidth> gated {};
    std::array<float, 4 * kWidth> gates {};
    std::array<float, 2 * kWidth> lstmInput {};

    // Output filter bank (audio thread) -------------------------------------------------------
    std::array<float, kRecordSize> removalWeights {};
    std::array<float, kRecordSize> removalIncrements {};
    int rampRemaining = 0;
    std::array<float, kNumBands> b0 {}, b1 {}, b2 {}, a1 {}, a2 {};
    std::array<float, kNumBands> state1 {}, state2 {};
};

} // namespace pse
