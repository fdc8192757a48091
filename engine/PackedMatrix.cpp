/*
 * Rearranges row-major weight matrices into interleaved groups of 32 outputs and decides whether a
 * float survives storage in 16 bits. One template does the index arithmetic for both storages, and
 * the entry points differ only in the conversion they hand it. Check the values with
 * allExactInHalf before packing halves, because the packing itself tests exactness only in an
 * assert.
 */
#include "PackedMatrix.h"

#include <cassert>

namespace pse::kernels
{

namespace
{
    /** packRows with each weight stored as convert gives it. */
    template <typename Weight, typename Convert>
    void packRowsWith (const float* w, int outputs, int inputs, Weight* packed, int packedInputs, int firstInput,
                       Convert convert) noexcept
    {
        for (int o = 0; o < outputs; ++o)
        {
            // Output 70 lands in group 2, lane 6. With packedInputs 256 and firstInput 128 its
            // first weight goes to index (2 * 256 + 128) * 32 + 6 = 20486, and its further inputs
            // follow 32 apart.
            const int block = o / kBlockOutputs, lane = o % kBlockOutputs;
            Weight* destination = packed
                                + ((std::size_t) block * (std::size_t) packedInputs + (std::size_t) firstInput) * kBlockOutputs
                                + (std::size_t) lane;
            const float* source = w + (std::size_t) o * (std::size_t) inputs;
            for (int i = 0; i < inputs; ++i)
                destination[(std::size_t) i * kBlockOutputs] = convert (source[i]);
        }
    }
} // namespace

void packRows (const float* w, int outputs, int inputs, float* packed, int packedInputs, int firstInput) noexcept
{
    packRowsWith (w, outputs, inputs, packed, packedInputs, firstInput, [] (float value) { return value; });
}

void packRowsHalf (const float* w, int outputs, int inputs, std::uint16_t* packed, int packedInputs, int firstInput) noexcept
{
    packRowsWith (w, outputs, inputs, packed, packedInputs, firstInput,
                  [] (float value) {
                      // exactInHalf leaves half untouched when it fails, so with asserts compiled
                      // out an inexact weight is stored as zero, not rounded.
                      std::uint16_t half = 0;
                      [[maybe_unused]] const bool exact = exactInHalf (value, half);
                      assert (exact);
                      return half;
                  });
}

void packRowsAs (bool half, const float* w, int outputs, int inputs, void* packed, int packedInputs, int firstInput) noexcept
{
    if (half)
        packRowsHalf (w, outputs, inputs, static_cast<std::uint16_t*> (packed), packedInputs, firstInput);
    else
        packRows (w, outputs, inputs, static_cast<float*> (packed), packedInputs, firstInput);
}

bool exactInHalf (float value, std::uint16_t& half) noexcept
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    const auto sign = (std::uint16_t) ((bits >> 16) & 0x8000u);
    const int exponent = (int) ((bits >> 23) & 0xffu) - 127;
    const std::uint32_t mantissa = bits & 0x7fffffu;

    // Both zeros are exact; the sign is kept, so -0.0f becomes 0x8000.
    if ((bits & 0x7fffffffu) == 0)
    {
        half = sign;
        return true;
    }
    if (exponent >= -14 && exponent <= 15)
    {
        // A half keeps the top 10 of the 23 mantissa bits, so the low 13 must be zero. 1.5f has
        // exponent 0 and mantissa 0x400000, which gives 0x3c00 | 0x200 = 0x3e00.
        if ((mantissa & 0x1fffu) != 0)
            return false;
        half = (std::uint16_t) (sign | (std::uint16_t) ((exponent + 15) << 10) | (std::uint16_t) (mantissa >> 13));
        return true;
    }
    if (exponent >= -24 && exponent < -14)
    {
        // A half subnormal: k 2^-24 with k below 1024.
        const std::uint32_t significand = mantissa | 0x800000u;
        // The value is significand * 2^(exponent - 23), so k is the significand shifted right by
        // -1 - exponent: 14 places for 2^-15 (k = 512), 23 for 2^-24 (k = 1).
        const int shift = -1 - exponent;
        if ((significand & ((1u << shift) - 1u)) != 0)
            return false;
        half = (std::uint16_t) (sign | (std::uint16_t) (significand >> shift));
        return true;
    }
    return false; // too large, too small, a float subnormal, infinite or NaN
}

bool allExactInHalf (const float* values, std::size_t n) noexcept
{
    std::uint16_t half;
    // Stops at the first inexact value; an empty range counts as exact.
    for (std::size_t i = 0; i < n; ++i)
        if (! exactInHalf (values[i], half))
            return false;
    return true;
}

} // namespace pse::kernels
