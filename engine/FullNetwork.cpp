/*
 * Turns one frame of spectrum values into band levels through a chain of layers that read their
 * weights from one shared array. loadWeights comes first: it fixes the shapes, gets the weight
 * pointers placed and sizes the buffers that run reuses. In run, each encoder layer gathers its
 * input into tapRows, convolves it into its own output and, except in the last layer, lets
 * temporal blocks rework that map in place; bottleneck, GRUs, projection, gain curve and output
 * map follow. GRU states and block histories carry over from frame to frame, so the frame counter
 * has to rise by one per call for the delays to hold.
 */
#include "FullNetwork.h"

#include "NetworkWeights.h"
#include "VectorKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pse
{

namespace
{
    // One encoder layer's fixed shape. The output width is left out because loadWeights derives it
    // from inWidth and stride.
    struct LayerShape
    {
        int inChannels, outChannels, inWidth, stride;
    };

    // Rows must chain: each inChannels is the previous outChannels, each inWidth the previous
    // output width. 513 at stride 1 gives 511, then stride 2 gives 255, 127, 63, 31, 15 and
    // finally 7.
    constexpr std::array<LayerShape, FullNetwork::kNumEncoderLayers> kEncoderShapes { {
        { 2, 32, 513, 1 },
        { 32, 32, 511, 2 },
        { 32, 32, 255, 2 },
        { 32, 32, 127, 2 },
        { 32, 32, 63, 2 },
        { 32, 64, 31, 2 },
        { 64, 128, 15, 2 },
    } };

    // In frames. A block keeps one map per frame of delay, so the five blocks of a layer hold 1 +
    // 2 + 4 + 8 + 16 = 31 maps.
    constexpr std::array<int, FullNetwork::kNumBlockDelays> kBlockDelays { 1, 2, 4, 8, 16 };

    // The bottleneck reads the last layer's 7 positions but its middle one.
    constexpr std::array<int, 6> kKeptPositions { 0, 1, 2, 4, 5, 6 };
    // 128 channels times 6 kept positions make 768; the 128 has to follow the last row of
    // kEncoderShapes.
    constexpr int kBottleneckInputs = 128 * (int) kKeptPositions.size();
    constexpr int kGruUnits = 192;
    constexpr int kProjectionUnits = 64;

    // The gates' inputs are held within +-7, as in training; the gate's value at -7 in single
    // precision, which it keeps below -7.
    constexpr float kGateLimit = 7.0f;
    constexpr float kGateFloor = 0.00091105117f;
    constexpr float kGainFloor = 0.031622775f; // -30 dB
    constexpr float kDecibelsPerDecade = 20.0f; // of an amplitude

    static_assert (FullNetwork::kLanes == 16, "the convolution kernels take rows padded to a multiple of 16");
} // namespace

FullNetwork::FullNetwork() = default;

// 0 gives 0.5, -9 gives the floor and 9 gives the value at 7, about 0.99909, so a gate stays short
// of both 0 and 1. An x that is no number fails the comparison, passes through std::min and comes
// back as no number.
float FullNetwork::clampedSigmoid (float x) noexcept
{
    if (x <= -kGateLimit)
        return kGateFloor;
    return 1.0f / (1.0f + std::exp (-std::min (x, kGateLimit)));
}

//==============================================================================================
void FullNetwork::loadWeights (std::vector<float> weightsInFileOrder)
{
    // Channel counts, widths and GRU sizes are set before the weights are shared, because
    // packedFloats, pointInto and packInto compute their counts from them.
    for (int l = 0; l < kNumEncoderLayers; ++l)
    {
        auto& layer = encoder[(size_t) l];
        const auto& shape = kEncoderShapes[(size_t) l];
        layer.inChannels = shape.inChannels;
        layer.outChannels = shape.outChannels;
        layer.inWidth = shape.inWidth;
        layer.stride = shape.stride;
        // Three taps without padding: for 511 inputs at stride 2, 508 / 2 + 1 = 255 positions, the
        // last reading inputs 508 to 510.
        layer.outWidth = (shape.inWidth - 3) / shape.stride + 1;
        layer.output.assign ((size_t) (layer.outChannels * layer.outWidth), 0.0f);

        if (l < kNumBlockLayers)
            for (int b = 0; b < kNumBlockDelays; ++b)
            {
                auto& block = layer.blocks[(size_t) b];
                block.delay = kBlockDelays[(size_t) b];
                // Zeros stand in for the frames before the first. At delay 16 the first layer
                // needs 16 x 32 x 511 = 261632 floats.
                block.history.assign ((size_t) block.delay * layer.output.size(), 0.0f);
            }
    }

    // The two term buffers hold three runs of units values, for the reset gate, the update gate
    // and the candidate, in the order step reads them.
    auto sizeGru = [] (Gru& gru, int inputs, int units) {
        gru.inputs = inputs;
        gru.units = units;
        gru.state.assign ((size_t) units, 0.0f);
        gru.inputTerms.assign ((size_t) (3 * units), 0.0f);
        gru.hiddenTerms.assign ((size_t) (3 * units), 0.0f);
    };
    sizeGru (grus[0], kGruUnits, kGruUnits);
    sizeGru (grus[1], kGruUnits, kGruUnits);
    sizeGru (grus[2], kProjectionUnits, kNumBands);

    // One array for every network with the same weights (NetworkWeights.h).
    weights = sharePackedWeights (*this, std::move (weightsInFileOrder), halfWeights);

    // One row of the widest map: the first layer's 511 positions.
    blockScratch.assign ((size_t) encoder[0].outWidth, 0.0f);

    size_t largestTapRows = 0;
    for (const auto& layer : encoder)
        largestTapRows = std::max (largestTapRows, (size_t) (layer.inChannels * 3 * paddedLength (layer.outWidth)));
    // All layers share this buffer, so the largest need counts: the second layer's 96 rows of 255
    // positions padded to 256, 24576 floats. The extra kLanes let convolve shift the first row to
    // a cache line.
    tapRows.assign (largestTapRows + kLanes, 0.0f);
    flattened.assign (kBottleneckInputs, 0.0f);
    bottleneck.assign (kGruUnits, 0.0f);
    projection.assign (kProjectionUnits, 0.0f);
    bandLevels.assign (kNumBands, 0.0f);
}

// Room needed behind the file-order weights. The matrices and the narrow-layer condition must
// match what pointInto takes, or its pointers would run past the end of the array.
std::size_t FullNetwork::packedFloats (bool half) const noexcept
{
    const auto size = [half] (int outputs, int inputs) { return kernels::packedFloats (outputs, inputs, half); };
    std::size_t total = size (kGruUnits, kBottleneckInputs) + size (kProjectionUnits, kGruUnits) + size (kNumBands, kNumBands);
    for (const auto& gru : grus)
        total += size (3 * gru.units, gru.inputs) + size (3 * gru.units, gru.units);
    // Counted as plain floats whatever half says: the copies by row stay in single precision.
    for (const auto& layer : encoder)
        if (layer.outWidth <= kernels::kNarrowWidth)
            total += (std::size_t) (layer.outChannels * layer.inChannels * 3);
    return total;
}

// Asks only about the matrices packed for the dense kernel; convolution weights, biases, slopes
// and the gain curve stay floats. A single inexact weight keeps all of these matrices in single
// precision.
bool FullNetwork::matricesExactInHalf() const noexcept
{
    using kernels::allExactInHalf;
    if (! allExactInHalf (bottleneckWeight, (size_t) (kGruUnits * kBottleneckInputs))
        || ! allExactInHalf (projectionWeight, (size_t) (kProjectionUnits * kGruUnits))
        || ! allExactInHalf (outputMap, (size_t) (kNumBands * kNumBands)))
        return false;
    for (const auto& gru : grus)
        if (! allExactInHalf (gru.weightIh, (size_t) (3 * gru.units * gru.inputs))
            || ! allExactInHalf (gru.weightHh, (size_t) (3 * gru.units * gru.units)))
            return false;
    return true;
}

// The order of the takes is the file order. Swapping two of equal size would still fit the array
// but read the wrong numbers.
void FullNetwork::pointInto (const float* base, bool half) noexcept
{
    WeightCursor cursor { base };

    // All layers' convolution weights come before any bias, ordered by output channel, then input
    // channel, then tap.
    for (auto& layer : encoder)
        layer.weight = cursor.take ((size_t) (layer.outChannels * layer.inChannels * 3));

    // Only this layer has a bias of its own; the later ones keep theirs in the two-slope unit.
    encoder[0].bias = cursor.take ((size_t) encoder[0].outChannels);

    for (int l = 1; l < kNumEncoderLayers; ++l)
    {
        auto& unit = encoder[(size_t) l].unit;
        const auto channels = (size_t) encoder[(size_t) l].outChannels;
        unit.bias = cursor.take (channels);
        unit.negSlope = cursor.take (channels);
        unit.shift = cursor.take (channels);
        unit.posSlope = cursor.take (channels);
    }

    // A block takes 10 values per channel, six taps and four for its unit: 320 for 32 channels.
    for (int l = 0; l < kNumBlockLayers; ++l)
    {
        auto& layer = encoder[(size_t) l];
        const auto channels = (size_t) layer.outChannels;

        for (auto& block : layer.blocks)
        {
            block.delayedTaps = cursor.take (channels * 3);
            block.currentTaps = cursor.take (channels * 3);
            block.unit.bias = cursor.take (channels);
            block.unit.negSlope = cursor.take (channels);
            block.unit.shift = cursor.take (channels);
            block.unit.posSlope = cursor.take (channels);
        }
    }

    bottleneckWeight = cursor.take ((size_t) (kGruUnits * kBottleneckInputs));
    bottleneckUnit.bias = cursor.take (kGruUnits);
    bottleneckUnit.negSlope = cursor.take (kGruUnits);
    bottleneckUnit.shift = cursor.take (kGruUnits);
    bottleneckUnit.posSlope = cursor.take (kGruUnits);

    auto takeGru = [&cursor] (Gru& gru) {
        gru.weightIh = cursor.take ((size_t) (3 * gru.units * gru.inputs));
        gru.weightHh = cursor.take ((size_t) (3 * gru.units * gru.units));
        gru.biasIh = cursor.take ((size_t) (3 * gru.units));
        gru.biasHh = cursor.take ((size_t) (3 * gru.units));
    };

    takeGru (grus[0]);
    takeGru (grus[1]);
    projectionWeight = cursor.take ((size_t) (kProjectionUnits * kGruUnits));
    takeGru (grus[2]);
    gainCurve = cursor.take (kGainCurvePoints);
    outputMap = cursor.take ((size_t) (kNumBands * kNumBands));

    // The counts taken above add up to kNumWeights, 752033, so the packed copies start right
    // behind the last weight in file order.
    WeightCursor packed { base + kNumWeights };
    packedBottleneck = packed.takePacked (kGruUnits, kBottleneckInputs, half);
    packedProjection = packed.takePacked (kProjectionUnits, kGruUnits, half);
    packedOutputMap = packed.takePacked (kNumBands, kNumBands, half);
    for (auto& gru : grus)
    {
        gru.packedIh = packed.takePacked (3 * gru.units, gru.inputs, half);
        gru.packedHh = packed.takePacked (3 * gru.units, gru.units, half);
    }
    // Null marks a layer too wide for the copy by row; packInto skips it.
    for (auto& layer : encoder)
        layer.weightByRow = layer.outWidth <= kernels::kNarrowWidth
                              ? packed.take ((std::size_t) (layer.outChannels * layer.inChannels * 3))
                              : nullptr;
}

// Fills the places pointInto chose, so base must be the array pointInto was last given. It reads
// the file-order part and writes only behind it.
void FullNetwork::packInto (float* base) const noexcept
{
    auto pack = [base] (kernels::PackedMatrix placed, const float* matrix, int outputs, int inputs) {
        packInPlace (base, placed, matrix, outputs, inputs, inputs, 0);
    };
    pack (packedBottleneck, bottleneckWeight, kGruUnits, kBottleneckInputs);
    pack (packedProjection, projectionWeight, kProjectionUnits, kGruUnits);
    pack (packedOutputMap, outputMap, kNumBands, kNumBands);
    for (const auto& gru : grus)
    {
        pack (gru.packedIh, gru.weightIh, 3 * gru.units, gru.inputs);
        pack (gru.packedHh, gru.weightHh, 3 * gru.units, gru.units);
    }
    for (const auto& layer : encoder)
        if (layer.weightByRow != nullptr)
        {
            // weightByRow points to const; its offset from base leads to the same place through
            // the writable pointer.
            float* at = base + (layer.weightByRow - base);
            const int rows = layer.inChannels * 3;
            // Transposes so that one row's weights for all output channels lie together. With 192
            // rows and 128 channels, output 1 of row 2 moves from index 1 * 192 + 2 = 194 to 2 *
            // 128 + 1 = 257.
            for (int o = 0; o < layer.outChannels; ++o)
                for (int r = 0; r < rows; ++r)
                    at[(size_t) (r * layer.outChannels + o)] = layer.weight[(size_t) (o * rows + r)];
        }
}

std::uint64_t FullNetwork::multiplyAddsPerFrame() const noexcept
{
    // Needed because the dense terms below are constants and would count even with no weights
    // loaded.
    if (! isLoaded())
        return 0;

    std::uint64_t total = 0;
    for (int l = 0; l < kNumEncoderLayers; ++l)
    {
        const auto& layer = encoder[(std::size_t) l];
        const auto map = (std::uint64_t) layer.outChannels * (std::uint64_t) layer.outWidth;
        total += map * (std::uint64_t) layer.inChannels * 3;
        // Six is three delayed plus three current taps. The blocks work within each channel, so
        // the number of input channels does not enter.
        if (l < kNumBlockLayers)
            total += (std::uint64_t) kNumBlockDelays * map * 6;
    }
    total += (std::uint64_t) kGruUnits * kBottleneckInputs;
    // Each of the three parts multiplies both the input and the old state: 3 x 192 x (192 + 192) =
    // 221184 for the first GRU.
    for (const auto& gru : grus)
        total += 3 * (std::uint64_t) gru.units * (std::uint64_t) (gru.inputs + gru.units);
    total += (std::uint64_t) kProjectionUnits * kGruUnits;
    total += (std::uint64_t) kNumBands * kNumBands;
    return total;
}

// Assigning a fresh network drops the weight handle, the buffers and the pointers into the weights
// together, so no pointer outlives its array.
void FullNetwork::clear()
{
    *this = FullNetwork();
}

// Sizes and weights stay. The caller's frame counter need not restart, since zeroed slots read
// alike at any index.
void FullNetwork::reset() noexcept
{
    for (auto& layer : encoder)
        for (auto& block : layer.blocks)
            std::fill (block.history.begin(), block.history.end(), 0.0f);

    for (auto& gru : grus)
        std::fill (gru.state.begin(), gru.state.end(), 0.0f);
}

//==============================================================================================
void FullNetwork::run (const float* input, std::uint64_t frameCounter, float* targets) noexcept
{
    const float* layerInput = input;

    for (int l = 0; l < kNumEncoderLayers; ++l)
    {
        auto& layer = encoder[(size_t) l];
        float* out = layer.output.data();

        convolve (layer, layerInput);

        // Each block works on the map the previous one left, so their order matters.
        if (l < kNumBlockLayers)
            for (auto& block : layer.blocks)
                runTemporalBlock (layer, block, frameCounter);

        layerInput = out;
    }

    const auto& last = encoder[kNumEncoderLayers - 1];
    // Six values per channel in a row: position 4 of channel 1 goes from output[11] to
    // flattened[9].
    for (int c = 0; c < last.outChannels; ++c)
        for (size_t p = 0; p < kKeptPositions.size(); ++p)
            flattened[(size_t) c * kKeptPositions.size() + p] = last.output[(size_t) (c * last.outWidth + kKeptPositions[p])];

    // No bias is passed: it belongs to bottleneckUnit, applied next with each of the 192 units as
    // a channel of width 1.
    kernels::dense (packedBottleneck, flattened.data(), kBottleneckInputs, kGruUnits, nullptr, nullptr, bottleneck.data());
    kernels::twoSlope (bottleneck.data(), kGruUnits, 1, bottleneckUnit);

    grus[0].step (bottleneck.data());
    // Each GRU reads the state the one before has just updated, so a frame passes through all
    // three without delay.
    grus[1].step (grus[0].state.data());
    kernels::dense (packedProjection, grus[1].state.data(), kGruUnits, kProjectionUnits, nullptr, nullptr, projection.data());
    grus[2].step (projection.data());

    // Each GRU-3 unit reads the gain curve at its clamped value; the curve's gain becomes dB,
    // floored at -30 dB.
    for (int i = 0; i < kNumBands; ++i)
    {
        // Written so that a state that is no number (weights driving the GRU to overflow) reads
        // the curve's first point instead of reaching the integer conversion.
        const float state = grus[2].state[(size_t) i];
        const float unit = state > 0.0f ? std::min (state, 1.0f) : 0.0f;
        const float position = unit * (float) (kGainCurvePoints - 1);
        // The upper limit keeps j + 1 inside the curve. At unit 1 the position is 256, j becomes
        // 255 and the fraction 1, which yields the last point exactly at index 256.
        const int j = std::clamp ((int) std::floor (position), 0, kGainCurvePoints - 2);
        const float gain = gainCurve[j] + (gainCurve[j + 1] - gainCurve[j]) * (position - (float) j);
        // The floor also keeps zero and negative gains away from the logarithm.
        bandLevels[(size_t) i] = kDecibelsPerDecade * std::log10 (std::max (gain, kGainFloor));
    }

    kernels::dense (packedOutputMap, bandLevels.data(), kNumBands, kNumBands, nullptr, nullptr, targets);
}

// input holds inChannels rows of inWidth values and must not lie in tapRows, which is overwritten
// here.
void FullNetwork::convolve (EncoderLayer& layer, const float* input) noexcept
{
    // Gather each (input channel, tap) pair into a contiguous row first: output position w of
    // row (i, k) holds input[i][w * stride + k]. The convolution then becomes, per output
    // channel, a weighted sum of rows that runs in order through memory.
    const int paddedWidth = paddedLength (layer.outWidth);
    const int rows = layer.inChannels * 3;

    const int outWidth = layer.outWidth;

    // The rows start on cache lines, so that no load of sixteen positions splits a line.
    const auto misalignment = (reinterpret_cast<std::uintptr_t> (tapRows.data()) / sizeof (float)) % kLanes;
    // If the buffer starts 4 floats past a cache line, 12 are skipped; if it starts on one, the
    // outer remainder turns 16 into 0. At most 15 are skipped, within the spare kLanes.
    float* const firstRow = tapRows.data() + (kLanes - misalignment) % kLanes;

    for (int i = 0; i < layer.inChannels; ++i)
    {
        const float* source = input + (size_t) i * (size_t) layer.inWidth;
        // Row i * 3 + k belongs to tap k of channel i, the same order as the weights of one output
        // channel.
        float* row0 = firstRow + (size_t) (i * 3) * (size_t) paddedWidth;
        float* row1 = row0 + paddedWidth;
        float* row2 = row1 + paddedWidth;

        if (layer.stride == 1)
        {
            // The same input shifted by 0, 1 and 2 positions; with 513 inputs the third copy ends
            // exactly at the last one.
            std::memcpy (row0, source, (size_t) outWidth * sizeof (float));
            std::memcpy (row1, source + 1, (size_t) outWidth * sizeof (float));
            std::memcpy (row2, source + 2, (size_t) outWidth * sizeof (float));
        }
        else if (layer.stride == 2)
            kernels::splitStrideTwo (source, row0, row1, row2, outWidth);
        else
        {
            for (int k = 0; k < 3; ++k)
            {
                float* row = row0 + (size_t) k * (size_t) paddedWidth;
                for (int w = 0; w < outWidth; ++w)
                    row[w] = source[w * layer.stride + k];
            }
        }
    }

    // Every layer but the first ends in its two-slope unit.
    kernels::convolveRows (layer.weight, layer.bias, firstRow, rows, paddedWidth, layer.outChannels, layer.outWidth,
                           layer.output.data(), &layer == &encoder[0] ? nullptr : &layer.unit, layer.weightByRow);
}

void FullNetwork::runTemporalBlock (EncoderLayer& layer, TemporalBlock& block, std::uint64_t frameCounter) noexcept
{
    const int channels = layer.outChannels;
    const int width = layer.outWidth;
    const std::size_t mapSize = layer.output.size();
    float* x = layer.output.data();
    // With delay 4, frame 10 uses slot 2, last used by frame 6. The slot goes to the kernel
    // writable, as this class itself only zeroes the history.
    float* past = block.history.data() + (std::size_t) (frameCounter % (std::uint64_t) block.delay) * mapSize;

    const auto& u = block.unit;
    kernels::temporalBlock (x, past, channels, width, block.delayedTaps, block.currentTaps, u.bias, u.negSlope, u.shift,
                            u.posSlope, blockScratch.data());
}

void FullNetwork::Gru::step (const float* input) noexcept
{
    // Gate order reset, update, new; the reset gate scales the whole recurrent term of the
    // candidate, bias included.
    kernels::dense (packedIh, input, inputs, 3 * units, biasIh, nullptr, inputTerms.data());
    // Both products finish before the state changes, so every unit sees the previous frame's
    // state.
    kernels::dense (packedHh, state.data(), units, 3 * units, biasHh, nullptr, hiddenTerms.data());

    if (kernels::useVectorPath())
    {
        // The gates eight at a time: clamp, then the vector sigmoid; inputs at or below -7
        // take the floor value exactly as clampedSigmoid does.
        float* gates = inputTerms.data();
        float* clamped = hiddenTerms.data(); // its reset and update parts are free once added
        for (int i = 0; i < 2 * units; ++i)
        {
            const float x = gates[i] + clamped[i];
            clamped[i] = x <= -kGateLimit ? -kGateLimit : std::min (x, kGateLimit);
            // The sigmoid works in place, so clamped keeps the inputs that tell afterwards which
            // gates were at the limit.
            gates[i] = clamped[i];
        }
        kernels::sigmoid (gates, 2 * units);
        for (int i = 0; i < 2 * units; ++i)
            if (clamped[i] == -kGateLimit)
                gates[i] = kGateFloor;

        float* candidate = gates + 2 * units;
        const float* recurrent = hiddenTerms.data() + 2 * units;
        // The clamping loop stopped at 2 * units, so the candidate's recurrent terms are still
        // intact here.
        for (int i = 0; i < units; ++i)
            candidate[i] = candidate[i] + gates[i] * recurrent[i];
        kernels::tanh (candidate, units);

        // The update gate weighs the old state against the candidate: 0.8 and 0.2 with a gate of
        // 0.5 give 0.6 * 0.5 + 0.2 = 0.5.
        for (int i = 0; i < units; ++i)
            state[(size_t) i] = (state[(size_t) i] - candidate[i]) * gates[units + i] + candidate[i];
        return;
    }

    // The same step one unit at a time, with r, z and n as reset gate, update gate and candidate.
    for (int i = 0; i < units; ++i)
    {
        const float r = clampedSigmoid (inputTerms[(size_t) i] + hiddenTerms[(size_t) i]);
        const float z = clampedSigmoid (inputTerms[(size_t) (units + i)] + hiddenTerms[(size_t) (units + i)]);
        const float n = std::tanh (inputTerms[(size_t) (2 * units + i)] + r * hiddenTerms[(size_t) (2 * units + i)]);
        state[(size_t) i] = (state[(size_t) i] - n) * z + n;
    }
}

} // namespace pse
