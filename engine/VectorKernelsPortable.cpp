#include "KernelVariants.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The portable kernels: plain C++ that any x86-64 runs, and the reference the vector versions are
// held to.

namespace pse::kernels::detail
{

namespace
{
    // A weight as a float: as it is, or widened from its half (exact).
    inline float widen (float w) noexcept { return w; }
    inline float widen (std::uint16_t w) noexcept { return halfToFloat (w); }

    // Four floats handled as one register (GCC and Clang vector extension).
    using Quad = float __attribute__ ((vector_size (16)));

    inline Quad loadQuad (const float* source) noexcept
    {
        Quad q;
        std::memcpy (&q, source, sizeof (q));
        return q;
    }
} // namespace

template <typename Weight>
void densePortable (const Weight* packed, const float* x, int inputs, int outputs, const float* bias,
                    const float* bias2, float* out) noexcept
{
    for (int first = 0; first < outputs; first += kBlockOutputs)
    {
        const Weight* p = packed + (std::size_t) first * (std::size_t) inputs;
        float sums[kBlockOutputs] = {};
        for (int i = 0; i < inputs; ++i)
        {
            const float xi = x[i];
            for (int j = 0; j < kBlockOutputs; ++j)
                sums[j] += widen (p[(std::size_t) i * kBlockOutputs + (std::size_t) j]) * xi;
        }

        const int count = std::min (kBlockOutputs, outputs - first);
        for (int j = 0; j < count; ++j)
        {
            float v = sums[j];
            if (bias != nullptr)
                v += bias[first + j];
            if (bias2 != nullptr)
                v += bias2[first + j];
            out[first + j] = v;
        }
    }
}

template void densePortable (const float*, const float*, int, int, const float*, const float*, float*) noexcept;
template void densePortable (const std::uint16_t*, const float*, int, int, const float*, const float*, float*) noexcept;

float dotPortable (const float* a, const float* b, int n) noexcept
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

void convolvePortable (const float* weight, const float* bias, const float* tapRows, int rows, int paddedWidth,
                       int outChannels, int outWidth, float* outputs) noexcept
{
    constexpr int lanes = 16;
    for (int o = 0; o < outChannels; ++o)
    {
        const float* taps = weight + (std::size_t) o * (std::size_t) rows;
        float* out = outputs + (std::size_t) o * (std::size_t) outWidth;
        const float b = bias != nullptr ? bias[o] : 0.0f;

        for (int w0 = 0; w0 < outWidth; w0 += lanes)
        {
            // Sixteen running sums in four registers, kept there across all rows.
            Quad s0 = Quad {} + b, s1 = s0, s2 = s0, s3 = s0;

            for (int r = 0; r < rows; ++r)
            {
                const Quad tap = Quad {} + taps[r];
                const float* row = tapRows + (std::size_t) r * (std::size_t) paddedWidth + w0;
                s0 += tap * loadQuad (row);
                s1 += tap * loadQuad (row + 4);
                s2 += tap * loadQuad (row + 8);
                s3 += tap * loadQuad (row + 12);
            }

            const Quad sums[] = { s0, s1, s2, s3 };
            float values[lanes];
            std::memcpy (values, sums, sizeof (values));
            std::copy_n (values, std::min (lanes, outWidth - w0), out + w0);
        }
    }
}

/** The temporal block one row at a time: mix into the scratch row, keep the current row as
    history, then add the two-slope unit's response to the current row. */
void temporalBlockPortable (float* map, float* past, int channels, int width, const float* delayedTaps,
                            const float* currentTaps, const float* bias, const float* negSlope, const float* shift,
                            const float* posSlope, float* scratch) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        const float* a = delayedTaps + 3 * c;
        const float* b = currentTaps + 3 * c;
        float* __restrict h = past + (std::size_t) c * (std::size_t) width;
        float* __restrict cur = map + (std::size_t) c * (std::size_t) width;
        float* __restrict o = scratch;

        o[0] = a[1] * h[0] + a[2] * h[1] + b[1] * cur[0] + b[2] * cur[1];
        const float a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
        int w = 1;
        for (; w + 4 <= width - 1; w += 4)
        {
            const Quad sum = a0 * loadQuad (h + w - 1) + a1 * loadQuad (h + w) + a2 * loadQuad (h + w + 1)
                           + b0 * loadQuad (cur + w - 1) + b1 * loadQuad (cur + w) + b2 * loadQuad (cur + w + 1);
            std::memcpy (o + w, &sum, sizeof (sum));
        }
        for (; w < width - 1; ++w)
            o[w] = a0 * h[w - 1] + a1 * h[w] + a2 * h[w + 1] + b0 * cur[w - 1] + b1 * cur[w] + b2 * cur[w + 1];
        o[width - 1] = a[0] * h[width - 2] + a[1] * h[width - 1] + b[0] * cur[width - 2] + b[1] * cur[width - 1];

        std::memcpy (h, cur, (std::size_t) width * sizeof (float));

        const float offset = bias[c], below = negSlope[c], above = posSlope[c], after = shift[c];
        for (w = 0; w < width; ++w)
        {
            const float x = o[w] + offset;
            o[w] = (x < 0.0f ? below : above) * x + after;
        }

        w = 0;
        for (; w + 4 <= width; w += 4)
        {
            const Quad sum = loadQuad (cur + w) + loadQuad (o + w);
            std::memcpy (cur + w, &sum, sizeof (sum));
        }
        for (; w < width; ++w)
            cur[w] += o[w];
    }
}

void twoSlopePortable (float* values, int channels, int width, const TwoSlope& unit) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        float* row = values + (std::size_t) c * (std::size_t) width;
        const float offset = unit.bias[c], below = unit.negSlope[c], above = unit.posSlope[c], after = unit.shift[c];
        for (int w = 0; w < width; ++w)
        {
            const float x = row[w] + offset;
            row[w] = (x < 0.0f ? below : above) * x + after;
        }
    }
}

void sigmoidPortable (float* values, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        values[i] = 1.0f / (1.0f + std::exp (-values[i]));
}

void tanhPortable (float* values, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        values[i] = std::tanh (values[i]);
}

void splitStrideTwoPortable (const float* source, float* tap0, float* tap1, float* tap2, int count) noexcept
{
    for (int k = 0; k < count; ++k)
    {
        tap0[k] = source[2 * k];
        tap1[k] = source[2 * k + 1];
        tap2[k] = source[2 * k + 2];
    }
}

// The removed part is summed in kLiteLanes partial sums, band i into sum i mod kLiteLanes, which
// are then added in lane order: summed band after band, 24 dependent additions were the longest
// chain of every sample. The AVX2 version does the same operations in the same order (no fused
// multiply-adds), so the two give the same output to the bit.
void liteBankPortable (const LiteBank& bank, float* samples, int numSamples, int& rampRemaining) noexcept
{
    constexpr int kLiteLanes = 8;
    static_assert (kLiteBands % kLiteLanes == 0);
    const float* bandWeights = bank.weights + 1;
    for (int n = 0; n < numSamples; ++n)
    {
        if (rampRemaining > 0)
        {
            for (int j = 0; j <= kLiteBands; ++j)
                bank.weights[j] += bank.increments[j];
            --rampRemaining;
        }

        const float x = samples[n];
        float partial[kLiteLanes] = {};

        // Transposed direct form II, all bands on the same input.
        for (int group = 0; group < kLiteBands; group += kLiteLanes)
        {
            for (int lane = 0; lane < kLiteLanes; ++lane)
            {
                const int i = group + lane;
                const float y = bank.b0[i] * x + bank.state1[i];
                bank.state1[i] = bank.b1[i] * x + bank.state2[i] - bank.a1[i] * y;
                bank.state2[i] = bank.b2[i] * x - bank.a2[i] * y;
                partial[lane] += bandWeights[i] * y;
            }
        }

        float removed = bank.weights[0] * x;
        for (float p : partial)
            removed += p;
        samples[n] = x - removed;
    }
}

} // namespace pse::kernels::detail
