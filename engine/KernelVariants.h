/*
 * Lets the same kernels exist in portable, AVX2 and AVX-512F form, each compiled for its own
 * target whatever the rest of the build assumes. A targeted function may be entered only on a
 * processor with those instructions, so the choice has to be made before the call. Versions of one
 * kernel keep the order of their common arguments, but the lists can differ: some take a scratch
 * buffer, a two-slope unit or a second weight layout that others do without.
 */
#pragma once

#include "VectorKernels.h"

#include <cstdint>

// The kernels' versions by instruction set, for the dispatch in VectorKernels.cpp to choose from:
// VectorKernelsPortable.cpp, VectorKernelsAvx2.cpp and VectorKernelsAvx512.cpp. Only those files
// include this header.

// Every declaration carries its definition's target: GCC would take a declaration without it
// for a different version of the function.
#define PSE_VECTOR_TARGET __attribute__ ((target ("avx2,fma")))
// F16C adds the conversion between half and single precision that half weights need.
#define PSE_HALF_TARGET __attribute__ ((target ("avx2,fma,f16c")))
// AVX2 and FMA stay enabled beside AVX-512F, so these functions can also call the AVX2 versions,
// such as temporalBlockRowVector.
#define PSE_WIDE_TARGET __attribute__ ((target ("avx512f,avx2,fma")))

namespace pse::kernels::detail
{

// Portable --------------------------------------------------------------------------------------

/** For float and std::uint16_t (half) weights. */
template <typename Weight>
void densePortable (const Weight* packed, const float* x, int inputs, int outputs, const float* bias, const float* bias2,
                    float* out) noexcept;

// Both arrays hold n floats and are only read.
float dotPortable (const float* a, const float* b, int n) noexcept;
// Works in place, like the tanh and two-slope kernels: the inputs are gone afterwards, so a caller
// that needs them keeps a copy.
void sigmoidPortable (float* values, int n) noexcept;
void tanhPortable (float* values, int n) noexcept;
void twoSlopePortable (float* values, int channels, int width, const TwoSlope& unit) noexcept;
// Takes no two-slope unit, unlike the AVX-512 versions, so a layer's unit has to be applied
// separately after it.
void convolvePortable (const float* weight, const float* bias, const float* tapRows, int rows, int paddedWidth,
                       int outChannels, int outWidth, float* outputs) noexcept;
// map and past are both writable. scratch is the caller's, so nothing need be allocated per frame;
// the AVX2 and AVX-512 versions do without it.
void temporalBlockPortable (float* map, float* past, int channels, int width, const float* delayedTaps,
                            const float* currentTaps, const float* bias, const float* negSlope, const float* shift,
                            const float* posSlope, float* scratch) noexcept;
// Tap k at position w is source[2 * w + k], so count positions span 2 * count + 1 inputs: 255
// positions need 511.
void splitStrideTwoPortable (const float* source, float* tap0, float* tap1, float* tap2, int count) noexcept;
// rampRemaining is passed by reference, so the count can carry over from one block of samples to
// the next.
void liteBankPortable (const LiteBank& bank, float* samples, int numSamples, int& rampRemaining) noexcept;

// AVX2 and FMA ----------------------------------------------------------------------------------

/** For float and std::uint16_t (half) weights; halves need F16C. */
template <typename Weight>
PSE_HALF_TARGET void denseVector (const Weight* packed, const float* x, int inputs, int outputs, const float* bias,
                                  const float* bias2, float* out) noexcept;

// Float weights only and no bias arguments, unlike denseVector.
PSE_VECTOR_TARGET void denseInOrderVector (const float* packed, const float* x, int inputs, int outputs, float* out) noexcept;
PSE_VECTOR_TARGET float dotVector (const float* a, const float* b, int n) noexcept;
PSE_VECTOR_TARGET void sigmoidVector (float* values, int n) noexcept;
PSE_VECTOR_TARGET void tanhVector (float* values, int n) noexcept;
PSE_VECTOR_TARGET void twoSlopeVector (float* values, int channels, int width, const TwoSlope& unit) noexcept;
PSE_VECTOR_TARGET void convolveVector (const float* weight, const float* bias, const float* tapRows, int rows,
                                       int paddedWidth, int outChannels, int outWidth, float* outputs) noexcept;

/** One channel's row of the temporal block (the AVX-512 version takes it for short rows). */
PSE_VECTOR_TARGET void temporalBlockRowVector (float* h, float* cur, int width, const float* a, const float* b,
                                               float offset, float below, float above, float after) noexcept;
PSE_VECTOR_TARGET void temporalBlockVector (float* map, float* past, int channels, int width, const float* delayedTaps,
                                            const float* currentTaps, const float* bias, const float* negSlope,
                                            const float* shift, const float* posSlope) noexcept;
PSE_VECTOR_TARGET void splitStrideTwoVector (const float* source, float* tap0, float* tap1, float* tap2, int count) noexcept;
PSE_VECTOR_TARGET void liteBankVector (const LiteBank& bank, float* samples, int numSamples, int& rampRemaining) noexcept;
// Takes the ramp length by value, so the caller has to keep its own count between calls.
PSE_VECTOR_TARGET void bellCascadeVector (float* samples, int numSamples, int rampSamples, const BellCascade& bells) noexcept;

// AVX-512F --------------------------------------------------------------------------------------

PSE_WIDE_TARGET void convolveWide (const float* weight, const float* bias, const float* tapRows, int rows,
                                   int paddedWidth, int outChannels, int outWidth, float* outputs,
                                   const TwoSlope* unit) noexcept;
// Takes the weights in both orders; weightByRow is the transposed copy FullNetwork makes only for
// layers of narrow rows, and null elsewhere.
PSE_WIDE_TARGET void convolveNarrow (const float* weight, const float* weightByRow, const float* bias,
                                     const float* tapRows, int rows, int paddedWidth, int outChannels, int outWidth,
                                     float* outputs, const TwoSlope* unit) noexcept;
PSE_WIDE_TARGET void temporalBlockWide (float* map, float* past, int channels, int width, const float* delayedTaps,
                                        const float* currentTaps, const float* bias, const float* negSlope,
                                        const float* shift, const float* posSlope) noexcept;

} // namespace pse::kernels::detail
