#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pse::kernels
{

/** Weight matrices are kept in groups of 32 outputs: within a group, the 32 weights of one
    input lie next to each other, so 32 outputs (four registers of eight) are accumulated at
    once and each group's weights are read as one sequential stream. */
constexpr int kBlockOutputs = 32;

constexpr int blockedOutputs (int outputs) noexcept
{
    return (outputs + kBlockOutputs - 1) / kBlockOutputs * kBlockOutputs;
}

/** Floats a packed matrix of this shape takes. */
constexpr std::size_t packedSize (int outputs, int inputs) noexcept
{
    return (std::size_t) blockedOutputs (outputs) * (std::size_t) inputs;
}

/** Copies the row-major matrix w (outputs x inputs) into columns [firstInput, firstInput +
    inputs) of a packed matrix with packedInputs inputs per row:
        packed[(b * packedInputs + firstInput + i) * 32 + j] = w[(32 b + j) * inputs + i].
    Padding outputs of the last group must be zero: pack into a zeroed buffer.
*/
void packRows (const float* w, int outputs, int inputs, float* packed, int packedInputs, int firstInput) noexcept;

/** Half-precision weights. A trained model whose matrices hold only values that a 16-bit
    half represents exactly (its training rounds them so) is packed in halves: a frame then
    reads half the bytes, and a model of two megabytes fits a core's L2 cache. The halves widen
    to the very floats they came from, so the products give the same values to the bit as
    from a float copy. */

/** The half-precision bits of value when it has them exactly (zeros, normals and subnormals of
    half precision); false for anything else, infinities and NaN included. */
bool exactInHalf (float value, std::uint16_t& half) noexcept;

/** The float a half stands for (exact: every half is a float). Inline: the portable products
    widen every weight through it. */
inline float halfToFloat (std::uint16_t half) noexcept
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
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13); // rebias: 127 - 15

    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

/** True when every one of the n values is exact in half precision. */
bool allExactInHalf (const float* values, std::size_t n) noexcept;

/** A packed matrix in floats or in halves. */
struct PackedMatrix
{
    const void* data = nullptr;
    bool half = false;
};

/** Floats of storage a packed matrix of this shape takes, in halves or in floats. */
constexpr std::size_t packedFloats (int outputs, int inputs, bool half) noexcept
{
    return half ? (packedSize (outputs, inputs) + 1) / 2 : packedSize (outputs, inputs);
}

/** packRows into halves; every weight must be exact in half precision (allExactInHalf). */
void packRowsHalf (const float* w, int outputs, int inputs, std::uint16_t* packed, int packedInputs, int firstInput) noexcept;

/** packRowsHalf when half, else packRows, into the storage at packed. */
void packRowsAs (bool half, const float* w, int outputs, int inputs, void* packed, int packedInputs, int firstInput) noexcept;

} // namespace pse::kernels
