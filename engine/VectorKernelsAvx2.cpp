#include "KernelVariants.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// The AVX2 and FMA kernels (F16C where halves are widened). Each function carries its own target
// attribute and runs only after the CPU check in VectorKernels.cpp: the file itself is built for
// any x86-64.

namespace pse::kernels::detail
{

namespace
{
    PSE_VECTOR_TARGET inline void storeEight (__m256 sums, const float* bias, const float* bias2, float* out, int count) noexcept
    {
        if (count >= 8)
        {
            if (bias != nullptr)
                sums = _mm256_add_ps (sums, _mm256_loadu_ps (bias));
            if (bias2 != nullptr)
                sums = _mm256_add_ps (sums, _mm256_loadu_ps (bias2));
            _mm256_storeu_ps (out, sums);
            return;
        }

        float values[8];
        _mm256_storeu_ps (values, sums);
        for (int j = 0; j < count; ++j)
        {
            float v = values[j];
            if (bias != nullptr)
                v += bias[j];
            if (bias2 != nullptr)
                v += bias2[j];
            out[j] = v;
        }
    }

    // Eight weights widened to floats: loaded as they are, or converted from halves (exact).
    PSE_VECTOR_TARGET inline __m256 loadWeights (const float* p) noexcept
    {
        return _mm256_loadu_ps (p);
    }

    PSE_HALF_TARGET inline __m256 loadWeights (const std::uint16_t* p) noexcept
    {
        return _mm256_cvtph_ps (_mm_loadu_si128 ((const __m128i*) p));
    }

    /** exp (x) in the manner of Cephes' expf: x = n ln 2 + r with ln 2 in two parts, a degree-6
        polynomial for exp (r) and 2^n from the exponent bits. Beyond 88 and -87.3 the input is held
        there (results near the largest and smallest normal floats); NaN stays NaN. */
    PSE_VECTOR_TARGET inline __m256 expVector (__m256 x) noexcept
    {
        // min/max return their second operand when either is NaN: a NaN input passes through.
        x = _mm256_min_ps (_mm256_set1_ps (88.0f), x);
        x = _mm256_max_ps (_mm256_set1_ps (-87.3365478515625f), x);

        const __m256 n = _mm256_round_ps (_mm256_mul_ps (x, _mm256_set1_ps (1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        __m256 r = _mm256_fnmadd_ps (n, _mm256_set1_ps (0.693359375f), x);
        r = _mm256_fnmadd_ps (n, _mm256_set1_ps (-2.12194440e-4f), r);

        __m256 p = _mm256_set1_ps (1.9875691500e-4f);
        p = _mm256_fmadd_ps (p, r, _mm256_set1_ps (1.3981999507e-3f));
        p = _mm256_fmadd_ps (p, r, _mm256_set1_ps (8.3334519073e-3f));
        p = _mm256_fmadd_ps (p, r, _mm256_set1_ps (4.1665795894e-2f));
        p = _mm256_fmadd_ps (p, r, _mm256_set1_ps (1.6666665459e-1f));
        p = _mm256_fmadd_ps (p, r, _mm256_set1_ps (5.0000001201e-1f));
        const __m256 r2 = _mm256_mul_ps (r, r);
        p = _mm256_fmadd_ps (p, r2, _mm256_add_ps (r, _mm256_set1_ps (1.0f)));

        const __m256i bits = _mm256_slli_epi32 (_mm256_add_epi32 (_mm256_cvtps_epi32 (n), _mm256_set1_epi32 (127)), 23);
        return _mm256_mul_ps (p, _mm256_castsi256_ps (bits));
    }

    PSE_VECTOR_TARGET inline void storeLanes (__m256 sums, float* out, int count) noexcept
    {
        if (count >= 8)
        {
            _mm256_storeu_ps (out, sums);
            return;
        }
        float values[8];
        _mm256_storeu_ps (values, sums);
        std::copy_n (values, std::max (count, 0), out);
    }

    /** The taps and the unit of one channel of the temporal block, eight lanes each. */
    struct BlockChannel
    {
        __m256 a0, a1, a2, b0, b1, b2, offset, below, above, after;
    };

    /** Positions w to w + 7 of one channel (1 <= w, w + 8 < width): reads past and cur from
        w - 1 to w + 8, and gives the row's previous values and its new ones. */
    PSE_VECTOR_TARGET inline void temporalBlockEight (const BlockChannel& k, const float* h, const float* cur, int w,
                                                      __m256& previous, __m256& next) noexcept
    {
        const __m256 here = _mm256_loadu_ps (cur + w);
        __m256 sum = _mm256_mul_ps (k.a0, _mm256_loadu_ps (h + w - 1));
        sum = _mm256_add_ps (sum, _mm256_mul_ps (k.a1, _mm256_loadu_ps (h + w)));
        sum = _mm256_add_ps (sum, _mm256_mul_ps (k.a2, _mm256_loadu_ps (h + w + 1)));
        sum = _mm256_add_ps (sum, _mm256_mul_ps (k.b0, _mm256_loadu_ps (cur + w - 1)));
        sum = _mm256_add_ps (sum, _mm256_mul_ps (k.b1, here));
        sum = _mm256_add_ps (sum, _mm256_mul_ps (k.b2, _mm256_loadu_ps (cur + w + 1)));

        const __m256 x = _mm256_add_ps (sum, k.offset);
        const __m256 slope = _mm256_blendv_ps (k.above, k.below, _mm256_cmp_ps (x, _mm256_setzero_ps(), _CMP_LT_OQ));
        previous = here;
        next = _mm256_add_ps (here, _mm256_add_ps (_mm256_mul_ps (slope, x), k.after));
    }
} // namespace

template <typename Weight>
PSE_HALF_TARGET void denseVector (const Weight* packed, const float* x, int inputs, int outputs, const float* bias,
                                  const float* bias2, float* out) noexcept
{
    static_assert (kBlockOutputs == 32, "four registers per group");
    const std::size_t stride = (std::size_t) inputs * kBlockOutputs;
    constexpr int lineWeights = 64 / (int) sizeof (Weight);

    // One group of 32 outputs at a time, two partial sums each (even and odd inputs): eight
    // independent chains of multiply-adds, one broadcast of x per four products, and the
    // group's weights read in order.
    for (int first = 0; first < outputs; first += kBlockOutputs)
    {
        const Weight* p = packed + (std::size_t) (first / kBlockOutputs) * stride;
        __m256 e0 = _mm256_setzero_ps(), e1 = e0, e2 = e0, e3 = e0;
        __m256 d0 = e0, d1 = e0, d2 = e0, d3 = e0;

        int i = 0;
        for (; i + 2 <= inputs; i += 2, p += 2 * kBlockOutputs)
        {
            // The weights stream from beyond the L2 cache: ask for them 4 KiB ahead (a
            // prefetch past the matrix's end is harmless). One pair of inputs spans 256
            // bytes of floats or 128 of halves.
            const Weight* ahead = p + 4096 / sizeof (Weight);
            for (int line = 0; line < (int) (2 * kBlockOutputs) / lineWeights; ++line)
                _mm_prefetch ((const char*) (ahead + line * lineWeights), _MM_HINT_T0);
            const __m256 x0 = _mm256_broadcast_ss (x + i);
            const __m256 x1 = _mm256_broadcast_ss (x + i + 1);
            e0 = _mm256_fmadd_ps (loadWeights (p), x0, e0);
            e1 = _mm256_fmadd_ps (loadWeights (p + 8), x0, e1);
            e2 = _mm256_fmadd_ps (loadWeights (p + 16), x0, e2);
            e3 = _mm256_fmadd_ps (loadWeights (p + 24), x0, e3);
            d0 = _mm256_fmadd_ps (loadWeights (p + 32), x1, d0);
            d1 = _mm256_fmadd_ps (loadWeights (p + 40), x1, d1);
            d2 = _mm256_fmadd_ps (loadWeights (p + 48), x1, d2);
            d3 = _mm256_fmadd_ps (loadWeights (p + 56), x1, d3);
        }
        if (i < inputs)
        {
            const __m256 x0 = _mm256_broadcast_ss (x + i);
            e0 = _mm256_fmadd_ps (loadWeights (p), x0, e0);
            e1 = _mm256_fmadd_ps (loadWeights (p + 8), x0, e1);
            e2 = _mm256_fmadd_ps (loadWeights (p + 16), x0, e2);
            e3 = _mm256_fmadd_ps (loadWeights (p + 24), x0, e3);
        }

        const __m256 sums[4] = { _mm256_add_ps (e0, d0), _mm256_add_ps (e1, d1), _mm256_add_ps (e2, d2),
                                 _mm256_add_ps (e3, d3) };
        for (int q = 0; q < 4; ++q)
        {
            const int start = first + 8 * q;
            if (start >= outputs)
                break;
            storeEight (sums[q], bias != nullptr ? bias + start : nullptr, bias2 != nullptr ? bias2 + start : nullptr,
                        out + start, outputs - start);
        }
    }
}

template void denseVector (const float*, const float*, int, int, const float*, const float*, float*) noexcept;
template void denseVector (const std::uint16_t*, const float*, int, int, const float*, const float*, float*) noexcept;

PSE_VECTOR_TARGET void denseInOrderVector (const float* packed, const float* x, int inputs, int outputs,
                                           float* out) noexcept
{
    const std::size_t stride = (std::size_t) inputs * kBlockOutputs;
    for (int first = 0; first < outputs; first += kBlockOutputs)
    {
        const float* p = packed + (std::size_t) (first / kBlockOutputs) * stride;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (int i = 0; i < inputs; ++i, p += kBlockOutputs)
        {
            const __m256 xi = _mm256_broadcast_ss (x + i);
            s0 = _mm256_add_ps (s0, _mm256_mul_ps (_mm256_loadu_ps (p), xi));
            s1 = _mm256_add_ps (s1, _mm256_mul_ps (_mm256_loadu_ps (p + 8), xi));
            s2 = _mm256_add_ps (s2, _mm256_mul_ps (_mm256_loadu_ps (p + 16), xi));
            s3 = _mm256_add_ps (s3, _mm256_mul_ps (_mm256_loadu_ps (p + 24), xi));
        }

        const __m256 sums[4] = { s0, s1, s2, s3 };
        for (int q = 0; q < 4 && first + 8 * q < outputs; ++q)
            storeEight (sums[q], nullptr, nullptr, out + first + 8 * q, outputs - first - 8 * q);
    }
}

PSE_VECTOR_TARGET float dotVector (const float* a, const float* b, int n) noexcept
{
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    int i = 0;
    for (; i + 32 <= n; i += 32)
    {
        s0 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i), s0);
        s1 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i + 8), _mm256_loadu_ps (b + i + 8), s1);
        s2 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i + 16), _mm256_loadu_ps (b + i + 16), s2);
        s3 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i + 24), _mm256_loadu_ps (b + i + 24), s3);
    }
    for (; i + 8 <= n; i += 8)
        s0 = _mm256_fmadd_ps (_mm256_loadu_ps (a + i), _mm256_loadu_ps (b + i), s0);

    const __m256 s = _mm256_add_ps (_mm256_add_ps (s0, s1), _mm256_add_ps (s2, s3));
    __m128 q = _mm_add_ps (_mm256_castps256_ps128 (s), _mm256_extractf128_ps (s, 1));
    q = _mm_add_ps (q, _mm_movehl_ps (q, q));
    q = _mm_add_ss (q, _mm_movehdup_ps (q));
    float sum = _mm_cvtss_f32 (q);
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

PSE_VECTOR_TARGET void sigmoidVector (float* values, int n) noexcept
{
    const __m256 one = _mm256_set1_ps (1.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 x = _mm256_loadu_ps (values + i);
        const __m256 e = expVector (_mm256_sub_ps (_mm256_setzero_ps(), x));
        _mm256_storeu_ps (values + i, _mm256_div_ps (one, _mm256_add_ps (one, e)));
    }
    for (; i < n; ++i)
        values[i] = 1.0f / (1.0f + std::exp (-values[i]));
}

PSE_VECTOR_TARGET void tanhVector (float* values, int n) noexcept
{
    const __m256 one = _mm256_set1_ps (1.0f);
    const __m256 two = _mm256_set1_ps (2.0f);
    const __m256 signBit = _mm256_set1_ps (-0.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256 x = _mm256_loadu_ps (values + i);
        const __m256 magnitude = _mm256_andnot_ps (signBit, x);

        // Small inputs: x + x z P(z), z = x^2 (Cephes tanhf).
        const __m256 z = _mm256_mul_ps (x, x);
        __m256 p = _mm256_set1_ps (-5.70498872745e-3f);
        p = _mm256_fmadd_ps (p, z, _mm256_set1_ps (2.06390887954e-2f));
        p = _mm256_fmadd_ps (p, z, _mm256_set1_ps (-5.37397155531e-2f));
        p = _mm256_fmadd_ps (p, z, _mm256_set1_ps (1.33314422036e-1f));
        p = _mm256_fmadd_ps (p, z, _mm256_set1_ps (-3.33332819422e-1f));
        const __m256 small = _mm256_fmadd_ps (_mm256_mul_ps (p, z), x, x);

        // Larger ones: 1 - 2 / (exp (2 |x|) + 1), with the input's sign.
        const __m256 e = expVector (_mm256_mul_ps (two, magnitude));
        const __m256 large = _mm256_sub_ps (one, _mm256_div_ps (two, _mm256_add_ps (e, one)));
        const __m256 signedLarge = _mm256_or_ps (large, _mm256_and_ps (signBit, x));

        const __m256 useSmall = _mm256_cmp_ps (magnitude, _mm256_set1_ps (0.625f), _CMP_LT_OQ);
        // NaN compares false and takes the large branch, where it stays NaN.
        _mm256_storeu_ps (values + i, _mm256_blendv_ps (signedLarge, small, useSmall));
    }
    for (; i < n; ++i)
        values[i] = std::tanh (values[i]);
}

PSE_VECTOR_TARGET void twoSlopeVector (float* values, int channels, int width, const TwoSlope& unit) noexcept
{
    const __m256 zero = _mm256_setzero_ps();
    for (int c = 0; c < channels; ++c)
    {
        float* row = values + (std::size_t) c * (std::size_t) width;
        const float offset = unit.bias[c], below = unit.negSlope[c], above = unit.posSlope[c], after = unit.shift[c];
        const __m256 vOffset = _mm256_set1_ps (offset), vBelow = _mm256_set1_ps (below);
        const __m256 vAbove = _mm256_set1_ps (above), vAfter = _mm256_set1_ps (after);
        int w = 0;
        for (; w + 8 <= width; w += 8)
        {
            const __m256 x = _mm256_add_ps (_mm256_loadu_ps (row + w), vOffset);
            const __m256 slope = _mm256_blendv_ps (vAbove, vBelow, _mm256_cmp_ps (x, zero, _CMP_LT_OQ));
            _mm256_storeu_ps (row + w, _mm256_add_ps (_mm256_mul_ps (slope, x), vAfter));
        }
        for (; w < width; ++w)
        {
            const float x = row[w] + offset;
            row[w] = (x < 0.0f ? below : above) * x + after;
        }
    }
}

PSE_VECTOR_TARGET void convolveVector (const float* weight, const float* bias, const float* tapRows, int rows,
                                       int paddedWidth, int outChannels, int outWidth, float* outputs) noexcept
{
    const std::size_t rowStride = (std::size_t) paddedWidth;
    int o = 0;

    // Four output channels by sixteen positions: eight sums in registers across all rows,
    // two row loads and four broadcast taps per eight multiply-adds.
    for (; o + 4 <= outChannels; o += 4)
    {
        const float* t0 = weight + (std::size_t) o * (std::size_t) rows;
        const float* t1 = t0 + rows;
        const float* t2 = t1 + rows;
        const float* t3 = t2 + rows;
        float* out0 = outputs + (std::size_t) o * (std::size_t) outWidth;

        const __m256 b0 = _mm256_set1_ps (bias != nullptr ? bias[o] : 0.0f);
        const __m256 b1 = _mm256_set1_ps (bias != nullptr ? bias[o + 1] : 0.0f);
        const __m256 b2 = _mm256_set1_ps (bias != nullptr ? bias[o + 2] : 0.0f);
        const __m256 b3 = _mm256_set1_ps (bias != nullptr ? bias[o + 3] : 0.0f);

        int w0 = 0;
        for (; w0 + 8 < outWidth; w0 += 16)
        {
            __m256 s00 = b0, s01 = b0, s10 = b1, s11 = b1, s20 = b2, s21 = b2, s30 = b3, s31 = b3;
            const float* row = tapRows + w0;
            for (int r = 0; r < rows; ++r, row += rowStride)
            {
                const __m256 lo = _mm256_loadu_ps (row);
                const __m256 hi = _mm256_loadu_ps (row + 8);
                __m256 tap = _mm256_broadcast_ss (t0 + r);
                s00 = _mm256_fmadd_ps (tap, lo, s00);
                s01 = _mm256_fmadd_ps (tap, hi, s01);
                tap = _mm256_broadcast_ss (t1 + r);
                s10 = _mm256_fmadd_ps (tap, lo, s10);
                s11 = _mm256_fmadd_ps (tap, hi, s11);
                tap = _mm256_broadcast_ss (t2 + r);
                s20 = _mm256_fmadd_ps (tap, lo, s20);
                s21 = _mm256_fmadd_ps (tap, hi, s21);
                tap = _mm256_broadcast_ss (t3 + r);
                s30 = _mm256_fmadd_ps (tap, lo, s30);
                s31 = _mm256_fmadd_ps (tap, hi, s31);
            }

            const int count = outWidth - w0;
            const std::size_t w = (std::size_t) outWidth;
            storeLanes (s00, out0 + w0, count);
            storeLanes (s01, out0 + w0 + 8, count - 8);
            storeLanes (s10, out0 + w + w0, count);
            storeLanes (s11, out0 + w + w0 + 8, count - 8);
            storeLanes (s20, out0 + 2 * w + w0, count);
            storeLanes (s21, out0 + 2 * w + w0 + 8, count - 8);
            storeLanes (s30, out0 + 3 * w + w0, count);
            storeLanes (s31, out0 + 3 * w + w0 + 8, count - 8);
        }

        // At most eight positions left: one register per channel.
        if (w0 < outWidth)
        {
            __m256 s0 = b0, s1 = b1, s2 = b2, s3 = b3;
            const float* row = tapRows + w0;
            for (int r = 0; r < rows; ++r, row += rowStride)
            {
                const __m256 v = _mm256_loadu_ps (row);
                s0 = _mm256_fmadd_ps (_mm256_broadcast_ss (t0 + r), v, s0);
                s1 = _mm256_fmadd_ps (_mm256_broadcast_ss (t1 + r), v, s1);
                s2 = _mm256_fmadd_ps (_mm256_broadcast_ss (t2 + r), v, s2);
                s3 = _mm256_fmadd_ps (_mm256_broadcast_ss (t3 + r), v, s3);
            }

            const int count = outWidth - w0;
            const std::size_t w = (std::size_t) outWidth;
            storeLanes (s0, out0 + w0, count);
            storeLanes (s1, out0 + w + w0, count);
            storeLanes (s2, out0 + 2 * w + w0, count);
            storeLanes (s3, out0 + 3 * w + w0, count);
        }
    }

    if (o < outChannels)
        convolvePortable (weight + (std::size_t) o * (std::size_t) rows, bias != nullptr ? bias + o : nullptr, tapRows,
                          rows, paddedWidth, outChannels - o, outWidth, outputs + (std::size_t) o * (std::size_t) outWidth);
}

/** One channel of the temporal block in one pass over its row, each element's arithmetic
    that of the portable version. Eight positions read their neighbours on both sides, so each group is
    written only after the next group has read its inputs, and the single positions keep the
    previous values in registers. */
PSE_VECTOR_TARGET void temporalBlockRowVector (float* h, float* cur, int width, const float* a, const float* b,
                                               float offset, float below, float above, float after) noexcept
{
    const float a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
    auto unit = [=] (float m) noexcept {
        const float x = m + offset;
        return (x < 0.0f ? below : above) * x + after;
    };

    const float h0 = h[0], c0 = cur[0];
    const float next0 = c0 + unit (a1 * h0 + a2 * h[1] + b1 * c0 + b2 * cur[1]);

    float hPrevious = h0, cPrevious = c0; // the unchanged values one position back
    int w = 1;
    if (w + 8 < width)
    {
        const BlockChannel k { _mm256_set1_ps (a0), _mm256_set1_ps (a1), _mm256_set1_ps (a2),
                               _mm256_set1_ps (b0), _mm256_set1_ps (b1), _mm256_set1_ps (b2),
                               _mm256_set1_ps (offset), _mm256_set1_ps (below), _mm256_set1_ps (above),
                               _mm256_set1_ps (after) };
        __m256 heldPrevious, heldNext;
        temporalBlockEight (k, h, cur, w, heldPrevious, heldNext);
        h[0] = c0;
        cur[0] = next0;

        for (w += 8; w + 8 < width; w += 8)
        {
            // The history was last touched frames ago and is mostly out of cache: ask for
            // the next channel's row while this one is worked on. (A prefetch never
            // faults, so the last channel may point past the slot.)
            _mm_prefetch ((const char*) (h + w + width), _MM_HINT_T0);
            __m256 previous, next;
            temporalBlockEight (k, h, cur, w, previous, next);
            _mm256_storeu_ps (h + w - 8, heldPrevious);
            _mm256_storeu_ps (cur + w - 8, heldNext);
            heldPrevious = previous;
            heldNext = next;
        }

        if (w < width - 1)
        {
            // The positions short of the last one: a group ending at width - 2 that
            // overlaps the held one, read before either is written, so the positions
            // in both get the same values twice.
            __m256 previous, next;
            temporalBlockEight (k, h, cur, width - 9, previous, next);
            hPrevious = h[width - 2];
            cPrevious = cur[width - 2];
            _mm256_storeu_ps (h + w - 8, heldPrevious);
            _mm256_storeu_ps (cur + w - 8, heldNext);
            _mm256_storeu_ps (h + width - 9, previous);
            _mm256_storeu_ps (cur + width - 9, next);
            w = width - 1;
        }
        else
        {
            hPrevious = h[w - 1];
            cPrevious = cur[w - 1];
            _mm256_storeu_ps (h + w - 8, heldPrevious);
            _mm256_storeu_ps (cur + w - 8, heldNext);
        }
    }
    else
    {
        h[0] = c0;
        cur[0] = next0;
    }

    float hHere = h[w], cHere = cur[w];
    for (; w < width - 1; ++w)
    {
        const float hNext = h[w + 1], cNext = cur[w + 1];
        const float y = unit (a0 * hPrevious + a1 * hHere + a2 * hNext + b0 * cPrevious + b1 * cHere + b2 * cNext);
        h[w] = cHere;
        cur[w] = cHere + y;
        hPrevious = hHere;
        hHere = hNext;
        cPrevious = cHere;
        cHere = cNext;
    }
    h[w] = cHere;
    cur[w] = cHere + unit (a0 * hPrevious + a1 * hHere + b0 * cPrevious + b1 * cHere);
}

PSE_VECTOR_TARGET void temporalBlockVector (float* map, float* past, int channels, int width, const float* delayedTaps,
                                            const float* currentTaps, const float* bias, const float* negSlope,
                                            const float* shift, const float* posSlope) noexcept
{
    for (int c = 0; c < channels; ++c)
        temporalBlockRowVector (past + (std::size_t) c * (std::size_t) width, map + (std::size_t) c * (std::size_t) width,
                                width, delayedTaps + 3 * c, currentTaps + 3 * c, bias[c], negSlope[c], posSlope[c], shift[c]);
}

PSE_VECTOR_TARGET void splitStrideTwoVector (const float* source, float* tap0, float* tap1, float* tap2, int count) noexcept
{
    int w = 0;
    for (; w + 8 <= count; w += 8)
    {
        const __m256 a = _mm256_loadu_ps (source + 2 * w);
        const __m256 b = _mm256_loadu_ps (source + 2 * w + 8);
        const __m256 e = _mm256_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0)); // a0 a2 b0 b2 | a4 a6 b4 b6
        const __m256 o = _mm256_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
        const __m256 even = _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (e), 0xd8));
        _mm256_storeu_ps (tap0 + w, even);
        _mm256_storeu_ps (tap1 + w, _mm256_castpd_ps (_mm256_permute4x64_pd (_mm256_castps_pd (o), 0xd8)));
        // The same even samples are tap 2 one position back; the first group's first one
        // belongs to no position of tap 2.
        if (w == 0)
            _mm256_maskstore_ps (tap2 - 1, _mm256_setr_epi32 (0, -1, -1, -1, -1, -1, -1, -1), even);
        else
            _mm256_storeu_ps (tap2 + w - 1, even);
    }
    if (w > 0)
        tap2[w - 1] = source[2 * w];
    for (int k = w; k < count; ++k)
    {
        tap0[k] = source[2 * k];
        tap1[k] = source[2 * k + 1];
        tap2[k] = source[2 * k + 2];
    }
}

PSE_VECTOR_TARGET void liteBankVector (const LiteBank& bank, float* samples, int numSamples, int& rampRemaining) noexcept
{
    constexpr int groups = kLiteBands / 8;

    // Everything the samples chain through stays in registers for the whole block.
    __m256 b0[groups], b1[groups], b2[groups], a1[groups], a2[groups], s1[groups], s2[groups], w[groups], dw[groups];
    for (int g = 0; g < groups; ++g)
    {
        b0[g] = _mm256_loadu_ps (bank.b0 + 8 * g);
        b1[g] = _mm256_loadu_ps (bank.b1 + 8 * g);
        b2[g] = _mm256_loadu_ps (bank.b2 + 8 * g);
        a1[g] = _mm256_loadu_ps (bank.a1 + 8 * g);
        a2[g] = _mm256_loadu_ps (bank.a2 + 8 * g);
        s1[g] = _mm256_loadu_ps (bank.state1 + 8 * g);
        s2[g] = _mm256_loadu_ps (bank.state2 + 8 * g);
        w[g] = _mm256_loadu_ps (bank.weights + 1 + 8 * g);
        dw[g] = _mm256_loadu_ps (bank.increments + 1 + 8 * g);
    }
    float broadband = bank.weights[0];
    const float broadbandStep = bank.increments[0];

    for (int n = 0; n < numSamples; ++n)
    {
        if (rampRemaining > 0)
        {
            broadband += broadbandStep;
            for (int g = 0; g < groups; ++g)
                w[g] = _mm256_add_ps (w[g], dw[g]);
            --rampRemaining;
        }

        const float x = samples[n];
        const __m256 xv = _mm256_set1_ps (x);
        __m256 partial = _mm256_setzero_ps();
        for (int g = 0; g < groups; ++g)
        {
            const __m256 y = _mm256_add_ps (_mm256_mul_ps (b0[g], xv), s1[g]);
            s1[g] = _mm256_sub_ps (_mm256_add_ps (_mm256_mul_ps (b1[g], xv), s2[g]), _mm256_mul_ps (a1[g], y));
            s2[g] = _mm256_sub_ps (_mm256_mul_ps (b2[g], xv), _mm256_mul_ps (a2[g], y));
            partial = _mm256_add_ps (partial, _mm256_mul_ps (w[g], y));
        }

        alignas (32) float lanes[8];
        _mm256_store_ps (lanes, partial);
        float removed = broadband * x;
        for (float p : lanes)
            removed += p;
        samples[n] = x - removed;
    }

    bank.weights[0] = broadband;
    for (int g = 0; g < groups; ++g)
    {
        _mm256_storeu_ps (bank.state1 + 8 * g, s1[g]);
        _mm256_storeu_ps (bank.state2 + 8 * g, s2[g]);
        _mm256_storeu_ps (bank.weights + 1 + 8 * g, w[g]);
    }
}

namespace
{
    // Bells in flight in the vector cascade, in registers of eight: one measured fastest (two
    // 7 % and four 35 % slower), as the step's work, not its chain, sets the pace.
    constexpr int kVectorBellRegisters = 1;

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
    PSE_VECTOR_TARGET void runBellCascadeVector (float* samples, int numSamples, int rampSamples, float* mix, float* a1, float* a2,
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
                b[v] = { _mm256_loadu_ps (mix + k), _mm256_loadu_ps (a1 + k), _mm256_loadu_ps (a2 + k),
                         _mm256_loadu_ps (a3 + k), _mm256_loadu_ps (mixStep + k), _mm256_loadu_ps (a1Step + k),
                         _mm256_loadu_ps (a2Step + k), _mm256_loadu_ps (a3Step + k), _mm256_loadu_ps (state1 + k),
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
} // namespace

#undef PSE_VECTOR_INLINE

PSE_VECTOR_TARGET void bellCascadeVector (float* samples, int numSamples, int rampSamples, const BellCascade& bells) noexcept
{
    runBellCascadeVector<kVectorBellRegisters> (samples, numSamples, rampSamples, bells.mix, bells.a1, bells.a2, bells.a3,
                                                bells.mixStep, bells.a1Step, bells.a2Step, bells.a3Step, bells.state1,
                                                bells.state2, bells.numBands);
}

} // namespace pse::kernels::detail
