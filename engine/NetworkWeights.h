#pragma once

#include "PackedMatrix.h"
#include "SharedWeights.h"
#include "VectorKernels.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace pse
{

/** Hands out consecutive slices of a network's weight array: its tensors in file order, then
    the packed copies of its matrices. */
class WeightCursor
{
public:
    explicit WeightCursor (const float* start) noexcept : next (start) {}

    const float* take (std::size_t count) noexcept
    {
        const float* start = next;
        next += count;
        return start;
    }

    /** The room of a packed matrix of this shape, in halves or in floats. */
    kernels::PackedMatrix takePacked (int outputs, int inputs, bool half) noexcept
    {
        return { take (kernels::packedFloats (outputs, inputs, half)), half };
    }

private:
    const float* next;
};

/** Packs the row-major matrix w into columns [firstInput, firstInput + inputs) of the packed
    matrix `placed`, which a network's pointInto (base, ...) has placed inside base. */
inline void packInPlace (float* base, kernels::PackedMatrix placed, const float* w, int outputs, int inputs,
                         int packedInputs, int firstInput) noexcept
{
    float* at = base + (static_cast<const float*> (placed.data) - base);
    kernels::packRowsAs (placed.half, w, outputs, inputs, at, packedInputs, firstInput);
}

/** A network's weights in the one array that every network with the same weights shares
    (SharedWeights.h): its floats in file order, then packed copies of its dense and recurrent
    matrices, in halves where every one of their weights is exact in half precision and the
    kernels take halves (PackedMatrix.h).

    The network describes its layout:
        std::size_t packedFloats (bool half) const    floats the packed copies take;
        void pointInto (const float* base, bool half)  points its tensors and packed matrices
                                                       into an array laid out so;
        bool matricesExactInHalf() const               the matrices it packs, once pointed into;
        void packInto (float* base) const              writes the packed copies where the last
                                                       pointInto (base, ...) placed them.

    Returns the shared array with the network pointing into it; half tells the storage chosen.
    Takes SharedWeights' lock: call it where models load, never on the audio thread.
*/
template <typename Network>
SharedWeights::Handle sharePackedWeights (Network& network, std::vector<float> weightsInFileOrder, bool& half)
{
    const std::size_t fileFloats = weightsInFileOrder.size();

    // A network loaded with these weights before has laid out this very array: take it as it is.
    // (Matrices not exact in halves keep floats where halves are used: that copy is not found
    // here, and the path below lays it out again and finds it.)
    half = kernels::useHalfWeights();
    if (auto held = SharedWeights::findByHead (weightsInFileOrder, fileFloats + network.packedFloats (half)))
    {
        network.pointInto (held->data(), half);
        return held;
    }

    auto all = std::move (weightsInFileOrder);

    // Zeroed room for the float copies first: the padding outputs of every packed matrix stay
    // zero, and the halves, if taken, need less.
    half = false;
    all.resize (fileFloats + network.packedFloats (false), 0.0f);
    network.pointInto (all.data(), false);
    if (kernels::useHalfWeights() && network.matricesExactInHalf())
    {
        half = true;
        all.resize (fileFloats + network.packedFloats (true));
        all.shrink_to_fit();
        network.pointInto (all.data(), true);
    }
    network.packInto (all.data());

    auto shared = SharedWeights::share (std::move (all), fileFloats);
    network.pointInto (shared->data(), half);
    return shared;
}

} // namespace pse
