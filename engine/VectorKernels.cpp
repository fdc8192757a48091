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
        detail::denseVector (packed, x, inputs, outputs, bias, bias2, out);
    else
        detail::densePortable (packed, x, inputs, outputs, bias, bias2, out);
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
        detail::denseVector (static_cast<const std::uint16_t*> (matrix.data), x, inputs, outputs, bias, bias2, out);
    else
        detail::densePortable (static_cast<const std::uint16_t*> (matrix.data), x, inputs, outputs, bias, bias2, out);
}

void denseInOrder (const float* packed, const float* x, int inputs, int outputs, float* out) noexcept
{
    if (useVectorPath())
        detail::denseInOrderVector (packed, x, inputs, outputs, out);
    else
        detail::densePortable (packed, x, inputs, outputs, nullptr, nullptr, out);
}

float dot (const float* a, const float* b, int n) noexcept
{
    return useVectorPath() ? detail::dotVector (a, b, n) : detail::dotPortable (a, b, n);
}

void sigmoid (float* values, int n) noexcept
{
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
    if (useVectorPath() && wideAllowed.load (std::memory_order_relaxed))
    {
        // The wide versions apply the unit as they store their sums.
        if (weightByRow != nullptr && outWidth <= kNarrowWidth)
            detail::convolveNarrow (weight, weightByRow, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out, unit);
        else
            detail::convolveWide (weight, bias, tapRows, rows, paddedWidth, outChannels, outWidth, out, unit);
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
    if (useVectorPath() && wideAllowed.load (std::memory_order_relaxed))
        detail::temporalBlockWide (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope);
    else if (useVectorPath())
        detail::temporalBlockVector (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope);
    else
        detail::temporalBlockPortable (map, past, channels, width, delayedTaps, currentTaps, bias, negSlope, shift, posSlope, scratch);
}

} // namespace pse::kernels
