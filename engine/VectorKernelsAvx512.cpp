#include "KernelVariants.h"

#include <immintrin.h>

#include <algorithm>

// The AVX-512 kernels: each does every element's operations in the order of its AVX2 version, so
// the two give the same values to the bit. Their own target attributes, as in VectorKernelsAvx2.cpp.

namespace pse::kernels::detail
{

namespace
{
    PSE_WIDE_TARGET inline void storeSixteen (__m512 sums, float* out, int count) noexcept
    {
        if (count >= 16)
            _mm512_storeu_ps (out, sums);
        else if (count > 0)
            _mm512_mask_storeu_ps (out, (__mmask16) ((1u << count) - 1u), sums);
    }

    /** The channels beyond the last group of four, as convolveVector leaves them to the portable
        version, then the unit as twoSlopeVector applies it: the wide versions must give the
        AVX2 version's values to the bit. */
    PSE_VECTOR_TARGET void convolveBeyondGroupsOfFour (const float* weight, const float* bias, const float* tapRows,
                                                       int rows, int paddedWidth, int outChannels, int outWidth,
                                                       float* outputs, const TwoSlope* unit) noexcept
    {
        const int grouped = outChannels / 4 * 4;
        if (grouped == outChannels)
            return;
        float* rest = outputs + (std::size_t) grouped * (std::size_t) outWidth;
        convolvePortable (weight + (std::size_t) grouped * (std::size_t) rows, bias != nullptr ? bias + grouped : nullptr,
                          tapRows, rows, paddedWidth, outChannels - grouped, outWidth, rest);
        if (unit != nullptr)
        {
            const TwoSlope restUnit { unit->bias + grouped, unit->negSlope + grouped, unit->shift + grouped,
                                      unit->posSlope + grouped };
            twoSlopeVector (rest, outChannels - grouped, outWidth, restUnit);
        }
    }

    /** A two-slope unit's four values, lane by lane. */
    struct SixteenUnits
    {
        __m512 offset, below, above, after;
    };

    /** The units of sixteen channels from first on (those of lanes). */
    PSE_WIDE_TARGET inline SixteenUnits loadUnits (const TwoSlope& unit, int first, __mmask16 lanes) noexcept
    {
        return { _mm512_maskz_loadu_ps (lanes, unit.bias + first), _mm512_maskz_loadu_ps (lanes, unit.negSlope + first),
                 _mm512_maskz_loadu_ps (lanes, unit.posSlope + first), _mm512_maskz_loadu_ps (lanes, unit.shift + first) };
    }

    /** The unit as twoSlopeVector applies it, each lane with its own channel's values. */
    PSE_WIDE_TARGET inline __m512 applyUnits (__m512 sums, const SixteenUnits& u) noexcept
    {
        const __m512 x = _mm512_add_ps (sums, u.offset);
        const __m512 slope = _mm512_mask_blend_ps (_mm512_cmp_ps_mask (x, _mm512_setzero_ps(), _CMP_LT_OQ), u.above, u.below);
        return _mm512_add_ps (_mm512_mul_ps (slope, x), u.after);
    }

    /** Channels output channels by 16 Vectors positions from w0 on, each position's sum taken
        from the bias through the rows in order with one multiply-add each, as convolveVector
        does, so the values are the AVX2 version's to the bit. */
    template <int Channels, int Vectors>
    PSE_WIDE_TARGET inline void convolveTile (const float* taps, const float* bias, const float* tapRows, int rows,
                                              std::size_t rowStride, int w0, int outWidth, float* out,
                                              const TwoSlope* unit, int firstChannel) noexcept
    {
        __m512 sums[Channels][Vectors];
#pragma GCC unroll 8
        for (int c = 0; c < Channels; ++c)
#pragma GCC unroll 2
            for (int v = 0; v < Vectors; ++v)
                sums[c][v] = _mm512_set1_ps (bias != nullptr ? bias[c] : 0.0f);

        const float* row = tapRows + w0;
        for (int r = 0; r < rows; ++r, row += rowStride)
        {
            __m512 values[Vectors];
#pragma GCC unroll 2
            for (int v = 0; v < Vectors; ++v)
                values[v] = _mm512_loadu_ps (row + 16 * v);
#pragma GCC unroll 8
            for (int c = 0; c < Channels; ++c)
            {
                const __m512 tap = _mm512_set1_ps (taps[(std::size_t) c * (std::size_t) rows + (std::size_t) r]);
#pragma GCC unroll 2
                for (int v = 0; v < Vectors; ++v)
                    sums[c][v] = _mm512_fmadd_ps (tap, values[v], sums[c][v]);
            }
        }

#pragma GCC unroll 8
        for (int c = 0; c < Channels; ++c)
        {
            if (unit != nullptr)
            {
                // One channel's unit in every lane.
                const int channel = firstChannel + c;
                const SixteenUnits units { _mm512_set1_ps (unit->bias[channel]), _mm512_set1_ps (unit->negSlope[channel]),
                                           _mm512_set1_ps (unit->posSlope[channel]), _mm512_set1_ps (unit->shift[channel]) };
#pragma GCC unroll 2
                for (int v = 0; v < Vectors; ++v)
                    sums[c][v] = applyUnits (sums[c][v], units);
            }
#pragma GCC unroll 2
            for (int v = 0; v < Vectors; ++v)
                storeSixteen (sums[c][v], out + (std::size_t) c * (std::size_t) outWidth + w0 + 16 * v, outWidth - w0 - 16 * v);
        }
    }

    struct WideBlockChannel
    {
        __m512 a0, a1, a2, b0, b1, b2, offset, below, above, after;
    };

    /** temporalBlockEight for positions w to w + 15 (1 <= w, w + 16 < width). */
    PSE_WIDE_TARGET inline void temporalBlockSixteen (const WideBlockChannel& k, const float* h, const float* cur, int w,
                                                      __m512& previous, __m512& next) noexcept
    {
        const __m512 here = _mm512_loadu_ps (cur + w);
        __m512 sum = _mm512_mul_ps (k.a0, _mm512_loadu_ps (h + w - 1));
        sum = _mm512_add_ps (sum, _mm512_mul_ps (k.a1, _mm512_loadu_ps (h + w)));
        sum = _mm512_add_ps (sum, _mm512_mul_ps (k.a2, _mm512_loadu_ps (h + w + 1)));
        sum = _mm512_add_ps (sum, _mm512_mul_ps (k.b0, _mm512_loadu_ps (cur + w - 1)));
        sum = _mm512_add_ps (sum, _mm512_mul_ps (k.b1, here));
        sum = _mm512_add_ps (sum, _mm512_mul_ps (k.b2, _mm512_loadu_ps (cur + w + 1)));

        const __m512 x = _mm512_add_ps (sum, k.offset);
        const __m512 slope = _mm512_mask_blend_ps (_mm512_cmp_ps_mask (x, _mm512_setzero_ps(), _CMP_LT_OQ), k.above, k.below);
        previous = here;
        next = _mm512_add_ps (here, _mm512_add_ps (_mm512_mul_ps (slope, x), k.after));
    }
} // namespace

/** convolveVector with sixteen lanes. The positions are the outer loop: a stretch of 32
    positions of every row stays in the nearest cache while all output channels read it,
    where the whole rows would otherwise pass through once per group of channels. */
PSE_WIDE_TARGET void convolveWide (const float* weight, const float* bias, const float* tapRows, int rows,
                                   int paddedWidth, int outChannels, int outWidth, float* outputs,
                                   const TwoSlope* unit) noexcept
{
    const std::size_t rowStride = (std::size_t) paddedWidth;
    const int grouped = outChannels / 4 * 4;
    auto tiles = [&] (auto eightChannels, auto fourChannels, int w0) {
        int o = 0;
        for (; o + 8 <= grouped; o += 8)
            eightChannels (weight + (std::size_t) o * (std::size_t) rows, bias != nullptr ? bias + o : nullptr,
                           tapRows, rows, rowStride, w0, outWidth, outputs + (std::size_t) o * (std::size_t) outWidth, unit, o);
        for (; o < grouped; o += 4)
            fourChannels (weight + (std::size_t) o * (std::size_t) rows, bias != nullptr ? bias + o : nullptr,
                          tapRows, rows, rowStride, w0, outWidth, outputs + (std::size_t) o * (std::size_t) outWidth, unit, o);
    };

    // Thirty-two positions at a time while they lie inside the padded rows, then at most
    // sixteen inside the padding (a multiple of sixteen).
    int w0 = 0;
    for (; w0 + 16 < outWidth && w0 + 32 <= paddedWidth; w0 += 32)
        tiles (convolveTile<8, 2>, convolveTile<4, 2>, w0);
    if (w0 < outWidth)
        tiles (convolveTile<8, 1>, convolveTile<4, 1>, w0);

    convolveBeyondGroupsOfFour (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, outputs, unit);
}

static_assert (kNarrowWidth == 8, "one register per position");

/** convolveWide for rows of at most eight positions, sixteen output channels to a register
    instead of sixteen positions, so that no lane is spent on padding. It reads the weights
    by row (weightByRow[r * outChannels + o]); each output's sum still starts from the bias
    and takes the rows in order with one multiply-add each, so the values are the same. */
PSE_WIDE_TARGET void convolveNarrow (const float* weight, const float* weightByRow, const float* bias,
                                     const float* tapRows, int rows, int paddedWidth, int outChannels, int outWidth,
                                     float* outputs, const TwoSlope* unit) noexcept
{
    const std::size_t rowStride = (std::size_t) paddedWidth;
    const std::size_t channels = (std::size_t) outChannels;
    const int grouped = outChannels / 4 * 4;

    for (int o = 0; o < grouped; o += 32)
    {
        // Two registers of channels, the second partly or wholly beyond the last group.
        const int count0 = std::min (16, grouped - o);
        const int count1 = std::max (0, std::min (16, grouped - o - 16));
        const auto lanes0 = (__mmask16) ((1u << count0) - 1u);
        const auto lanes1 = (__mmask16) ((1u << count1) - 1u);

        const __m512 b0 = bias != nullptr ? _mm512_maskz_loadu_ps (lanes0, bias + o) : _mm512_setzero_ps();
        const __m512 b1 = bias != nullptr ? _mm512_maskz_loadu_ps (lanes1, bias + o + 16) : _mm512_setzero_ps();
        // Written out by position: as arrays under an unroll pragma, GCC keeps these sixteen
        // sums in memory and the kernel runs at half the speed.
        __m512 s00 = b0, s01 = b0, s02 = b0, s03 = b0, s04 = b0, s05 = b0, s06 = b0, s07 = b0;
        __m512 s10 = b1, s11 = b1, s12 = b1, s13 = b1, s14 = b1, s15 = b1, s16 = b1, s17 = b1;

        const float* weights = weightByRow + o;
        const float* row = tapRows;
        for (int r = 0; r < rows; ++r, row += rowStride, weights += channels)
        {
            const __m512 w0 = _mm512_maskz_loadu_ps (lanes0, weights);
            const __m512 w1 = _mm512_maskz_loadu_ps (lanes1, weights + 16);
            __m512 v = _mm512_set1_ps (row[0]);
            s00 = _mm512_fmadd_ps (w0, v, s00);
            s10 = _mm512_fmadd_ps (w1, v, s10);
            v = _mm512_set1_ps (row[1]);
            s01 = _mm512_fmadd_ps (w0, v, s01);
            s11 = _mm512_fmadd_ps (w1, v, s11);
            v = _mm512_set1_ps (row[2]);
            s02 = _mm512_fmadd_ps (w0, v, s02);
            s12 = _mm512_fmadd_ps (w1, v, s12);
            v = _mm512_set1_ps (row[3]);
            s03 = _mm512_fmadd_ps (w0, v, s03);
            s13 = _mm512_fmadd_ps (w1, v, s13);
            v = _mm512_set1_ps (row[4]);
            s04 = _mm512_fmadd_ps (w0, v, s04);
            s14 = _mm512_fmadd_ps (w1, v, s14);
            v = _mm512_set1_ps (row[5]);
            s05 = _mm512_fmadd_ps (w0, v, s05);
            s15 = _mm512_fmadd_ps (w1, v, s15);
            v = _mm512_set1_ps (row[6]);
            s06 = _mm512_fmadd_ps (w0, v, s06);
            s16 = _mm512_fmadd_ps (w1, v, s16);
            v = _mm512_set1_ps (row[7]);
            s07 = _mm512_fmadd_ps (w0, v, s07);
            s17 = _mm512_fmadd_ps (w1, v, s17);
        }

        // Each register holds one position of sixteen channels; out is channel-major.
        const __m512 first[8] = { s00, s01, s02, s03, s04, s05, s06, s07 };
        const __m512 second[8] = { s10, s11, s12, s13, s14, s15, s16, s17 };
        const SixteenUnits units0 = unit != nullptr ? loadUnits (*unit, o, lanes0) : SixteenUnits {};
        const SixteenUnits units1 = unit != nullptr ? loadUnits (*unit, o + 16, lanes1) : SixteenUnits {};
        alignas (64) float column[32];
        for (int p = 0; p < outWidth; ++p)
        {
            _mm512_store_ps (column, unit != nullptr ? applyUnits (first[p], units0) : first[p]);
            _mm512_store_ps (column + 16, unit != nullptr ? applyUnits (second[p], units1) : second[p]);
            for (int j = 0; j < count0 + count1; ++j)
                outputs[(std::size_t) (o + j) * (std::size_t) outWidth + (std::size_t) p] = column[j];
        }
    }

    convolveBeyondGroupsOfFour (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, outputs, unit);
}

/** temporalBlockVector sixteen positions at a time, element by element the same operations,
    so the same values to the bit; rows too short for a group of sixteen take the AVX2 one. */
PSE_WIDE_TARGET void temporalBlockWide (float* map, float* past, int channels, int width, const float* delayedTaps,
                                        const float* currentTaps, const float* bias, const float* negSlope,
                                        const float* shift, const float* posSlope) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        const float* a = delayedTaps + 3 * c;
        const float* b = currentTaps + 3 * c;
        float* h = past + (std::size_t) c * (std::size_t) width;
        float* cur = map + (std::size_t) c * (std::size_t) width;
        const float offset = bias[c], below = negSlope[c], above = posSlope[c], after = shift[c];

        if (width < 18)
        {
            temporalBlockRowVector (h, cur, width, a, b, offset, below, above, after);
            continue;
        }

        const float a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
        auto unit = [=] (float m) noexcept {
            const float x = m + offset;
            return (x < 0.0f ? below : above) * x + after;
        };

        const float h0 = h[0], c0 = cur[0];
        const float next0 = c0 + unit (a1 * h0 + a2 * h[1] + b1 * c0 + b2 * cur[1]);

        const WideBlockChannel k { _mm512_set1_ps (a0), _mm512_set1_ps (a1), _mm512_set1_ps (a2),
                                   _mm512_set1_ps (b0), _mm512_set1_ps (b1), _mm512_set1_ps (b2),
                                   _mm512_set1_ps (offset), _mm512_set1_ps (below), _mm512_set1_ps (above),
                                   _mm512_set1_ps (after) };
        __m512 heldPrevious, heldNext;
        temporalBlockSixteen (k, h, cur, 1, heldPrevious, heldNext);
        h[0] = c0;
        cur[0] = next0;

        int w = 17;
        for (; w + 16 < width; w += 16)
        {
            _mm_prefetch ((const char*) (h + w + width), _MM_HINT_T0);
            __m512 previous, next;
            temporalBlockSixteen (k, h, cur, w, previous, next);
            _mm512_storeu_ps (h + w - 16, heldPrevious);
            _mm512_storeu_ps (cur + w - 16, heldNext);
            heldPrevious = previous;
            heldNext = next;
        }

        float hPrevious, cPrevious;
        if (w < width - 1)
        {
            __m512 previous, next;
            temporalBlockSixteen (k, h, cur, width - 17, previous, next);
            hPrevious = h[width - 2];
            cPrevious = cur[width - 2];
            _mm512_storeu_ps (h + w - 16, heldPrevious);
            _mm512_storeu_ps (cur + w - 16, heldNext);
            _mm512_storeu_ps (h + width - 17, previous);
            _mm512_storeu_ps (cur + width - 17, next);
        }
        else
        {
            hPrevious = h[w - 1];
            cPrevious = cur[w - 1];
            _mm512_storeu_ps (h + w - 16, heldPrevious);
            _mm512_storeu_ps (cur + w - 16, heldNext);
        }

        const float hHere = h[width - 1], cHere = cur[width - 1];
        h[width - 1] = cHere;
        cur[width - 1] = cHere + unit (a0 * hPrevious + a1 * hHere + b0 * cPrevious + b1 * cHere);
    }
}

} // namespace pse::kernels::detail
