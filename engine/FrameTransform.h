#pragma once

#include <kiss_fft.h>
#include <kiss_fftr.h>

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

    Even lengths with small factors only (1024, 1536 and 3072 samples at 32, 48 and 96 kHz) go
    through KISS FFT's real transform: one complex transform of half the length, the even and
    odd samples as its real and imaginary parts, then one pass that separates them. That takes
    about half the time of the complex transform of the whole frame with its zero imaginary
    parts, for the same bins up to single-precision rounding.
*/
class FrameTransform
{
public:
    /** Prepares for frames of n samples; allocates. Returns false if memory runs out. */
    bool prepare (int n);

    void clear();

    /** True when n has no prime factor above 5, so KISS FFT of size n needs no scratch. */
    static bool hasSmallFactorsOnly (int n) noexcept;

    /** Bins 0..N/2 of the frame's DFT into spectrum, which holds N values (the others, the
        mirror of these for a real frame, are left as they are or used as scratch). direct is a
        KISS FFT state of size N, used when N is odd with small factors only. Allocates nothing.
    */
    void forward (const float* frame, kiss_fft_state* direct, kiss_fft_cpx* spectrum) noexcept;

private:
    struct Deleter
    {
        void operator() (kiss_fft_state* state) const noexcept { kiss_fft_free (state); }
        void operator() (kiss_fftr_state* state) const noexcept { kiss_fft_free (state); }
    };

    int frameLength = 0;
    bool useChirp = false;
    std::unique_ptr<kiss_fftr_state, Deleter> realState; // set for even lengths with small factors
    std::unique_ptr<kiss_fft_state, Deleter> forwardState, inverseState;
    std::vector<kiss_fft_cpx> chirp; // exp (-i pi n^2 / N), n = 0..N-1
    std::vector<kiss_fft_cpx> filterSpectrum; // transform of the conjugate chirp, scaled by 1 / M
    std::vector<kiss_fft_cpx> work, workSpectrum; // complex input and its transform
};

} // namespace pse
