#pragma once

#include "SharedWeights.h"
#include "VectorKernels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pse
{

/** The Lite engine's network: 384 features in, 25 numbers out.

    Layer normalisation of the features, a GELU dense layer of 128 units, six gated temporal
    blocks (each a causal dilated convolution over its input 2d and d frames back and now, a
    gated dense layer and a residual layer normalisation), two LSTMs of 128 units and a 25-way
    dense output.

    Buffers are sized when the weights and the block delays are set; run() allocates nothing.
    The network remembers the block histories and the LSTM states between frames; reset()
    forgets them.
*/
class LiteNetwork
{
public:
    static constexpr int kNumFeatures = 384;
    static constexpr int kWidth = 128;
    static constexpr int kNumBlocks = 6;
    static constexpr int kNumLstmLayers = 2;
    static constexpr int kNumOutputs = 25;

    /** Number of floats the weights take in the model, in file order. */
    static constexpr std::size_t kNumWeights = 520217;

    /** Multiply-adds of one run() (input layer, gated blocks, LSTMs, output layer). */
    static constexpr std::uint64_t kMultiplyAddsPerFrame =
        (std::uint64_t) kNumFeatures * kWidth + (std::uint64_t) kNumBlocks * (3 * kWidth + 2 * kWidth * kWidth)
        + (std::uint64_t) kNumLstmLayers * (4 * kWidth) * (2 * kWidth) + (std::uint64_t) kWidth * kNumOutputs;

    LiteNetwork();

    /** Takes kNumWeights floats in file order and the layer normalisations' epsilon. */
    void loadWeights (std::vector<float> weightsInFileOrder, float normEpsilon);

    /** Forgets the weights and frees the buffers. */
    void clear();

    bool isLoaded() const noexcept { return weights != nullptr; }

    /** True when the dense and recurrent matrices are kept in half precision (VectorKernels.h). */
    bool holdsHalfWeights() const noexcept { return weights != nullptr && halfWeights; }

    /** Each temporal block's delay d in frames (at least 1); sizes its history of 2d frames. */
    void setBlockDelays (const std::array<int, kNumBlocks>& delaysInFrames);

    /** Zeroes the block histories and the LSTM states. */
    void reset() noexcept;

    /** One frame: kNumFeatures features in, kNumOutputs outputs. frameCounter counts frames
        since the last reset: the blocks read no history older than that. */
    void run (const float* features, std::uint64_t frameCounter, float* outputs) noexcept;

private:
    /** Where a temporal block's tensors lie inside the weights. */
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
        const float* inputW = nullptr; // 512 x 128
        const float* recurrentW = nullptr; // 512 x 128
        const float* inputB = nullptr;
        const float* recurrentB = nullptr;
    };

    // The layout that sharePackedWeights (NetworkWeights.h) lays the weights out by.
    template <typename Network>
    friend SharedWeights::Handle sharePackedWeights (Network&, std::vector<float>, bool&);
    std::size_t packedFloats (bool half) const noexcept;
    bool matricesExactInHalf() const noexcept;
    void pointInto (const float* base, bool half) noexcept;
    void packInto (float* base) const noexcept;

    void runTemporalBlock (int index, std::uint64_t frameCounter) noexcept;
    void runLstm (int layer) noexcept;

    SharedWeights::Handle weights; // file order, then the packed copies
    float normEpsilon = 0.0f;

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

    // State
    std::array<int, kNumBlocks> blockDelays {};
    std::array<std::vector<float>, kNumBlocks> blockHistories;
    std::array<std::array<float, kWidth>, kNumLstmLayers> lstmHidden {};
    std::array<std::array<float, kWidth>, kNumLstmLayers> lstmCell {};

    // Scratch
    std::array<float, kNumFeatures> normalised {};
    std::array<float, kWidth> hidden {};
    std::array<float, kWidth> convolved {};
    std::array<float, 2 * kWidth> gated {};
    std::array<float, 4 * kWidth> gates {};
    std::array<float, 2 * kWidth> lstmInput {};
};

} // namespace pse
