#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace halfprecision
{
/** The half-precision value nearest to value (ties away from zero; magnitudes within the half
    range): what a training rounds its matrices to. Computed without the kernels' conversions,
    so the tests check those against an independent rounding. */
inline float nearestHalf (float value)
{
    if (value == 0.0f)
        return value;
    int exponent = 0;
    std::frexp (value, &exponent); // |value| in [2^(exponent-1), 2^exponent)
    const int quantumExponent = std::max (exponent - 11, -24); // 11 significant bits, or the subnormal step
    return (float) std::ldexp (std::round (std::ldexp ((double) value, -quantumExponent)), quantumExponent);
}

/** Rounds count floats stored little-endian from offset in bytes to their nearest halves. */
inline void roundFloatsToHalves (std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        float value;
        std::memcpy (&value, bytes.data() + offset + 4 * i, 4);
        value = nearestHalf (value);
        std::memcpy (bytes.data() + offset + 4 * i, &value, 4);
    }
}
} // namespace halfprecision
