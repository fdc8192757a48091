#include "VectorKernels.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace pse::kernels
{

namespace
{
    bool detectCpu() noexcept
    {
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
    }

    bool environmentAsksForPortable() noexcept
    {
        const char* value = std::getenv ("SONOLVE_PORTABLE_KERNELS");
        return value != nullptr && *value != '\0' && std::strcmp (value, "0") != 0;
    }

    const bool cpuVector = detectCpu();
    const bool startupChoice = cpuVector && ! environmentAsksForPortable();
    std::atomic<bool> vectorAllowed { startupChoice };

    // Kernels whose AVX-512 version gives the AVX2 version's values to the bit take it where
    // the CPU has it.
    const bool cpuWide = cpuVector && __builtin_cpu_supports ("avx512f");
    std::atomic<bool> wideAllowed { cpuWide };

    // Every CPU with AVX2 has F16C so far, but it is a separate feature bit (asked through
    // CPUID: not every compiler's __builtin_cpu_supports knows it).
    bool detectHalfConversion() noexcept
    {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid (1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    }

    const bool cpuHalf = cpuVector && detectHalfConversion();
    std::atomic<bool> floatWeightsForced { false };

    //==========================================================================================
    // Portable versions.

    // A weight as a float: as it is, or widened from its half (exact).
    inline float widen (float w) noexcept { return w; }
    inline float widen (std::uint16_t w) noexcept { return halfToFloat (w); }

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

    float dotPortable (const float* a, const float* b, int n) noexcept
    {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i)
            sum += a[i] * b[i];
        return sum;
    }

    // Four floats handled as one register (GCC and Clang vector extension).
    using Quad = float __attribute__ ((vector_size (16)));

    inline Quad loadQuad (const float* source) noexcept
    {
        Quad q;
        std::memcpy (&q, source, sizeof (q));
        return q;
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

    //==========================================================================================
    // AVX2 and FMA versions.

#define PSE_VECTOR_TARGET __attribute__ ((target ("avx2,fma")))
#define PSE_HALF_TARGET __attribute__ ((target ("avx2,fma,f16c")))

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

#define PSE_WIDE_TARGET __attribute__ ((target ("avx512f,avx2,fma")))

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

    /** convolveVector with sixteen lanes. The positions are the outer loop: a stretch of 32
        positions of every row stays in the nearest cache while all output channels read it,
        where the whole rows would otherwise pass through once per group of channels. */
    PSE_WIDE_TARGET void convolveWide (const float* weight, const float* bias, const float* tapRows, int rows,
                                       int paddedWidth, int outChannels, int outWidth, float* outputs,
                                       const TwoSlope* unit) noexcept
    {
        const std::size_t rowStride = (std::size_t) paddedWidth;
        const int grouped = outChannels / 4 * 4;
        auto tiles = [&] (auto eightChannels, auto fourChannels, int w0)
        {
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

#undef PSE_WIDE_TARGET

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

    /** One channel of the temporal block in one pass over its row, each element's arithmetic
        that of the portable version. Eight positions read their neighbours on both sides, so each group is
        written only after the next group has read its inputs, and the single positions keep the
        previous values in registers. */
    PSE_VECTOR_TARGET inline void temporalBlockRowVector (float* h, float* cur, int width, const float* a, const float* b,
                                                          float offset, float below, float above, float after) noexcept
    {
        const float a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
        auto unit = [=] (float m) noexcept
        {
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

#define PSE_WIDE_TARGET __attribute__ ((target ("avx512f,avx2,fma")))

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
            auto unit = [=] (float m) noexcept
            {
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

#undef PSE_WIDE_TARGET
#undef PSE_HALF_TARGET
#undef PSE_VECTOR_TARGET
} // namespace

bool cpuHasVectorPath() noexcept
{
    return cpuVector;
}

bool useVectorPath() noexcept
{
    return vectorAllowed.load (std::memory_order_relaxed);
}

void forcePortablePath (bool portable) noexcept
{
    vectorAllowed.store (startupChoice && ! portable, std::memory_order_relaxed);
}

void forceAvx2Path (bool avx2) noexcept
{
    wideAllowed.store (cpuWide && ! avx2, std::memory_order_relaxed);
}

bool useWidePath() noexcept
{
    return useVectorPath() && wideAllowed.load (std::memory_order_relaxed);
}

void packRows (const float* w, int outputs, int inputs, float* packed, int packedInputs, int firstInput) noexcept
{
    for (int o = 0; o < outputs; ++o)
    {
        const int block = o / kBlockOutputs, lane = o % kBlockOutputs;
        float* destination = packed + ((std::size_t) block * (std::size_t) packedInputs + (std::size_t) firstInput) * kBlockOutputs
                           + (std::size_t) lane;
        const float* source = w + (std::size_t) o * (std::size_t) inputs;
        for (int i = 0; i < inputs; ++i)
            destination[(std::size_t) i * kBlockOutputs] = source[i];
    }
}

void dense (const float* packed, const float* x, int inputs, int outputs, const float* bias, const float* bias2,
            float* out) noexcept
{
    if (useVectorPath())
        denseVector (packed, x, inputs, outputs, bias, bias2, out);
    else
        densePortable (packed, x, inputs, outputs, bias, bias2, out);
}

bool exactInHalf (float value, std::uint16_t& half) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    const auto sign = (std::uint16_t) ((bits >> 16) & 0x8000u);
    const int exponent = (int) ((bits >> 23) & 0xffu) - 127;
    const std::uint32_t mantissa = bits & 0x7fffffu;

    if ((bits & 0x7fffffffu) == 0)
    {
        half = sign;
        return true;
    }
    if (exponent >= -14 && exponent <= 15)
    {
        if ((mantissa & 0x1fffu) != 0)
            return false;
        half = (std::uint16_t) (sign | (std::uint16_t) ((exponent + 15) << 10) | (std::uint16_t) (mantissa >> 13));
        return true;
    }
    if (exponent >= -24 && exponent < -14)
    {
        // A half subnormal: k 2^-24 with k below 1024.
        const std::uint32_t significand = mantissa | 0x800000u;
        const int shift = -1 - exponent;
        if ((significand & ((1u << shift) - 1u)) != 0)
            return false;
        half = (std::uint16_t) (sign | (std::uint16_t) (significand >> shift));
        return true;
    }
    return false; // too large, too small, a float subnormal, infinite or NaN
}

float halfToFloat (std::uint16_t half) noexcept
{
    const std::uint32_t sign = (std::uint32_t) (half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    const std::uint32_t mantissa = half & 0x3ffu;

    std::uint32_t bits;
    if (exponent == 0)
    {
        const float magnitude = (float) mantissa * 5.9604644775390625e-8f; // k 2^-24, exact
        std::memcpy (&bits, &magnitude, sizeof (bits));
        bits |= sign;
    }
    else if (exponent == 31)
        bits = sign | 0x7f800000u | (mantissa << 13);
    else
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);

    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

bool allExactInHalf (const float* values, std::size_t n) noexcept
{
    std::uint16_t half;
    for (std::size_t i = 0; i < n; ++i)
        if (! exactInHalf (values[i], half))
            return false;
    return true;
}

bool useHalfWeights() noexcept
{
    return cpuHalf && useVectorPath() && ! floatWeightsForced.load (std::memory_order_relaxed);
}

void forceFloatWeights (bool floats) noexcept
{
    floatWeightsForced.store (floats, std::memory_order_relaxed);
}

void packRowsHalf (const float* w, int outputs, int inputs, std::uint16_t* packed, int packedInputs, int firstInput) noexcept
{
    for (int o = 0; o < outputs; ++o)
    {
        const int block = o / kBlockOutputs, lane = o % kBlockOutputs;
        std::uint16_t* destination = packed
                                   + ((std::size_t) block * (std::size_t) packedInputs + (std::size_t) firstInput) * kBlockOutputs
                                   + (std::size_t) lane;
        const float* source = w + (std::size_t) o * (std::size_t) inputs;
        for (int i = 0; i < inputs; ++i)
        {
            std::uint16_t half = 0;
            [[maybe_unused]] const bool exact = exactInHalf (source[i], half);
            assert (exact);
            destination[(std::size_t) i * kBlockOutputs] = half;
        }
    }
}

void packRowsAs (bool half, const float* w, int outputs, int inputs, void* packed, int packedInputs, int firstInput) noexcept
{
    if (half)
        packRowsHalf (w, outputs, inputs, static_cast<std::uint16_t*> (packed), packedInputs, firstInput);
    else
        packRows (w, outputs, inputs, static_cast<float*> (packed), packedInputs, firstInput);
}

void dense (PackedMatrix matrix, const float* x, int inputs, int outputs, const float* bias, const float* bias2,
            float* out) noexcept
{
    if (! matrix.half)
        dense (static_cast<const float*> (matrix.data), x, inputs, outputs, bias, bias2, out);
    else if (useVectorPath() && cpuHalf)
        denseVector (static_cast<const std::uint16_t*> (matrix.data), x, inputs, outputs, bias, bias2, out);
    else
        densePortable (static_cast<const std::uint16_t*> (matrix.data), x, inputs, outputs, bias, bias2, out);
}

void denseInOrder (const float* packed, const float* x, int inputs, int outputs, float* out) noexcept
{
    if (useVectorPath())
        denseInOrderVector (packed, x, inputs, outputs, out);
    else
        densePortable (packed, x, inputs, outputs, nullptr, nullptr, out);
}

float dot (const float* a, const float* b, int n) noexcept
{
    return useVectorPath() ? dotVector (a, b, n) : dotPortable (a, b, n);
}

void sigmoid (float* values, int n) noexcept
{
    if (useVectorPath())
        sigmoidVector (values, n);
    else
        for (int i = 0; i < n; ++i)
            values[i] = 1.0f / (1.0f + std::exp (-values[i]));
}

void tanh (float* values, int n) noexcept
{
    if (useVectorPath())
        tanhVector (values, n);
    else
        for (int i = 0; i < n; ++i)
            values[i] = std::tanh (values[i]);
}

void twoSlope (float* values, int channels, int width, const TwoSlope& unit) noexcept
{
    if (useVectorPath())
        twoSlopeVector (values, channels, width, unit);
    else
        twoSlopePortable (values, channels, width, unit);
}

void convolveRows (const float* weight, const float* bias, const float* tapRows, int rows, int paddedWidth,
                   int outChannels, int outWidth, float* out, const TwoSlope* unit, const float* weightByRow) noexcept
{
    if (useVectorPath() && wideAllowed.load (std::memory_order_relaxed))
    {
        // The wide versions apply the unit as they store their sums.
        if (weightByRow != nullptr && outWidth <= kNarrowWidth)
            convolveNarrow (weight, weightByRow, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out, unit);
        else
            convolveWide (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out, unit);
        return;
    }

    if (useVectorPath())
        convolveVector (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out);
    else
        convolvePortable (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out);
    if (unit != nullptr)
        twoSlope (out, outChannels, outWidth, *unit);
}

void temporalBlock (float* map, float* past, int channels, int width, const float* delayedTaps, const float* currentTaps,
                    const float* bias, const float* negSlope, const float* shift, const float* posSlope,
                    float* scratch) noexcept
{
    if (useVectorPath() && wideAllowed.load (std::memory_order_relaxed))
        temporalBlockWide (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope);
    else if (useVectorPath())
        temporalBlockVector (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope);
    else
        temporalBlockPortable (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope, scratch);
}

} // namespace pse::kernels
