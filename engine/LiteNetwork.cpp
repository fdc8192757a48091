/*
 * Maps one frame of features to the network's outputs through a normalised dense layer, a series
 * of gated temporal blocks and a stack of LSTMs. The array hidden is the thread between them: each
 * stage reads it and leaves its result there for the next. loadWeights and setBlockDelays both
 * have to precede run, the first for the weight pointers, the second for the delays and their
 * history buffers. Block histories and LSTM states persist between frames, and the frame counter
 * selects history slots, so it has to rise by one per call.
 */
#include "LiteNetwork.h"

#include "NetworkWeights.h"
#include "VectorKernels.h"

#include <algorithm>
#include <cmath>

namespace pse
{

namespace
{
    // 1 / 384 as the training computes it in single precision: the features' normalisation
    // multiplies by it instead of dividing.
    constexpr float kInverseNumFeatures = 0.0026041667f;
    // Ties the literal to the feature count: changing kNumFeatures stops the build until the
    // constant follows.
    static_assert (kInverseNumFeatures == 1.0f / (float) LiteNetwork::kNumFeatures);

    constexpr float kInverseSqrt2 = 0.70710677f; // 1 / sqrt 2, for the exact GELU x (1 + erf (x / sqrt 2)) / 2

    // Works in place, with reciprocalCount equal to 1 / count. For 1 and 3 the mean is 2 and the
    // variance (1 + 1) / 2 = 1, so with a tiny epsilon they become about -1 and 1 before gamma and
    // beta. A positive epsilon keeps equal values from dividing by zero.
    void layerNorm (float* values, int count, const float* gamma, const float* beta, float epsilon, float reciprocalCount) noexcept
    {
        float sum = 0.0f;
        for (int i = 0; i < count; ++i)
            sum += values[i];
        const float mean = sum * reciprocalCount;

        float squares = 0.0f;
        for (int i = 0; i < count; ++i)
            squares += (values[i] - mean) * (values[i] - mean);
        const float scale = 1.0f / std::sqrt (squares * reciprocalCount + epsilon);

        for (int i = 0; i < count; ++i)
            values[i] = beta[i] + gamma[i] * (values[i] - mean) * scale;
    }
} // namespace

LiteNetwork::LiteNetwork() = default;

void LiteNetwork::loadWeights (std::vector<float> weightsInFileOrder, float epsilon)
{
    normEpsilon = epsilon;

    // One array for every network with the same weights (NetworkWeights.h).
    weights = sharePackedWeights (*this, std::move (weightsInFileOrder), halfWeights);
}

// Also returns the block delays and histories to those of a new object, so setBlockDelays is
// needed again as well as loadWeights.
void LiteNetwork::clear()
{
    *this = LiteNetwork();
}

// Each delay must be at least 1, since runTemporalBlock takes remainders by twice the delay. Two
// delays' worth of frames are kept because a block looks back d and 2d frames. Changing the delays
// also zeroes the histories.
void LiteNetwork::setBlockDelays (const std::array<int, kNumBlocks>& delaysInFrames)
{
    blockDelays = delaysInFrames;
    for (int v = 0; v < kNumBlocks; ++v)
        blockHistories[(std::size_t) v].assign ((std::size_t) (2 * blockDelays[(std::size_t) v] * kWidth), 0.0f);
}

// Delays, weights and buffer sizes stay as they are.
void LiteNetwork::reset() noexcept
{
    for (auto& history : blockHistories)
        std::fill (history.begin(), history.end(), 0.0f);
    for (auto& h : lstmHidden)
        h.fill (0.0f);
    for (auto& c : lstmCell)
        c.fill (0.0f);
}

//==============================================================================================
std::size_t LiteNetwork::packedFloats (bool half) const noexcept
{
    const auto size = [half] (int outputs, int inputs) { return kernels::packedFloats (outputs, inputs, half); };
    return size (kWidth, kNumFeatures) + kNumBlocks * size (2 * kWidth, kWidth)
         + kNumLstmLayers * size (4 * kWidth, 2 * kWidth) + size (kNumOutputs, kWidth);
}

// Biases, taps and normalisation values are left out because they stay in single precision. One
// inexact weight rules out halves for all the matrices.
bool LiteNetwork::matricesExactInHalf() const noexcept
{
    using kernels::allExactInHalf;
    constexpr auto square = (std::size_t) kWidth * kWidth;
    if (! allExactInHalf (inputDenseW, (std::size_t) kWidth * kNumFeatures)
        || ! allExactInHalf (outputDenseW, (std::size_t) kNumOutputs * kWidth))
        return false;
    for (const auto& block : blockWeights)
        if (! allExactInHalf (block.denseW, 2 * square))
            return false;
    for (const auto& lstm : lstmWeights)
        if (! allExactInHalf (lstm.inputW, 4 * square) || ! allExactInHalf (lstm.recurrentW, 4 * square))
            return false;
    return true;
}

// The takes follow the file order, so moving one shifts every pointer after it.
void LiteNetwork::pointInto (const float* base, bool half) noexcept
{
    WeightCursor cursor { base };
    auto take = [&cursor] (std::size_t count) { return cursor.take (count); };

    inputNormGamma = take (kNumFeatures);
    inputNormBeta = take (kNumFeatures);
    inputDenseW = take ((std::size_t) kWidth * kNumFeatures);
    inputDenseB = take (kWidth);

    for (auto& block : blockWeights)
    {
        block.taps = take ((std::size_t) kWidth * 3);
        block.convBias = take (kWidth);
        block.denseW = take ((std::size_t) 2 * kWidth * kWidth);
        block.denseB = take (2 * kWidth);
        block.normGamma = take (kWidth);
        block.normBeta = take (kWidth);
    }

    for (auto& lstm : lstmWeights)
    {
        lstm.inputW = take ((std::size_t) 4 * kWidth * kWidth);
        lstm.recurrentW = take ((std::size_t) 4 * kWidth * kWidth);
        lstm.inputB = take (4 * kWidth);
        lstm.recurrentB = take (4 * kWidth);
    }

    outputDenseW = take ((std::size_t) kNumOutputs * kWidth);
    outputDenseB = take (kNumOutputs);

    // The packed copies start behind the kNumWeights floats in file order.
    WeightCursor packed { base + kNumWeights };
    packedInputDense = packed.takePacked (kWidth, kNumFeatures, half);
    for (auto& dense : packedBlockDense)
        dense = packed.takePacked (2 * kWidth, kWidth, half);
    for (auto& lstm : packedLstm)
        lstm = packed.takePacked (4 * kWidth, 2 * kWidth, half);
    packedOutputDense = packed.takePacked (kNumOutputs, kWidth, half);
}

// Needs the places pointInto set for this same base.
void LiteNetwork::packInto (float* base) const noexcept
{
    auto pack = [base] (kernels::PackedMatrix placed, const float* matrix, int outputs, int inputs, int packedInputs,
                        int firstInput) {
        packInPlace (base, placed, matrix, outputs, inputs, packedInputs, firstInput);
    };

    pack (packedInputDense, inputDenseW, kWidth, kNumFeatures, kNumFeatures, 0);
    for (int v = 0; v < kNumBlocks; ++v)
        pack (packedBlockDense[(std::size_t) v], blockWeights[(std::size_t) v].denseW, 2 * kWidth, kWidth, kWidth, 0);

    // Each LSTM's input and recurrent matrices side by side, so one product covers [x, h].
    for (int layer = 0; layer < kNumLstmLayers; ++layer)
    {
        const auto& lstm = lstmWeights[(std::size_t) layer];
        // Both matrices go into one packed place 2 * kWidth inputs wide: the first fills inputs
        // from 0, the second those from kWidth on.
        pack (packedLstm[(std::size_t) layer], lstm.inputW, 4 * kWidth, kWidth, 2 * kWidth, 0);
        pack (packedLstm[(std::size_t) layer], lstm.recurrentW, 4 * kWidth, kWidth, 2 * kWidth, kWidth);
    }

    pack (packedOutputDense, outputDenseW, kNumOutputs, kWidth, kWidth, 0);
}

//==============================================================================================
void LiteNetwork::run (const float* features, std::uint64_t frameCounter, float* outputs) noexcept
{
    // Normalisation works in place, so a copy keeps the caller's features unchanged.
    std::copy_n (features, kNumFeatures, normalised.begin());
    layerNorm (normalised.data(), kNumFeatures, inputNormGamma, inputNormBeta, normEpsilon, kInverseNumFeatures);

    kernels::dense (packedInputDense, normalised.data(), kNumFeatures, kWidth, inputDenseB, nullptr, hidden.data());
    // An input of 1 gives 0.5 * (1 + 0.6827), about 0.841; large negative inputs go to about 0.
    for (auto& v : hidden)
        v = 0.5f * v * (1.0f + std::erf (v * kInverseSqrt2));

    for (int v = 0; v < kNumBlocks; ++v)
        runTemporalBlock (v, frameCounter);

    for (int layer = 0; layer < kNumLstmLayers; ++layer)
        runLstm (layer);

    kernels::dense (packedOutputDense, hidden.data(), kWidth, kNumOutputs, outputDenseB, nullptr, outputs);
}

// Each element of hidden is filtered along time by its own three taps, then a gated dense layer
// mixes the elements, and the result is added to the block's input and normalised.
void LiteNetwork::runTemporalBlock (int index, std::uint64_t frameCounter) noexcept
{
    const auto& w = blockWeights[(std::size_t) index];
    const int d = blockDelays[(std::size_t) index];
    auto& history = blockHistories[(std::size_t) index];
    const std::uint64_t span = (std::uint64_t) (2 * d);
    const std::uint64_t z = frameCounter;

    // Slot z mod 2d holds frame z - 2d until it is overwritten below; slot (z + d) mod 2d holds z - d.
    const float* older = history.data() + (std::size_t) (z % span) * kWidth;
    // With d = 2 there are four slots: at frame 9, slot 1 still holds frame 5 and slot 3 holds
    // frame 7.
    const float* previous = history.data() + (std::size_t) ((z + (std::uint64_t) d) % span) * kWidth;
    // Early frames have no past to read: with d = 2, frames 0 and 1 use the current tap alone,
    // frames 2 and 3 add the second, and the third joins from frame 4.
    const bool hasPrevious = z >= (std::uint64_t) d;
    const bool hasOlder = z >= span;

    for (int i = 0; i < kWidth; ++i)
    {
        // The taps run from oldest to newest: 2d frames back, d frames back, current.
        const float* taps = w.taps + 3 * i;
        float c = hidden[(std::size_t) i] * taps[2] + w.convBias[i];
        if (hasPrevious)
            c += previous[i] * taps[1];
        if (hasOlder)
            c += older[i] * taps[0];
        convolved[(std::size_t) i] = c;
    }

    // This is the slot older points to, so it may be overwritten only after the loop above. What
    // is stored is the block's input, before hidden changes.
    std::copy_n (hidden.begin(), kWidth, history.data() + (std::size_t) (z % span) * kWidth);

    // The product yields two halves: values first, then their gates, of which only the latter pass
    // through the sigmoid.
    kernels::dense (packedBlockDense[(std::size_t) index], convolved.data(), kWidth, 2 * kWidth, w.denseB, nullptr, gated.data());
    kernels::sigmoid (gated.data() + kWidth, kWidth);
    // A gate near 0 leaves the element as it came in, so a block can pass its input through.
    for (int i = 0; i < kWidth; ++i)
        hidden[(std::size_t) i] = gated[(std::size_t) i] * gated[(std::size_t) (i + kWidth)] + hidden[(std::size_t) i];

    layerNorm (hidden.data(), kWidth, w.normGamma, w.normBeta, normEpsilon, 1.0f / (float) kWidth);
}

// Reads its input from hidden and leaves its new output there, while state and cell stay in the
// layer's own arrays for the next frame.
void LiteNetwork::runLstm (int layer) noexcept
{
    const auto& w = lstmWeights[(std::size_t) layer];
    auto& h = lstmHidden[(std::size_t) layer];
    auto& c = lstmCell[(std::size_t) layer];

    // One product over [x, h] with the two matrices side by side.
    std::copy (hidden.begin(), hidden.end(), lstmInput.begin());
    std::copy (h.begin(), h.end(), lstmInput.begin() + kWidth);
    // Both biases go into the one product, since input and recurrent matrix each bring their own.
    kernels::dense (packedLstm[(std::size_t) layer], lstmInput.data(), 2 * kWidth, 4 * kWidth, w.inputB, w.recurrentB,
                    gates.data());

    // Gate order input, forget, candidate, output.
    kernels::sigmoid (gates.data(), 2 * kWidth);
    kernels::tanh (gates.data() + 2 * kWidth, kWidth);
    kernels::sigmoid (gates.data() + 3 * kWidth, kWidth);

    float* squashedCell = lstmInput.data(); // free again once the gates are computed
    for (int i = 0; i < kWidth; ++i)
    {
        const float inputGate = gates[(std::size_t) i];
        const float forgetGate = gates[(std::size_t) (kWidth + i)];
        const float candidate = gates[(std::size_t) (2 * kWidth + i)];
        // With forget gate 0.5, cell 2, input gate 0.5 and candidate 1 the new cell is 1.5.
        c[(std::size_t) i] = forgetGate * c[(std::size_t) i] + inputGate * candidate;
        // The tanh works in place, so it gets a copy: the cell itself must carry over to the next
        // frame unsquashed.
        squashedCell[i] = c[(std::size_t) i];
    }
    kernels::tanh (squashedCell, kWidth);
    // Cell 1.5 squashes to about 0.905; an output gate of 0.5 then gives 0.453.
    for (int i = 0; i < kWidth; ++i)
        h[(std::size_t) i] = gates[(std::size_t) (3 * kWidth + i)] * squashedCell[i];

    // Hands the output to the next LSTM, or after the last one to the output layer.
    hidden = h;
}

} // namespace pse
