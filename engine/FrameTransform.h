#pragma once

#include <kiss_fft.h>

#include <memory>
#include <vector>

namespace pse
{

/** Forward DFT of one real analysis frame of any length N, without allocating per frame.

    KISS FFT handles factors 2, 3, 4 and 5 in place, but for any other prime factor it allocates
    scratch memory on every transform (at 44.1 and 88.2 kHz, 32 ms frames are 1411 = 17 x 83 and
    2822 samples). For such lengths the transform is computed as a chirp convolution
    (Bluestein): the frame times a chirp, convolved with the conjugate chirp through two KISS
    transforms of a length with small factors only, times the chirp again. The result is the
    same unscaled DFT up to single-precision rounding.
*/
class FrameTransform
{
public:
    /** Prepares for frames of n samples; allocates. Returns false if memory runs out. */
    bool prepare (int n);

    void clear();

    /** True when n has no prime factor above 5, so KISS FFT of size n needs no scratch. */
    static bool hasSmallFactorsOnly (int n) noexcept;

    /** Bins 0..N-1 of the frame's DFT into spectrum (N values). direct is a KISS FFT state of
        size N, used when N has small factors only. Allocates nothing.
    */
    void forward (const float* frame, kiss_fft_state* direct, kiss_fft_cpx* spectrum) noexcept;

private:
    struct Deleter
    {
        void operator() (kiss_fft_state* state) const noexcept { kiss_fft_free (state); }
    };

    int frameLength = 0;
    bool useChirp = false;
    std::unique_ptr<kiss_fft_state, Deleter> forwardState, inverseState;
    std::vector<kiss_fft_cpx> chirp;          // exp (-i pi n^2 / N), n = 0..N-1
    std::vector<kiss_fft_cpx> filterSpectrum; // transform of the conjugate chirp, scaled by 1 / M
    std::vector<kiss_fft_cpx> work, workSpectrum; // complex input and its transform
};

} // namespace pse
