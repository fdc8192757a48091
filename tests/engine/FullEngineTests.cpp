/*
 * Checks the Full engine's analysis against golden records, its model loader, its numeric building
 * blocks and its time-domain filter. FullProbe sits between the engine's two halves: its
 * analyseFrame override sees the frame handed to the analysis and either keeps what the network
 * answers or writes a chosen record in its place, and the filter then follows that record. A test
 * loads and prepares an engine, feeds samples in place through processInBlocks, and judges the
 * changed samples, the kept records or the gain mask. The golden model is read once and shared, so
 * tests that alter it work on a copy.
 */
#include "EngineSignals.h"
#include "FrameTransform.h"
#include "FullNetwork.h"
#include "SNFullDereverbEngine.h"
#include "VectorKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr int kBands = pse::SNFullDereverbEngine::kNumBands;
using Record = std::array<float, kBands>;

// A file that cannot be opened gives an empty vector instead of an error, so tests have to check
// for emptiness before they rely on the contents.
std::vector<std::uint8_t> readBytes (const std::string& path)
{
    std::ifstream file (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>() };
}

std::vector<float> readFloats (const std::string& path)
{
    const auto bytes = readBytes (path);
    // The division rounds down, so up to three trailing bytes are dropped. The values are taken in
    // the machine's own byte order.
    std::vector<float> values (bytes.size() / 4);
    std::memcpy (values.data(), bytes.data(), values.size() * 4);
    return values;
}

const std::string kGoldenDir = SONOLVE_GOLDEN_DIR "/full/";

/** The random-weight model that the Python writer makes for the parity test (five rates). */
const std::vector<std::uint8_t>& goldenModel()
{
    static const auto model = readBytes (kGoldenDir + "model.simplv7");
    return model;
}

// The amplitude is 1, so a peak measured after the engine is directly its gain at this frequency.
std::vector<float> sine (int length, double frequency, double rate)
{
    std::vector<float> samples ((size_t) length);
    for (int n = 0; n < length; ++n)
        samples[(size_t) n] = (float) std::sin (2.0 * M_PI * frequency * n / rate);
    return samples;
}

/** The Full engine with its analysis watched and, on request, its records replaced, so that the
    filter side can be driven with chosen band targets through the real hop timing. */
class FullProbe : public pse::SNFullDereverbEngine
{
public:
    FullProbe()
    {
        // Room for 4096 records up front: until then push_back in analyseFrame neither allocates
        // nor moves records in the middle of processing.
        records.reserve (4096);
        // Sized for the longest frame, so the copy in analyseFrame fits at any rate; beyond the
        // current frame length the contents mean nothing.
        lastFrame.resize (kMaxFrameLength);
    }

    // Must happen here and not be left to the base destructor: by then this class's vectors are
    // destroyed and its analyseFrame override is gone, so no call into it may still be running.
    ~FullProbe() override { stopWorker(); }

    bool loadAndPrepare (const std::vector<std::uint8_t>& model, double rate)
    {
        return loadModel (model.data(), model.size()) && prepare (rate, 512);
    }

    int hop() const { return getGeometry().hop; }
    int frameLength() const { return getGeometry().frameLength; }

    // Holds the network's own answers only; frames answered with the replacement are not added.
    std::vector<Record> records;
    std::vector<float> lastFrame;
    bool replaceRecords = false;
    Record replacement {};

protected:
    // Runs once for each frame the engine analyses, so a new replacement takes effect at the next
    // frame and not in the middle of a hop.
    void analyseFrame (const float* frame, float* record) override
    {
        // Copied before the branch, so lastFrame is up to date in both modes.
        std::copy_n (frame, getGeometry().frameLength, lastFrame.begin());

        if (replaceRecords)
        {
            // The base analysis is skipped altogether: the network does not run on these frames
            // and its state does not advance.
            std::copy (replacement.begin(), replacement.end(), record);
            return;
        }

        SNFullDereverbEngine::analyseFrame (frame, record);
        Record copy;
        std::copy_n (record, kBands, copy.begin());
        records.push_back (copy);
    }
};

// Works in place. The last block may be shorter: 1000 samples in blocks of 64 make 15 full blocks
// and one of 40.
void processInBlocks (pse::SNDereverbEngine& engine, float* samples, int length, int blockSize)
{
    for (int start = 0; start < length; start += blockSize)
        engine.process (samples + start, std::min (blockSize, length - start));
}

Record uniformRecord (float decibels)
{
    Record record;
    record.fill (decibels);
    return record;
}

// Independent values between -30 and 0 dB for each band, the same for the same seed, so
// neighbouring bands ask for very different gains.
Record roughRecord (unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-30.0f, 0.0f);
    Record record;
    for (auto& r : record)
        r = uniform (random);
    return record;
}
} // namespace

//==============================================================================================
TEST (FullEngineGolden, RecordsMatchThePythonTwin)
{
    ASSERT_FALSE (goldenModel().empty()) << "missing " << kGoldenDir << "model.simplv7";

    // The two rates cover both routes of the frame transform: the 1536-sample frame at 48 kHz goes
    // straight through KISS FFT, the 1411-sample frame at 44.1 kHz through the chirp convolution.
    for (int rate : { 48000, 44100 })
    {
        const auto input = readFloats (kGoldenDir + "input_" + std::to_string (rate) + ".f32");
        const auto expected = readFloats (kGoldenDir + "records_" + std::to_string (rate) + ".f32");
        ASSERT_FALSE (input.empty()) << rate;
        ASSERT_GE (expected.size(), (size_t) (40 * kBands)) << rate;

        FullProbe engine;
        ASSERT_TRUE (engine.loadAndPrepare (goldenModel(), rate));
        auto samples = input;
        processInBlocks (engine, samples.data(), (int) samples.size(), 100);

        const size_t frames = expected.size() / kBands;
        // An exact count also pins the hop timing: one frame too many or too few would pair every
        // later record with the wrong row of the golden file.
        ASSERT_EQ (engine.records.size(), frames) << rate;

        // The twin runs in double precision; the engine's single-precision spectrum and network
        // stay within 1e-4 dB plus 1e-5 of the value.
        double worst = 0.0;
        for (size_t z = 0; z < frames; ++z)
            for (int i = 0; i < kBands; ++i)
            {
                const float want = expected[z * kBands + (size_t) i];
                const float got = engine.records[z][(size_t) i];
                const double error = std::abs ((double) got - want);
                worst = std::max (worst, error);
                // The bound grows with the value: for -20 dB it is 1e-4 + 2e-4 = 3e-4 dB.
                ASSERT_LE (error, 1.0e-4 + 1.0e-5 * std::abs (want)) << rate << " Hz, frame " << z << ", band " << i;
            }

        // Compared with exactly zero, as the fade must remove the first answer completely, not
        // merely make it small.
        EXPECT_TRUE (std::all_of (engine.records[0].begin(), engine.records[0].end(), [] (float r) { return r == 0.0f; }))
            << "the first frame after a reset fades in from zero";
        std::cout << "[ golden   ] " << rate << " Hz: " << frames << " frames, largest difference " << worst << " dB\n";
    }
}

//==============================================================================================
// What every variant refuses alike (another signature, version, count, length) is checked in
// EngineVariantTests.cpp.
TEST (FullEngineModel, LoaderChecksEveryField)
{
    // Each case changes one thing in a copy of the golden model. The layout follows from the
    // offsets below: 40 bytes of header, 16 bytes for each rate (rate, N, hop, gain ramp), the
    // network weights, then one table for each rate.
    const auto& golden = goldenModel();
    ASSERT_FALSE (golden.empty());

    constexpr size_t entries = 40;
    constexpr size_t count = 5; // rates 32000, 44100, 48000, 88200, 96000
    constexpr size_t tablesStart = entries + 16 * count + 4 * pse::FullNetwork::kNumWeights;
    // Comes to 16770 floats. The bell Q case uses this to skip two whole tables and reach float 2
    // + 128 + 5 = 135 of the 48 kHz one.
    constexpr size_t tableFloats = 2 + 3 * 128 + 128 * 128;

    auto setInt = [] (std::vector<std::uint8_t>& m, size_t offset, std::int32_t value) { std::memcpy (m.data() + offset, &value, 4); };
    auto setFloat = [] (std::vector<std::uint8_t>& m, size_t offset, float value) { std::memcpy (m.data() + offset, &value, 4); };
    // Byte offset of a field: entry 2, field 1 (N at 48 kHz) is 40 + 32 + 4 = 76.
    auto entryField = [] (size_t entry, size_t field) { return entries + 16 * entry + 4 * field; };

    struct Case
    {
        const char* name;
        std::function<void (std::vector<std::uint8_t>&)> change;
        bool accepted;
    };

    // clang-format off
    const std::vector<Case> cases {
        { "unchanged", [] (auto&) {}, true },
        { "bins 511", [&] (auto& m) { setInt (m, 20, 511); }, false },
        { "bands 127", [&] (auto& m) { setInt (m, 24, 127); }, false },
        { "fade 126", [&] (auto& m) { setInt (m, 28, 126); }, false },
        { "reserved bytes ignored", [&] (auto& m) { setInt (m, 32, -1); setInt (m, 36, 77); }, true },
        { "N 1023", [&] (auto& m) { setInt (m, entryField (2, 1), 1023); }, false },
        { "N 3073", [&] (auto& m) { setInt (m, entryField (4, 1), 3073); }, false },
        { "N 1024 at 48 kHz", [&] (auto& m) { setInt (m, entryField (2, 1), 1024); }, true },
        { "rate 31999", [&] (auto& m) { setInt (m, entryField (0, 0), 31999); }, false },
        { "rate 192001", [&] (auto& m) { setInt (m, entryField (4, 0), 192001); }, true },
        { "hop 0", [&] (auto& m) { setInt (m, entryField (1, 2), 0); }, false },
        { "hop equal to N", [&] (auto& m) { setInt (m, entryField (1, 2), 1411); }, false },
        { "gain ramp 0", [&] (auto& m) { setInt (m, entryField (3, 3), 0); }, false },
        { "no 48 kHz entry", [&] (auto& m) { setInt (m, entryField (2, 0), 48001); }, false },
        { "count_floats one too many",
          [&] (auto& m)
          {
              // The count in the header and the length of the data change together, here and in
              // the next case, so the two still agree with each other and only the count the
              // network and tables call for is violated.
              setInt (m, 12, (std::int32_t) (pse::FullNetwork::kNumWeights + 5 * tableFloats + 1));
              m.insert (m.end(), 4, 0);
          },
          false },
        { "count_floats one too few",
          [&] (auto& m)
          {
              setInt (m, 12, (std::int32_t) (pse::FullNetwork::kNumWeights + 5 * tableFloats - 1));
              m.resize (m.size() - 4);
          },
          false },
        // Beyond the format's own rules: tables that would make the filter or the analysis blow up.
        { "bell Q of 0", [&] (auto& m) { setFloat (m, tablesStart + 4 * (tableFloats * 2 + 2 + 128 + 5), 0.0f); }, false },
        { "NaN weight", [&] (auto& m) { setFloat (m, entries + 16 * count + 4 * 1000, NAN); }, false },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        auto model = golden;
        c.change (model);

        FullProbe engine;
        // A refusal has to show in all three places: the load fails, no model counts as loaded,
        // and prepare fails too.
        EXPECT_EQ (engine.loadModel (model.data(), model.size()), c.accepted) << c.name;
        EXPECT_EQ (engine.isModelLoaded(), c.accepted) << c.name;
        EXPECT_EQ (engine.prepare (48000.0, 64), c.accepted) << c.name;

        if (! c.accepted)
        {
            const auto input = noise (2000, 5);
            auto samples = input;
            engine.process (samples.data(), (int) samples.size());
            // Exact equality: without a model the samples may not even be scaled or rounded.
            EXPECT_EQ (samples, input) << c.name << ": a refused model passes audio untouched";
        }
    }

    auto model = golden;
    // Entry 4 was the 96 kHz one. Overwriting its rate makes 192001 Hz supported and 96 kHz
    // unsupported, which shows that the supported rates come from the loaded model and not from a
    // fixed list.
    setInt (model, entryField (4, 0), 192001);
    FullProbe engine;
    ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
    EXPECT_TRUE (engine.supportsSampleRate (192001.0));
    EXPECT_FALSE (engine.supportsSampleRate (96000.0));
    EXPECT_TRUE (engine.prepare (192001.0, 64));
}

TEST (FullEngineModel, FrameTransformIsTheDftAtEveryFrameLength)
{
    // 1411 and 2822 have prime factors KISS FFT cannot handle without allocating; they go
    // through the chirp convolution, the others straight through KISS FFT.
    for (int n : { 1024, 1411, 1536, 2822, 3072 })
    {
        pse::FrameTransform transform;
        ASSERT_TRUE (transform.prepare (n));
        // 1411 is 17 * 83 and 2822 is twice that, while 1536 and 3072 contain only the factors 2
        // and 3.
        EXPECT_EQ (pse::FrameTransform::hasSmallFactorsOnly (n), n != 1411 && n != 2822);

        std::unique_ptr<kiss_fft_state, decltype (&kiss_fft_free)> direct (kiss_fft_alloc (n, 0, nullptr, nullptr), &kiss_fft_free);
        const auto frame = noise (n, (unsigned) n);
        std::vector<kiss_fft_cpx> spectrum ((size_t) n);
        transform.forward (frame.data(), direct.get(), spectrum.data());

        double worst = 0.0, largest = 0.0;
        // Every seventh bin is enough of a sample and keeps the direct sum affordable. Bins above
        // n / 2 mirror these for a real frame.
        for (int k = 0; k <= n / 2; k += 7)
        {
            // The product j * k is reduced modulo n before it becomes an angle; that keeps the
            // angle within one turn, so the reference itself stays accurate.
            std::complex<double> bin = 0.0;
            for (int j = 0; j < n; ++j)
                bin += (double) frame[(size_t) j] * std::polar (1.0, -2.0 * M_PI * (double) ((long long) j * k % n) / n);
            worst = std::max (worst, std::abs (bin - std::complex<double> (spectrum[(size_t) k].r, spectrum[(size_t) k].i)));
            largest = std::max (largest, std::abs (bin));
        }
        // The error is measured against the largest bin, since a bin that happens to be near zero
        // would make a relative error of its own meaningless.
        EXPECT_LT (worst, 1e-5 * largest) << n;
    }
}

// The expected centres are (band + 0.5) * 83.33 Hz up to band 95 and 8125 + 250 * (band - 96) Hz
// from there, so band 127 gives 15875. Indices outside 0 to 127 continue the same lines and are
// not clamped.
TEST (FullEngineModel, BandCentres)
{
    pse::SNFullDereverbEngine engine;
    EXPECT_EQ (engine.getNumMaskBands(), 128);

    // clang-format off
    const std::vector<std::pair<int, float>> centres {
        { 0, 41.666668f }, { 1, 125.0f }, { 95, 7958.3335f }, { 96, 8125.0f }, { 127, 15875.0f },
        { -1, -41.666668f }, { 128, 16125.0f },
    };
    // clang-format on
    for (const auto& [band, hz] : centres)
        EXPECT_FLOAT_EQ (engine.getMaskBandCentreHz (band), hz) << band;
}

TEST (FullEngineModel, ClampedSigmoidHoldsItsValuesAtSeven)
{
    const float atMinus7 = pse::FullNetwork::clampedSigmoid (-7.0f);
    std::uint32_t bits;
    const float below = pse::FullNetwork::clampedSigmoid (-8.0f);
    std::memcpy (&bits, &below, 4);
    // The value held below -7 is pinned to the bit, about 9.11e-4. At -7 itself the next check
    // leaves room for one float step, roughly 6e-11 at this size.
    EXPECT_EQ (bits, 0x3A6ED39Cu);
    EXPECT_NEAR (atMinus7, below, 1e-10f);
    EXPECT_EQ (pse::FullNetwork::clampedSigmoid (9.0f), pse::FullNetwork::clampedSigmoid (7.0f));
    EXPECT_FLOAT_EQ (pse::FullNetwork::clampedSigmoid (0.0f), 0.5f);
    EXPECT_NEAR (pse::FullNetwork::clampedSigmoid (2.0f), 1.0f / (1.0f + std::exp (-2.0f)), 1e-7f);
}

//==============================================================================================
TEST (FullEngineFilter, UniformAndLimitedTargetsBecomeABroadbandGain)
{
    // Each case starts from bells bent by a rough request, then asks for (record, amount). Once
    // the glides are over, the bells must be flat again: the output is the input times the
    // broadband gain, and the display shows that gain in every band.
    struct Case
    {
        const char* name;
        Record record;
        float amount;
        float broadbandDb;
    };

    // The expected gain is the record limited and scaled by the amount, then averaged and held at
    // -15 dB or above: -10 dB at 1.2 gives -12 dB. At -20 dB the 5 dB beyond the limit must not
    // turn up in the bells either.
    const std::vector<Case> cases {
        { "amount 0", roughRecord (11), 0.0f, 0.0f },
        { "+10 dB is treated as 0 dB", uniformRecord (10.0f), 1.0f, 0.0f },
        { "uniform -20 dB: broadband limited to -15 dB", uniformRecord (-20.0f), 1.0f, -15.0f },
        { "uniform -6 dB", uniformRecord (-6.0f), 1.0f, -6.0f },
        { "uniform -10 dB at amount 1.2", uniformRecord (-10.0f), 1.2f, -12.0f },
        { "-40 dB is limited to -30 dB", uniformRecord (-40.0f), 1.0f, -15.0f },
    };

    for (const auto& c : cases)
    {
        FullProbe engine;
        ASSERT_TRUE (engine.loadAndPrepare (goldenModel(), 48000.0));
        const int hop = engine.hop();
        engine.replaceRecords = true;
        engine.replacement = roughRecord (5);

        auto warmUp = noise (10 * hop, 1);
        processInBlocks (engine, warmUp.data(), (int) warmUp.size(), 64);

        engine.replacement = c.record;
        engine.amount = c.amount;
        const auto input = noise (3 * hop, 2);
        auto samples = input;
        processInBlocks (engine, samples.data(), (int) samples.size(), 64);

        const float gain = std::pow (10.0f, 0.05f * c.broadbandDb);
        // The first two hops are left for the new record to be picked up and glided to; only the
        // third is compared. Input and output are read at the same index, so any delay in the
        // engine would fail here too.
        double worst = 0.0;
        for (int n = 2 * hop; n < 3 * hop; ++n)
            worst = std::max (worst, (double) std::abs (samples[(size_t) n] - input[(size_t) n] * gain));
        EXPECT_LT (worst, 1e-4) << c.name;

        std::array<float, kBands> mask {};
        engine.copyGainMask (mask.data());
        for (float m : mask)
            ASSERT_FLOAT_EQ (m, gain) << c.name;
    }

    EXPECT_FLOAT_EQ (std::pow (10.0f, 0.05f * -15.0f), 0.17782794f);
}

TEST (FullEngineFilter, SuddenTargetChangeGlidesWithoutOvershoot)
{
    // A sine at the centre of one band while that band's request jumps between 0 and -30 dB.
    // The bells' coefficients glide over one hop, or over the 4 ms the program sets; a jump
    // would overshoot by 10 dB or more (a click), and so does a glide of 1 ms (7 dB at 3.4 kHz):
    // the narrow bells need a few milliseconds. The envelope must stay within the larger of the
    // levels before and after.
    for (int rate : { 32000, 44100, 48000, 88200, 96000 })
        for (int band : { 40, 120 })
            for (bool cutting : { true, false })
                for (float glideMs : { 0.0f, 4.0f })
                {
                    FullProbe engine;
                    engine.glideMilliseconds = glideMs;
                    ASSERT_TRUE (engine.loadAndPrepare (goldenModel(), rate));
                    const int hop = engine.hop();
                    engine.replaceRecords = true;

                    // One band at -30 dB among zeros averages only -30 / 128 = -0.23 dB, so the
                    // broadband gain hardly moves and the band's bell has to do the work.
                    Record notch = uniformRecord (0.0f);
                    notch[(size_t) band] = -30.0f;
                    const Record before = cutting ? uniformRecord (0.0f) : notch;
                    const Record after = cutting ? notch : uniformRecord (0.0f);

                    auto samples = sine (40 * hop, engine.getMaskBandCentreHz (band), rate);
                    const int change = 20 * hop;
                    engine.replacement = before;
                    processInBlocks (engine, samples.data(), change, 64);
                    // Changed between two calls after 20 hops, when the engine has long settled on
                    // the first record.
                    engine.replacement = after;
                    processInBlocks (engine, samples.data() + change, (int) samples.size() - change, 64);

                    auto peak = [&] (int from, int to) {
                        float largest = 0.0f;
                        for (int n = from; n < to; ++n)
                            largest = std::max (largest, std::abs (samples[(size_t) n]));
                        return largest;
                    };
                    const float levelBefore = peak (change - 4 * hop, change);
                    const float levelAfter = peak ((int) samples.size() - 4 * hop, (int) samples.size());
                    // Eight hops take in the whole glide and the ringing of the bells after it.
                    const float transition = peak (change, change + 8 * hop);
                    const double overshootDb = 20.0 * std::log10 (transition / std::max (levelBefore, levelAfter));
                    // An absolute level, since the sine's peak is 1: the -24 dB limit means a peak
                    // below about 0.063.
                    const double notchDb = 20.0 * std::log10 (cutting ? levelAfter : levelBefore);

                    const auto name = std::to_string (rate) + " Hz, band " + std::to_string (band)
                                    + (cutting ? ", 0 to -30 dB" : ", -30 to 0 dB") + ", glide " + std::to_string (glideMs) + " ms";
                    EXPECT_LT (notchDb, -24.0) << name << ": the band's request is realised";
                    EXPECT_LT (overshootDb, 0.05) << name;
                    std::cout << "[ glide    ] " << name << ": notch " << notchDb << " dB, transition peak "
                              << overshootDb << " dB above the larger level\n";
                }
}

TEST (FullEngineFilter, DcOffsetReachesTheOutputButNotTheAnalysis)
{
    FullProbe engine;
    ASSERT_TRUE (engine.loadAndPrepare (goldenModel(), 48000.0));
    engine.replaceRecords = true;
    engine.replacement = roughRecord (9);

    // The bells' gain at 0 Hz is 1 whatever their commands: only the broadband gain scales DC.
    float mean = 0.0f;
    // The average is taken over decibels, not over linear gains, just as the broadband gain is
    // expected to be formed.
    for (float r : engine.replacement)
        mean += r / kBands;
    const float gain = std::pow (10.0f, 0.05f * std::max (mean, -15.0f));

    std::vector<float> samples (48000, 0.5f);
    processInBlocks (engine, samples.data(), (int) samples.size(), 64);

    EXPECT_NEAR (samples.back(), 0.5f * gain, 1e-4f);
    const int n = engine.frameLength();
    // Finds the sample of largest magnitude with its sign, hence the second abs below. Only the
    // first n entries belong to the frame.
    const float largest = *std::max_element (engine.lastFrame.begin(), engine.lastFrame.begin() + n,
                                             [] (float a, float b) { return std::abs (a) < std::abs (b); });
    EXPECT_LT (std::abs (largest), 1e-6f);
}

TEST (FullEngineModel, RecordsAreTheSameToTheBitOnAvx2AndAvx512)
{
    // The AVX-512 kernels, the narrow-row convolution among them, stand in for the AVX2 ones
    // value for value; this checks the network wires them so, with the unit inside the
    // convolution and the weights copied by row.
    if (! pse::kernels::useWidePath())
        GTEST_SKIP() << "no AVX-512 here, or the portable path asked for";

    auto recordsOf = [] (bool avx2) {
        // Set before the engine exists, so that loading, preparing and processing all run on the
        // chosen path. It is released again before returning, as the setting outlives this engine
        // and would reach later tests.
        pse::kernels::forceAvx2Path (avx2);
        FullProbe engine;
        EXPECT_TRUE (engine.loadAndPrepare (goldenModel(), 48000.0));
        auto samples = noise (48000 / 4, 13);
        processInBlocks (engine, samples.data(), (int) samples.size(), 64);
        pse::kernels::forceAvx2Path (false);
        return engine.records;
    };

    const auto wide = recordsOf (false);
    const auto avx2 = recordsOf (true);
    ASSERT_GE (wide.size(), 20u);
    EXPECT_TRUE (wide == avx2);
    // Two runs stuck at zero would also be equal, so the last record has to differ from all zeros.
    EXPECT_NE (wide.back(), uniformRecord (0.0f)) << "the records must move";
}
