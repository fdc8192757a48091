/*
 * Sends each kernel call to its AVX-512, AVX2 or portable version. The CPU features and the
 * environment are read once, during static initialisation, into constants that the test hooks can
 * narrow but never exceed. The choice is made anew on each call from atomic flags, so a hook takes
 * effect at the next call without rebuilding anything. Packed matrices are the exception: their
 * storage is fixed when they are packed, and dense follows the storage it is given.
 */
#include "VectorKernels.h"

#include "KernelVariants.h"

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Which version of each kernel runs: the CPU's features, the environment and the test hooks
// decide here; the versions themselves are in the VectorKernels*.cpp files by instruction set.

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
        // Unset, empty and exactly "0" all leave the vector path on; other text, even "00", asks
        // for the portable one.
        return value != nullptr && *value != '\0' && std::strcmp (value, "0") != 0;
    }

    const bool cpuVector = detectCpu();
    const bool startupChoice = cpuVector && ! environmentAsksForPortable();
    // The constants above must stay in this order, since each is initialised from those before it.
    // Relaxed access is enough for the flag because it only selects a version and publishes no
    // other data.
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
    // wideAllowed ignores the portable choice, so it has to be combined with useVectorPath: after
    // forcePortablePath (true) it may still be true.
    return useVectorPath() && wideAllowed.load (std::memory_order_relaxed);
}

void dense (const float* packed, const float* x, int inputs, int outputs, const float* bias, const float* bias2,
            float* out) noexcept
{
    if (useVectorPath())
        detail::denseVector (packed, x, inputs, outputs, bias, bias2, out);
    else
        detail::densePortable (packed, x, inputs, outputs, bias, bias2, out);
}

bool useHalfWeights() noexcept
{
    return cpuHalf && useVectorPath() && ! floatWeightsForced.load (std::memory_order_relaxed);
}

void forceFloatWeights (bool floats) noexcept
{
    floatWeightsForced.store (floats, std::memory_order_relaxed);
}

void dense (PackedMatrix matrix, const float* x, int inputs, int outputs, const float* bias, const float* bias2,
            float* out) noexcept
{
    // The storage decides first, as halves can't be read as floats. floatWeightsForced plays no
    // part here: it affects later packing, and a matrix already in halves must still work. On a
    // CPU with AVX2 but no F16C, halves go to the portable version.
    if (! matrix.half)
        dense (static_cast<const float*> (matrix.data), x, inputs, outputs, bias, bias2, out);
    else if (useVectorPath() && cpuHalf)
        detail::denseVector (static_cast<const std::uint16_t*> (matrix.data), x, inputs, outputs, bias, bias2, out);
    else
        detail::densePortable (static_cast<const std::uint16_t*> (matrix.data), x, inputs, outputs, bias, bias2, out);
}

void denseInOrder (const float* packed, const float* x, int inputs, int outputs, float* out) noexcept
{
    // denseVector won't do here, because it sums even and odd inputs apart and fuses its
    // multiply-adds, which changes the rounding.
    if (useVectorPath())
        detail::denseInOrderVector (packed, x, inputs, outputs, out);
    else
        detail::densePortable (packed, x, inputs, outputs, nullptr, nullptr, out);
}

float dot (const float* a, const float* b, int n) noexcept
{
    // The vector version with n = 45 takes 32 products in four registers, 8 more in the first, and
    // adds the last 5 one by one.
    return useVectorPath() ? detail::dotVector (a, b, n) : detail::dotPortable (a, b, n);
}

void sigmoid (float* values, int n) noexcept
{
    // The vector version handles groups of eight and leaves the rest to std::exp: of 20 values the
    // last 4 take that route, so equal inputs may differ in their last bits by position.
    if (useVectorPath())
        detail::sigmoidVector (values, n);
    else
        detail::sigmoidPortable (values, n);
}

void tanh (float* values, int n) noexcept
{
    if (useVectorPath())
        detail::tanhVector (values, n);
    else
        detail::tanhPortable (values, n);
}

void twoSlope (float* values, int channels, int width, const TwoSlope& unit) noexcept
{
    if (useVectorPath())
        detail::twoSlopeVector (values, channels, width, unit);
    else
        detail::twoSlopePortable (values, channels, width, unit);
}

void convolveRows (const float* weight, const float* bias, const float* tapRows, int rows, int paddedWidth,
                   int outChannels, int outWidth, float* out, const TwoSlope* unit, const float* weightByRow) noexcept
{
    // With weights by row, a width of 8 takes the narrow version and 9 the wide one; without them
    // every width takes the wide one.
    if (useVectorPath() && wideAllowed.load (std::memory_order_relaxed))
    {
        // The wide versions apply the unit as they store their sums.
        if (weightByRow != nullptr && outWidth <= kNarrowWidth)
            detail::convolveNarrow (weight, weightByRow, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out, unit);
        else
            detail::convolveWide (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out, unit);
        // Going on from here would apply the unit a second time.
        return;
    }

    if (useVectorPath())
        detail::convolveVector (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out);
    else
        detail::convolvePortable (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out);
    if (unit != nullptr)
        twoSlope (out, outChannels, outWidth, *unit);
}

void temporalBlock (float* map, float* past, int channels, int width, const float* delayedTaps, const float* currentTaps,
                    const float* bias, const float* negSlope, const float* shift, const float* posSlope,
                    float* scratch) noexcept
{
    // Only the portable version is given scratch. The width must be at least 2 because the AVX2
    // version reads the second position of each row before anything else.
    if (useVectorPath() && wideAllowed.load (std::memory_order_relaxed))
        detail::temporalBlockWide (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope);
    else if (useVectorPath())
        detail::temporalBlockVector (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope);
    else
        detail::temporalBlockPortable (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope, scratch);
}

void splitStrideTwo (const float* source, float* tap0, float* tap1, float* tap2, int count) noexcept
{
    // With a count of 10 the vector version does eight positions at once and the last two singly;
    // tap 2 at position 7, source[16], is filled in between.
    if (useVectorPath())
        detail::splitStrideTwoVector (source, tap0, tap1, tap2, count);
    else
        detail::splitStrideTwoPortable (source, tap0, tap1, tap2, count);
}

void liteBank (const LiteBank& bank, float* samples, int numSamples, int& rampRemaining) noexcept
{
    // rampRemaining drops by one per sample until it is 0, so a ramp can span calls: 100 left
    // before a block of 64 samples leaves 36 for the next.
    if (useVectorPath())
        detail::liteBankVector (bank, samples, numSamples, rampRemaining);
    else
        detail::liteBankPortable (bank, samples, numSamples, rampRemaining);
}

void bellCascade (float* samples, int numSamples, int rampSamples, const BellCascade& bells) noexcept
{
    // There is no portable fallback here, and the assert vanishes in builds with NDEBUG, so the
    // caller must make the check. The cascade runs whole groups of eight bells: numBands = 20
    // would filter through 16 only. rampSamples is passed by value, so the caller keeps count of a
    // ramp longer than the block.
    assert (useVectorPath());
    detail::bellCascadeVector (samples, numSamples, rampSamples, bells);
}

} // namespace pse::kernels
