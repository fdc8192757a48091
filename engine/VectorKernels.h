#pragma once

#include "PackedMatrix.h"

#include <cstddef>
#include <cstdint>

namespace pse::kernels
{

/** The engines' dense, recurrent and convolution products and their output filter banks, each
    in two versions: a portable one that any x86-64 runs, and one with AVX2 and FMA that is
    chosen at run time when the CPU has both (the Full engine's bell cascade keeps its portable
    version in the engine, as its one-sample loop). No build flag asks for either instruction set: the vector functions carry their
    own target attributes and are only called after the CPU check.

    The two versions add in different orders (and the vector one rounds each multiply-add
    once), so their results differ in the last bits only.

    The convolution and the temporal block also have an AVX-512 version, taken instead of the
    AVX2 one where the CPU has AVX-512F: it does each element's operations in the AVX2 order,
    so it gives the same values to the bit, and the portable choice above still applies.
*/

/** True when the CPU runs AVX2 and FMA. */
bool cpuHasVectorPath() noexcept;

/** True when the AVX2/FMA versions are in use: the CPU has them, the environment variable
    SONOLVE_PORTABLE_KERNELS was not set (to anything but "0") when the program started, and
    forcePortablePath has not switched them off.
*/
bool useVectorPath() noexcept;

/** Test hook: true makes every engine use the portable versions from its next call on, false
    returns to the choice made at start-up (the vector versions where the CPU has them, unless
    the environment variable asked for the portable ones).
*/
void forcePortablePath (bool portable) noexcept;

/** Test hook: true keeps the kernels that have an AVX-512 version (one that gives the AVX2
    version's values to the bit) on their AVX2 version; false returns to the start-up choice. */
void forceAvx2Path (bool avx2) noexcept;

/** True when the kernels that have an AVX-512 version run it: the vector path is in use, the
    CPU has AVX-512F and forceAvx2Path has not held them back. */
bool useWidePath() noexcept;

/** out[o] = (sum_i W[o][i] x[i] + bias[o]) + bias2[o] for o < outputs, W packed by packRows
    (PackedMatrix.h) with `inputs` inputs per row; bias and bias2 may be null. out must not
    alias x.
*/
void dense (const float* packed, const float* x, int inputs, int outputs, const float* bias, const float* bias2,
            float* out) noexcept;

/** True when half-precision matrices are worth packing: the vector path is in use and the CPU
    widens halves in one instruction (F16C), and no test asked for float copies. Decided where
    a model loads; a matrix packed either way stays correct on both paths. */
bool useHalfWeights() noexcept;

/** Test hook: true makes models loaded from now on keep float copies only; false returns to
    the start-up choice. */
void forceFloatWeights (bool floats) noexcept;

/** dense on a matrix in either storage: the same values to the bit as dense on a float copy. */
void dense (PackedMatrix matrix, const float* x, int inputs, int outputs, const float* bias, const float* bias2,
            float* out) noexcept;

/** out[o] = sum_i W[o][i] x[i], summed from i = 0 on in order with a separate rounding after
    each product and each sum, on both paths: the same values to the bit as the plain loop
    `sum += w[i] * x[i]`. W packed by packRows; out must not alias x. */
void denseInOrder (const float* packed, const float* x, int inputs, int outputs, float* out) noexcept;

/** sum_i a[i] b[i]: in order from i = 0 on the portable path, in 32 partial sums on the vector
    path. */
float dot (const float* a, const float* b, int n) noexcept;

/** values[i] = 1 / (1 + exp (-values[i])). The portable path calls std::exp; the vector path
    uses an exponential accurate to about one unit in the last place, so the two differ in the
    last bits. */
void sigmoid (float* values, int n) noexcept;

/** values[i] = tanh (values[i]): std::tanh on the portable path; on the vector path a
    polynomial below 0.625 in magnitude and 1 - 2 / (exp (2 |x|) + 1) above, within a few units
    in the last place. */
void tanh (float* values, int n) noexcept;

/** A two-slope unit per channel: with x = v + bias[c],
        v' = (x < 0 ? negSlope[c] : posSlope[c]) x + shift[c]
    (a product, then a sum: the same values to the bit on every path). */
struct TwoSlope
{
    const float* bias = nullptr;
    const float* negSlope = nullptr;
    const float* shift = nullptr;
    const float* posSlope = nullptr;
};

/** The unit over channels x width values in place, row by row. */
void twoSlope (float* values, int channels, int width, const TwoSlope& unit) noexcept;

/** Rows this short are convolved sixteen channels at a time, from the weights by row. */
constexpr int kNarrowWidth = 8;

/** The encoder's convolution after its taps have been gathered into rows:
        out[o * outWidth + w] = bias[o] + sum_r weight[o * rows + r] * tapRows[r * paddedWidth + w]
    for w < outWidth (bias may be null). paddedWidth is a multiple of 16, at least outWidth; the
    rows' padding is read but its results are dropped. With a unit, each output channel's values
    then pass through it, as twoSlope would give them. weightByRow, when given, holds the same
    weights by row (weightByRow[r * outChannels + o]); rows of at most kNarrowWidth positions may
    then be computed from it, with the same values.
*/
void convolveRows (const float* weight, const float* bias, const float* tapRows, int rows, int paddedWidth,
                   int outChannels, int outWidth, float* out, const TwoSlope* unit = nullptr,
                   const float* weightByRow = nullptr) noexcept;

/** The Full network's temporal block over a map of channels x width (width at least 2), in
    place. For each channel c and position w, with zero beyond the row's edges:
        m = sum_k delayedTaps[3 c + k] past[w - 1 + k]  +  sum_k currentTaps[3 c + k] map[w - 1 + k]
    (the six products added in that order), x = m + bias[c],
        map[w] += (x < 0 ? negSlope[c] : posSlope[c]) x + shift[c],
    and past[w] takes map[w] as it was before. scratch holds width floats (portable path only).
    Unlike the products above, both paths give the same values to the bit.
*/
void temporalBlock (float* map, float* past, int channels, int width, const float* delayedTaps, const float* currentTaps,
                    const float* bias, const float* negSlope, const float* shift, const float* posSlope,
                    float* scratch) noexcept;

/** The three stride-2 tap rows of one input channel: tap k at position w is source[2 w + k], for
    count positions (taps 0 and 2 are the even samples, one apart). The vector path reads the
    source up to 2 w + 15 for the last group of eight. Copies only: the same values on both
    paths. */
void splitStrideTwo (const float* source, float* tap0, float* tap1, float* tap2, int count) noexcept;

/** The Lite engine's output filter bank: kLiteBands resonators in transposed direct form II on
    the same input, whose weighted sum (plus a broadband part) is taken from the input. */
constexpr int kLiteBands = 24;

struct LiteBank
{
    float* weights; // the removal weights: broadband first, then one per band (kLiteBands + 1)
    const float* increments; // added to the weights on each of the next rampRemaining samples
    const float *b0, *b1, *b2, *a1, *a2;
    float *state1, *state2;
};

/** Filters the samples in place through the bank, advancing its weight ramp and its states.
    Both paths do the same operations in the same order: the same values to the bit. */
void liteBank (const LiteBank& bank, float* samples, int numSamples, int& rampRemaining) noexcept;

/** The Full engine's output filter: numBands state-variable bells in series (a multiple of 8),
    band 0 first, with their coefficients, the increments that ramp them, and their states. */
struct BellCascade
{
    float *mix, *a1, *a2, *a3;
    const float *mixStep, *a1Step, *a2Step, *a3Step;
    float *state1, *state2;
    int numBands;
};

/** The cascade over a block, its coefficients ramped on the first rampSamples samples: the AVX2
    version of the Full engine's own one-sample loop, which is the portable version, and the
    same values to the bit as that loop. Vector path only: call it where useVectorPath(). */
void bellCascade (float* samples, int numSamples, int rampSamples, const BellCascade& bells) noexcept;

} // namespace pse::kernels
