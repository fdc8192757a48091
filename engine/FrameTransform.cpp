/*
 * Turns a real audio frame into its spectrum by one of three routes, chosen once per length. Even
 * lengths built from 2, 3 and 5 use the KISS real transform, odd ones a complex transform with the
 * caller's state, and other lengths a chirp convolution. The set-up step allocates the states and
 * buffers, so it must succeed before a transform runs. Transforms overwrite the shared work
 * buffers, so one object serves one caller at a time.
 */
#include "FrameTransform.h"

#include <cmath>

namespace pse
{

// Divides out every 2, 3 and 5: 360 ends at 1 and passes, 14 ends at 7 and fails.
bool FrameTransform::hasSmallFactorsOnly (int n) noexcept
{
    if (n < 1)
        return false;

    for (int factor : { 2, 3, 5 })
        while (n % factor == 0)
            n /= factor;

    return n == 1;
}

void FrameTransform::clear()
{
    frameLength = 0;
    useChirp = false;
    realState.reset();
    forwardState.reset();
    inverseState.reset();
    chirp.clear();
    filterSpectrum.clear();
    work.clear();
    workSpectrum.clear();
}

bool FrameTransform::prepare (int n)
{
    clear();
    frameLength = n;
    useChirp = ! hasSmallFactorsOnly (n);

    if (! useChirp)
    {
        if (n % 2 == 0)
        {
            realState.reset (kiss_fftr_alloc (n, 0, nullptr, nullptr));
            if (realState == nullptr)
            {
                clear();
                return false;
            }
            return true;
        }
        work.assign ((size_t) n, kiss_fft_cpx { 0.0f, 0.0f });
        return true;
    }

    // Only bins 0..N/2 are wanted, so the linear convolution of N chirp-weighted samples with
    // the chirp taps -(N - 1)..N/2 must not wrap for those outputs: M >= N + N/2.
    const int wanted = n / 2 + 1;
    // For n = 7, wanted is 4 and m must be at least 10.
    const int m = kiss_fft_next_fast_size (n + wanted - 1);
    forwardState.reset (kiss_fft_alloc (m, 0, nullptr, nullptr));
    inverseState.reset (kiss_fft_alloc (m, 1, nullptr, nullptr));
    if (forwardState == nullptr || inverseState == nullptr)
    {
        clear();
        return false;
    }

    // Chirp angles from n^2 mod 2N in integers: pi n^2 / N itself loses its precision in floats.
    chirp.resize ((size_t) n);
    std::vector<kiss_fft_cpx> filter ((size_t) m, kiss_fft_cpx { 0.0f, 0.0f });
    for (int k = 0; k < n; ++k)
    {
        // The cast comes before the product so that k * k cannot overflow int. With n = 7 and k =
        // 6, 36 mod 14 gives 8.
        const auto square = (long long) k * k % (2LL * n);
        const double angle = M_PI * (double) square / (double) n;
        chirp[(size_t) k] = { (float) std::cos (angle), (float) -std::sin (angle) };

        // KISS leaves its inverse unscaled, so the taps carry the 1/m.
        const kiss_fft_cpx tap { (float) (std::cos (angle) / m), (float) (std::sin (angle) / m) };
        if (k < wanted)
            filter[(size_t) k] = tap;
        // Negative taps wrap to the end. With n = 7 and m = 10 they fill slots 4 to 9, just clear
        // of 0 to 3.
        if (k > 0)
            filter[(size_t) (m - k)] = tap;
    }

    filterSpectrum.resize ((size_t) m);
    kiss_fft (forwardState.get(), filter.data(), filterSpectrum.data());
    work.assign ((size_t) m, kiss_fft_cpx { 0.0f, 0.0f });
    workSpectrum.assign ((size_t) m, kiss_fft_cpx { 0.0f, 0.0f });
    return true;
}

void FrameTransform::forward (const float* frame, kiss_fft_state* direct, kiss_fft_cpx* spectrum) noexcept
{
    if (realState != nullptr)
    {
        kiss_fftr (realState.get(), frame, spectrum);
        return;
    }

    if (! useChirp)
    {
        // Out of place: KISS FFT would allocate a copy for an in-place transform.
        for (size_t k = 0; k < (size_t) frameLength; ++k)
            work[k] = { frame[k], 0.0f };
        // This route writes all frameLength bins, not just the lower half, so spectrum needs room
        // for them.
        kiss_fft (direct, work.data(), spectrum);
        return;
    }

    const auto m = work.size();
    for (size_t k = 0; k < (size_t) frameLength; ++k)
        work[k] = { frame[k] * chirp[k].r, frame[k] * chirp[k].i };
    // The previous call left its convolution here, so the padding must be zeroed each time.
    for (size_t k = (size_t) frameLength; k < m; ++k)
        work[k] = { 0.0f, 0.0f };

    kiss_fft (forwardState.get(), work.data(), workSpectrum.data());

    for (size_t k = 0; k < m; ++k)
    {
        const auto a = workSpectrum[k];
        const auto b = filterSpectrum[k];
        workSpectrum[k] = { a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r };
    }

    kiss_fft (inverseState.get(), workSpectrum.data(), work.data());

    for (size_t k = 0; k <= (size_t) frameLength / 2; ++k)
    {
        const auto c = work[k];
        const auto w = chirp[k];
        spectrum[k] = { c.r * w.r - c.i * w.i, c.r * w.i + c.i * w.r };
    }
}

} // namespace pse
