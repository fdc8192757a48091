#pragma once

#include "SharedWeights.h"
#include "VectorKernels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pse
{

/** The Full engine's network: 2 x 513 spectrum values in, 128 band targets in dB out.

    A convolutional encoder along frequency (seven layers, each after the first halving the
    width), with five temporal blocks after each of the first six layers that mix in the same
    layer's input from 1, 2, 4, 8 and 16 frames earlier; a dense bottleneck, two GRUs of 192
    units, a 64-unit projection and a GRU of 128 units read through a piecewise-linear gain
    curve; and a final 128 x 128 map into the display bands.

    Every buffer is sized when the weights are loaded; run() allocates nothing. The network
    remembers the GRU states and the block histories between frames; reset() forgets them.
*/
class FullNetwork
{
public:
    static constexpr int kInputWidth = 513;
    static constexpr int kNumInputChannels = 2;
    static constexpr int kNumBands = 128;
    static constexpr int kNumEncoderLayers = 7;
    static constexpr int kNumBlockLayers = 6;
    static constexpr int kNumBlockDelays = 5;
    static constexpr int kGainCurvePoints = 257;

    /** Number of floats the weights take in the model, in file order. */
    static constexpr std::size_t kNumWeights = 752033;

    FullNetwork();

    /** Takes kNumWeights floats in file order and sizes every buffer. */
    void loadWeights (std::vector<float> weightsInFileOrder);

    /** Forgets the weights and frees the buffers. */
    void clear();

    bool isLoaded() const noexcept { return weights != nullptr; }

    /** True when the dense and recurrent matrices are kept in half precision (VectorKernels.h). */
    bool holdsHalfWeights() const noexcept { return weights != nullptr && halfWeights; }

    /** Zeroes the GRU states and the block histories. */
    void reset() noexcept;

    /** One frame: input is channel 0 then channel 1, 513 values each; frameCounter picks the
        history slot of each temporal block. Writes 128 targets in dB.
    */
    void run (const float* input, std::uint64_t frameCounter, float* targets) noexcept;

    /** Multiply-adds of one run(): the convolutions, temporal blocks and dense and recurrent
        products (the elementwise units not counted). Zero before the weights are loaded. */
    std::uint64_t multiplyAddsPerFrame() const noexcept;

    /** Positions computed together in the encoder's inner loops. */
    static constexpr int kLanes = 16;

    /** The recurrent gates' logistic, limited to its values at -7 and +7. */
    static float clampedSigmoid (float x) noexcept;

private:
    using TwoSlopeUnit = kernels::TwoSlope;

    struct TemporalBlock
    {
        int delay = 1;
        const float* delayedTaps = nullptr;
        const float* currentTaps = nullptr;
        TwoSlopeUnit unit;
        std::vector<float> history; // delay slots of channels x width, slot = frame counter mod delay
    };

    struct EncoderLayer
    {
        int inChannels = 0, outChannels = 0, inWidth = 0, outWidth = 0, stride = 1;
        const float* weight = nullptr;
        const float* bias = nullptr; // layer 0 only
        const float* weightByRow = nullptr; // the weights by row, for layers of narrow rows
        TwoSlopeUnit unit; // layers 1 to 6
        std::vector<float> output;
        std::array<TemporalBlock, kNumBlockDelays> blocks;
    };

    struct Gru
    {
        int inputs = 0, units = 0;
        const float* weightIh = nullptr;
        const float* weightHh = nullptr;
        const float* biasIh = nullptr;
        const float* biasHh = nullptr;
        kernels::PackedMatrix packedIh; // the two matrices in groups of 32 outputs
        kernels::PackedMatrix packedHh;
        std::vector<float> state, inputTerms, hiddenTerms;

        void step (const float* input) noexcept;
    };

    static int paddedLength (int width) noexcept { return (width + kLanes - 1) / kLanes * kLanes; }

    void convolve (EncoderLayer& layer, const float* input) noexcept;
    void runTemporalBlock (EncoderLayer& layer, TemporalBlock& block, std::uint64_t frameCounter) noexcept;

    // The layout that sharePackedWeights (NetworkWeights.h) lays the weights out by.
    template <typename Network>
    friend SharedWeights::Handle sharePackedWeights (Network&, std::vector<float>, bool&);
    std::size_t packedFloats (bool half) const noexcept;
    bool matricesExactInHalf() const noexcept;
    void pointInto (const float* base, bool half) noexcept;
    void packInto (float* base) const noexcept;

    SharedWeights::Handle weights; // file order, then the packed copies
    std::array<EncoderLayer, kNumEncoderLayers> encoder;
    std::vector<float> blockScratch;
    std::vector<float> tapRows; // the current layer's input, one contiguous row per (channel, tap)

    const float* bottleneckWeight = nullptr;
    TwoSlopeUnit bottleneckUnit;
    std::array<Gru, 3> grus;
    const float* projectionWeight = nullptr;
    const float* gainCurve = nullptr;
    const float* outputMap = nullptr;

    std::vector<float> flattened, bottleneck, projection, bandLevels;

    // The dense and recurrent matrices again, in groups of 32 outputs (VectorKernels.h).
    // In halves where every one of their weights is exact in half precision.
    bool halfWeights = false;
    kernels::PackedMatrix packedBottleneck;
    kernels::PackedMatrix packedProjection;
    kernels::PackedMatrix packedOutputMap;
};

} // namespace pse
