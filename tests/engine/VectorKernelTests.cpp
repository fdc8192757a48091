// The engines' kernels exist twice: a portable version and an AVX2/FMA one chosen at run time.
// These tests run both on this machine (the portable one through the test hook) and compare
// them with each other and with double-precision references. ctest also runs the whole engine
// suite a second time with SONOLVE_PORTABLE_KERNELS=1, so that every engine test, the golden
// parity tests included, passes on the portable path too.

#include "GoldenFiles.h"
#include "HalfPrecision.h"
#include "SNLiteDereverbEngine.h"
#include "VariantCases.h"
#include "VectorKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace
{
namespace kernels = pse::kernels;

/** Selects a path for the lifetime of a scope (false: the start-up choice); restores the
    start-up choice after. */
struct PathScope
{
    // Passing false does not force the vector path, it only gives the choice back. Scopes do not
    // nest: the destructor releases the hook instead of putting back an earlier setting, so an
    // inner scope ending inside a portable one would leave the rest of the outer scope on the
    // start-up choice.
    explicit PathScope (bool portable) { kernels::forcePortablePath (portable); }
    ~PathScope() { kernels::forcePortablePath (false); }
};

// Values lie in [-1, 1), and the tests build their error bounds on that range. The fixed seed
// gives both paths the same data; different seeds keep matrix, input and bias from being copies of
// each other.
std::vector<float> randomValues (std::size_t count, unsigned seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    std::vector<float> values (count);
    for (auto& v : values)
        v = uniform (random);
    return values;
}

// Runs one product on the chosen path. The matrix must already be packed with a row length of
// `inputs`, and a null bias adds nothing. It opens its own PathScope, so a caller must not rely on
// a scope of its own still holding afterwards.
std::vector<float> dense (const std::vector<float>& packed, const std::vector<float>& x, int inputs, int outputs,
                          const float* bias, const float* bias2, bool portable)
{
    PathScope scope (portable);
    std::vector<float> out ((std::size_t) outputs + 3, 1234.0f); // the padding must stay untouched
    kernels::dense (packed.data(), x.data(), inputs, outputs, bias, bias2, out.data());
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ (out[(std::size_t) (outputs + j)], 1234.0f) << "written beyond the outputs";
    out.resize ((std::size_t) outputs);
    return out;
}

/** Keeps the kernels with an AVX-512 version on their AVX2 one for the lifetime of a scope. */
struct Avx2Scope
{
    // This only chooses between the vector versions, so it matters when no PathScope holds the
    // portable path. Like PathScope, it ends by releasing the hook, not by restoring an earlier
    // setting.
    explicit Avx2Scope (bool avx2) { kernels::forceAvx2Path (avx2); }
    ~Avx2Scope() { kernels::forceAvx2Path (false); }
};

/** The vector path is there to compare with: the CPU has it and the environment did not ask
    for the portable path. */
bool vectorPathHere()
{
    // The hook has to be released first, or a portable setting still in force would be reported as
    // a missing vector path. As a side effect this cancels a live PathScope, so the tests call it
    // before they open theirs.
    kernels::forcePortablePath (false);
    return kernels::useVectorPath();
}
} // namespace

TEST (VectorKernels, DispatchFollowsTheHook)
{
    kernels::forcePortablePath (true);
    EXPECT_FALSE (kernels::useVectorPath());
    kernels::forcePortablePath (false);
    // The variable counts by being present, not by its value: setting it to 0 still selects the
    // portable path.
    EXPECT_EQ (kernels::useVectorPath(), kernels::cpuHasVectorPath() && std::getenv ("SONOLVE_PORTABLE_KERNELS") == nullptr);
    std::printf ("[ kernels  ] CPU has AVX2 and FMA: %s; models with half-precision matrices keep them in halves: %s\n",
                 kernels::cpuHasVectorPath() ? "yes" : "no", kernels::useHalfWeights() ? "yes" : "no");
}

TEST (VectorKernels, DenseMatchesTheDoublePrecisionProductOnBothPaths)
{
    struct Shape
    {
        int outputs, inputs;
    };

    // Row counts such as 7, 25 and 33 are no multiple of eight or sixteen and leave a partly
    // filled last group. 40 x 1 reduces each output to a single product.
    for (const auto shape : { Shape { 25, 128 }, Shape { 128, 384 }, Shape { 576, 192 }, Shape { 512, 256 },
                              Shape { 7, 13 }, Shape { 40, 1 }, Shape { 33, 5 }, Shape { 64, 192 } })
    {
        const auto name = std::to_string (shape.outputs) + " x " + std::to_string (shape.inputs);
        const auto w = randomValues ((std::size_t) (shape.outputs * shape.inputs), 1);
        const auto x = randomValues ((std::size_t) shape.inputs, 2);
        const auto b = randomValues ((std::size_t) shape.outputs, 3);
        const auto c = randomValues ((std::size_t) shape.outputs, 4);

        std::vector<float> packed (kernels::packedSize (shape.outputs, shape.inputs), 0.0f);
        // The whole width goes in at once: the row length equals the matrix's own number of inputs
        // and the column offset is 0. PackedColumnsSitSideBySide covers the case where the two
        // differ.
        kernels::packRows (w.data(), shape.outputs, shape.inputs, packed.data(), shape.inputs, 0);

        for (bool portable : { true, false })
        {
            if (! portable && ! vectorPathHere())
                continue;

            const auto out = dense (packed, x, shape.inputs, shape.outputs, b.data(), c.data(), portable);
            const auto plain = dense (packed, x, shape.inputs, shape.outputs, nullptr, nullptr, portable);
            for (int o = 0; o < shape.outputs; ++o)
            {
                double want = 0.0, magnitude = 0.0;
                for (int i = 0; i < shape.inputs; ++i)
                {
                    want += (double) w[(std::size_t) (o * shape.inputs + i)] * x[(std::size_t) i];
                    magnitude += std::abs ((double) w[(std::size_t) (o * shape.inputs + i)] * x[(std::size_t) i]);
                }
                // The bound grows with the sum of absolute products, not with the result, because
                // large terms may cancel to nearly zero and still leave their rounding errors. The
                // 2.0 makes room for the two biases, each at most 1 in size. For 40 x 1 the
                // magnitude is at most 1, so the bound is at most 3e-6.
                const double bound = 1.0e-6 * (magnitude + 2.0);
                ASSERT_NEAR (plain[(std::size_t) o], want, bound) << name << (portable ? " portable" : " vector") << ", output " << o;
                ASSERT_NEAR (out[(std::size_t) o], want + b[(std::size_t) o] + c[(std::size_t) o], bound)
                    << name << (portable ? " portable" : " vector") << ", output " << o;
            }
        }
    }
}

// Goes through all 65536 bit patterns, works out each finite value from its fields in double
// precision and asks for an exact round trip. Then it checks that floats just outside the format
// are refused, one reason at a time.
TEST (VectorKernels, EveryHalfIsTheFloatItStandsForAndNothingElseCountsAsExact)
{
    int checked = 0;
    for (std::uint32_t bits = 0; bits < 0x10000u; ++bits)
    {
        const auto half = (std::uint16_t) bits;
        const int exponent = (half >> 10) & 0x1f, mantissa = half & 0x3ff;
        if (exponent == 31)
            continue; // infinities and NaN: never a weight
        // With exponent 0 the value is mantissa * 2^-24, with no hidden bit; otherwise the hidden
        // bit adds 1024. For 0x3C00 the exponent is 15 and the mantissa 0, which gives 1024 *
        // 2^-10 = 1. For 0x0001 it is 2^-24.
        const double magnitude = exponent == 0 ? std::ldexp ((double) mantissa, -24)
                                               : std::ldexp ((double) (1024 + mantissa), exponent - 25);
        const double want = (half & 0x8000) != 0 ? -magnitude : magnitude;

        const float value = kernels::halfToFloat (half);
        ASSERT_EQ ((double) value, want) << std::hex << bits;
        // Zero and minus zero compare equal, so the check above cannot tell 0x8000 from 0x0000;
        // the sign needs its own check.
        ASSERT_EQ (std::signbit (value), (half & 0x8000) != 0) << std::hex << bits;
        std::uint16_t back = 0;
        ASSERT_TRUE (kernels::exactInHalf (value, back)) << std::hex << bits;
        ASSERT_EQ (back, half) << std::hex << bits;
        ++checked;
    }
    // The skipped exponent takes 2 signs * 1024 mantissas = 2048 patterns, and 65536 - 2048 =
    // 63488. The count shows that the loop really reached the rest.
    EXPECT_EQ (checked, 63488);

    struct NotExact
    {
        float value;
        const char* what;
    };
    // A half has eleven significant bits, so its step just above 1 is 2^-10 and 1 + 2^-11 falls
    // between two values. 65520 lies midway between the largest half, 65504, and 65536. 1.5 *
    // 2^-24 lies between the first and second subnormal.
    for (const auto c : { NotExact { 1.0f + 0x1.0p-11f, "twelve significant bits" },
                          NotExact { 65520.0f, "beyond the largest half" },
                          NotExact { 0x1.0p-25f, "below the smallest subnormal" },
                          NotExact { 0x1.8p-24f, "between two subnormals" },
                          NotExact { 0x1.0p-140f, "a float subnormal" },
                          NotExact { INFINITY, "infinity" },
                          NotExact { std::nanf (""), "NaN" } })
    {
        std::uint16_t half = 0;
        EXPECT_FALSE (kernels::exactInHalf (c.value, half)) << c.what;
        EXPECT_FALSE (kernels::allExactInHalf (&c.value, 1)) << c.what;
    }
    // The last values that still fit: the largest half, the smallest subnormal (negative), the
    // smallest normal, the largest subnormal (1023 * 2^-24) and minus zero.
    const float edges[] = { 65504.0f, -0x1.0p-24f, 0x1.0p-14f, 0x1.ff8p-15f, -0.0f };
    EXPECT_TRUE (kernels::allExactInHalf (edges, std::size (edges)));
}

// Widening a half to float loses nothing, so the same weights stored either way must give
// identical outputs within one path. That is why this test compares for equality where the
// double-precision one needs a bound.
TEST (VectorKernels, DenseOnHalvesGivesTheFloatCopysValuesToTheBit)
{
    struct Shape
    {
        int outputs, inputs;
    };

    for (const auto shape : { Shape { 25, 128 }, Shape { 128, 384 }, Shape { 512, 256 }, Shape { 7, 13 },
                              Shape { 40, 1 }, Shape { 33, 5 } })
    {
        const auto name = std::to_string (shape.outputs) + " x " + std::to_string (shape.inputs);
        auto w = randomValues ((std::size_t) (shape.outputs * shape.inputs), 11);
        for (auto& v : w)
            v = halfprecision::nearestHalf (v * 0.3f);
        // The equality below rests on this: a weight that had to be rounded while packing would
        // make the two copies different matrices.
        ASSERT_TRUE (kernels::allExactInHalf (w.data(), w.size()));
        const auto x = randomValues ((std::size_t) shape.inputs, 12);
        const auto b = randomValues ((std::size_t) shape.outputs, 13);

        // Packed as two side-by-side parts where the shape allows, as the LSTM's matrices are.
        const int split = shape.inputs / 2;
        // Walks the matrix row by row, so that `left` and `right` each come out as a row-major
        // matrix of their own width. With 13 inputs the parts are 6 and 7 wide; with one input the
        // split is 0, `left` stays empty and `right` holds everything.
        auto pack = [&] (bool half, void* into) {
            std::vector<float> left, right;
            for (int o = 0; o < shape.outputs; ++o)
                for (int i = 0; i < shape.inputs; ++i)
                    (i < split ? left : right).push_back (w[(std::size_t) (o * shape.inputs + i)]);
            if (split > 0)
                kernels::packRowsAs (half, left.data(), shape.outputs, split, into, shape.inputs, 0);
            // The row length is that of the joined matrix in both calls; only the column offset
            // tells the parts apart. Passing the part's own width here would lay the rows out
            // wrongly.
            kernels::packRowsAs (half, right.data(), shape.outputs, shape.inputs - split, into, shape.inputs, split);
        };
        std::vector<float> floats (kernels::packedFloats (shape.outputs, shape.inputs, false), 0.0f);
        std::vector<float> halves (kernels::packedFloats (shape.outputs, shape.inputs, true), 0.0f);
        // Both sizes count floats of storage. Two halves share one float, and an odd count would
        // round up.
        EXPECT_EQ (halves.size(), (floats.size() + 1) / 2) << name;
        pack (false, floats.data());
        pack (true, halves.data());

        for (bool portable : { true, false })
        {
            if (! portable && ! vectorPathHere())
                continue;
            PathScope scope (portable);
            std::vector<float> fromFloats ((std::size_t) shape.outputs), fromHalves ((std::size_t) shape.outputs + 1, 1234.0f);
            // The flag tells the kernel how to read the pointer, so it must match the flag the
            // buffer was packed with. The two calls differ in nothing else.
            kernels::dense (kernels::PackedMatrix { floats.data(), false }, x.data(), shape.inputs, shape.outputs, b.data(),
                            nullptr, fromFloats.data());
            kernels::dense (kernels::PackedMatrix { halves.data(), true }, x.data(), shape.inputs, shape.outputs, b.data(),
                            nullptr, fromHalves.data());
            EXPECT_EQ (fromHalves.back(), 1234.0f) << name << ": written beyond the outputs";
            fromHalves.pop_back();
            EXPECT_EQ (fromHalves, fromFloats) << name << (portable ? " portable" : " vector");
            // Two outputs of nothing but zeros would also be equal, so this makes sure that the
            // product was really computed.
            EXPECT_NE (fromFloats, std::vector<float> ((std::size_t) shape.outputs, 0.0f)) << name;
        }
    }
}

TEST (VectorKernels, PackedColumnsSitSideBySide)
{
    // Two 16 x 3 matrices side by side act as one 16 x 6 matrix over the joined inputs.
    const auto a = randomValues (16 * 3, 5);
    const auto b = randomValues (16 * 3, 6);
    const auto x = randomValues (6, 7);
    std::vector<float> packed (kernels::packedSize (16, 6), 0.0f);
    // Three columns go into rows of six, first at column 0 and then at column 3. Inputs 0 to 2
    // therefore meet `a` and inputs 3 to 5 meet `b`, which is how the reference below sums them.
    kernels::packRows (a.data(), 16, 3, packed.data(), 6, 0);
    kernels::packRows (b.data(), 16, 3, packed.data(), 6, 3);

    const auto out = dense (packed, x, 6, 16, nullptr, nullptr, true);
    for (int o = 0; o < 16; ++o)
    {
        double want = 0.0;
        for (int i = 0; i < 3; ++i)
            want += (double) a[(std::size_t) (o * 3 + i)] * x[(std::size_t) i] + (double) b[(std::size_t) (o * 3 + i)] * x[(std::size_t) (3 + i)];
        EXPECT_NEAR (out[(std::size_t) o], want, 1.0e-5) << o;
    }
}

// Three comparisons per shape: the plain result against a double-precision sum, the built-in unit
// against the same unit applied afterwards, and the AVX2 version against the widest one the CPU
// offers. The last two must agree to the bit, the first within a bound.
TEST (VectorKernels, ConvolutionRowsMatchOnBothPaths)
{
    struct Shape
    {
        int outChannels, rows, outWidth;
    };

    for (const auto shape : { Shape { 32, 6, 511 }, Shape { 32, 96, 255 }, Shape { 32, 96, 31 }, Shape { 64, 96, 15 },
                              Shape { 128, 192, 7 }, Shape { 6, 5, 20 }, Shape { 3, 4, 9 }, Shape { 8, 5, 48 },
                              Shape { 4, 3, 33 }, Shape { 4, 3, 17 }, Shape { 20, 7, 8 }, Shape { 37, 5, 3 } })
    {
        const auto name = std::to_string (shape.outChannels) + " x " + std::to_string (shape.rows) + " x "
                        + std::to_string (shape.outWidth);
        // Input rows are padded up to a multiple of sixteen: 511 becomes 512, 20 becomes 32 and 48
        // stays. The padding is filled with random values too, so a kernel that lets it into a
        // result fails. Output rows have no padding and follow each other at outWidth.
        const int paddedWidth = (shape.outWidth + 15) / 16 * 16;
        const auto weight = randomValues ((std::size_t) (shape.outChannels * shape.rows), 8);
        // The same weights by row, which the kernel may use for narrow rows.
        std::vector<float> weightByRow (weight.size());
        // The kernel's first layout keeps a channel's weights together, at o * rows + r; this copy
        // keeps an input row's weights together, at r * outChannels + o. Both must hold the same
        // numbers, since the kernel may read either.
        for (int o = 0; o < shape.outChannels; ++o)
            for (int r = 0; r < shape.rows; ++r)
                weightByRow[(std::size_t) (r * shape.outChannels + o)] = weight[(std::size_t) (o * shape.rows + r)];
        const auto bias = randomValues ((std::size_t) shape.outChannels, 9);
        const auto rows = randomValues ((std::size_t) (shape.rows * paddedWidth), 10);

        // A unit per channel whose two slopes differ, so that a wrong side shows.
        const auto unitBias = randomValues ((std::size_t) shape.outChannels, 14);
        const auto negSlope = randomValues ((std::size_t) shape.outChannels, 15);
        const auto shift = randomValues ((std::size_t) shape.outChannels, 16);
        auto posSlope = negSlope;
        // A negative-side slope of 0.2 gets 1.3 on the positive side, and -0.5 gets 2.0. The two
        // would be equal only at 0.75.
        for (auto& v : posSlope)
            v = 1.5f - v;
        const kernels::TwoSlope unit { unitBias.data(), negSlope.data(), shift.data(), posSlope.data() };

        // A null bias or a null unit leaves that step out. The five extra elements hold 99, far
        // from the other values used here, to show a write past the last channel.
        auto convolve = [&] (bool withBias, const kernels::TwoSlope* withUnit) {
            std::vector<float> out ((std::size_t) (shape.outChannels * shape.outWidth) + 5, 99.0f);
            kernels::convolveRows (weight.data(), withBias ? bias.data() : nullptr, rows.data(), shape.rows, paddedWidth,
                                   shape.outChannels, shape.outWidth, out.data(), withUnit, weightByRow.data());
            for (int j = 0; j < 5; ++j)
                EXPECT_EQ (out[(std::size_t) (shape.outChannels * shape.outWidth + j)], 99.0f) << name << ": written beyond";
            return out;
        };

        for (bool withBias : { true, false })
            for (bool portable : { true, false })
            {
                if (! portable && ! vectorPathHere())
                    continue;

                PathScope scope (portable);
                const auto out = convolve (withBias, nullptr);

                // The unit inside the convolution gives what it gives applied afterwards.
                auto thenUnit = out;
                // `out` was computed on the same path, so the separate unit starts from the same
                // rounded sums as the built-in one, and the results can be compared for equality.
                kernels::twoSlope (thenUnit.data(), shape.outChannels, shape.outWidth, unit);
                ASSERT_EQ (convolve (withBias, &unit), thenUnit) << name << (portable ? " portable" : " vector") << ", with the unit";

                if (! portable)
                {
                    // Where the CPU has AVX-512 the kernel runs sixteen lanes wide; the AVX2
                    // version must give the same values to the bit.
                    Avx2Scope avx2 (true);
                    ASSERT_EQ (convolve (withBias, nullptr), out) << name << ", AVX2 against the wide version";
                    ASSERT_EQ (convolve (withBias, &unit), thenUnit) << name << ", AVX2 against the wide version, with the unit";
                }

                for (int o = 0; o < shape.outChannels; ++o)
                    for (int w = 0; w < shape.outWidth; ++w)
                    {
                        double want = withBias ? bias[(std::size_t) o] : 0.0;
                        for (int r = 0; r < shape.rows; ++r)
                            want += (double) weight[(std::size_t) (o * shape.rows + r)] * rows[(std::size_t) (r * paddedWidth + w)];
                        // Each product is at most 1 in size, so the number of rows, with 2 to
                        // spare for the bias, limits the rounding error. For 192 rows the bound is
                        // 1.94e-4.
                        ASSERT_NEAR (out[(std::size_t) (o * shape.outWidth + w)], want, 1.0e-6 * (shape.rows + 2))
                            << name << (portable ? " portable" : " vector") << ", channel " << o << ", position " << w;

                        const double x = want + unitBias[(std::size_t) o];
                        const double unitWant = (x < 0.0 ? negSlope[(std::size_t) o] : posSlope[(std::size_t) o]) * x
                                              + shift[(std::size_t) o];
                        // That largest bound is well below 1e-3, so outside this margin the float
                        // sum and the double sum have the same sign and pick the same slope.
                        if (std::abs (x) > 1.0e-3) // away from the kink, where rounding may pick the other side
                        {
                            ASSERT_NEAR (thenUnit[(std::size_t) (o * shape.outWidth + w)], unitWant, 2.0e-6 * (shape.rows + 2))
                                << name << ", the unit at channel " << o << ", position " << w;
                        }
                    }
            }
    }
}

namespace
{
/** An engine with chosen records instead of its network, so that its output filter bank can be
    driven with rough targets through the real hop timing. */
template <class Engine>
class BankProbe : public Engine
{
public:
    BankProbe (float lowest, float highest) : uniform (lowest, highest) {}
    // The worker has to stop while this class is still whole. Once this destructor has finished,
    // `random` and `uniform` are gone and a virtual call would no longer reach the analyseFrame
    // below.
    ~BankProbe() override { this->stopWorker(); }

protected:
    // Ignores the audio and fills the record from the generator, so the records depend only on the
    // seed and on how many came before. Rounding differences in the analysis cannot reach the
    // filters, which leaves the output bank alone under test.
    void analyseFrame (const float*, float* record) override
    {
        for (int i = 0; i < this->getRecordSize(); ++i)
            record[i] = uniform (random);
    }

private:
    // The fixed seed gives the portable and the vector run the same records in the same order.
    std::mt19937 random { 17 };
    std::uniform_real_distribution<float> uniform;
};

std::vector<float> runBank (bool portable, DereverbModel model, double rate, const std::vector<int>& blockSizes,
                            const std::vector<float>& input)
{
    // Declared before the engine and so destroyed after it: the path stays fixed from loading to
    // the end of the engine's destructor.
    PathScope scope (portable);
    const auto variant = describeCase (model);
    const auto bytes = golden::readBytes (golden::path (variant.goldenDir, variant.goldenModel));
    const auto engine = createProbe<BankProbe> (model, variant.roughRecordLowest, variant.roughRecordHighest);
    EXPECT_TRUE (engine->loadModel (bytes.data(), bytes.size()));
    EXPECT_TRUE (engine->prepare (rate, 512));

    auto samples = input;
    std::size_t start = 0, k = 0;
    while (start < samples.size())
    {
        // The sizes repeat in a cycle and the last block is cut to what is left. The six mixed
        // sizes add up to 401, so 99 cycles cover 39699 samples; then come 100, 17 and 3, and the
        // block of 250 shrinks to 181.
        const auto length = std::min ((std::size_t) blockSizes[k++ % blockSizes.size()], samples.size() - start);
        engine->process (samples.data() + start, (int) length);
        start += length;
    }
    return samples;
}
} // namespace

TEST (VectorKernels, OutputBanksAreTheSameToTheBitOnBothPaths)
{
    if (! vectorPathHere())
        GTEST_SKIP() << "no AVX2 here, or the portable path asked for";

    std::mt19937 random (3);
    std::normal_distribution<float> normal (0.0f, 0.3f);
    std::vector<float> input (40000);
    for (auto& s : input)
        s = normal (random);

    for (const auto model : kDereverbModels)
        for (double rate : { 48000.0, 44100.0 })
            for (const auto& sizes : { std::vector<int> { 64 }, std::vector<int> { 512 }, std::vector<int> { 100, 17, 3, 250, 16, 15 } })
            {
                const char* name = getDereverbModelName (model);
                const auto portable = runBank (true, model, rate, sizes, input);
                const auto vector = runBank (false, model, rate, sizes, input);
                ASSERT_EQ (portable.size(), vector.size());
                // Counting instead of stopping at the first mismatch lets one failure message tell
                // a single stray sample from a wholly different output.
                std::size_t differing = 0;
                for (std::size_t n = 0; n < input.size(); ++n)
                    differing += portable[n] != vector[n] ? 1 : 0;
                EXPECT_EQ (differing, 0u) << name << ", " << rate << " Hz, first block " << sizes[0];
                EXPECT_NE (portable, input) << name << ": the bank must have done something";
            }
}

// Sends the same recorded frames through the whole Lite analysis on each path. The paths may round
// their sums differently, so the records have to be close, not identical.
TEST (VectorKernels, LiteRecordsAgreeOnBothPaths)
{
    if (! vectorPathHere())
        GTEST_SKIP() << "no AVX2 here, or the portable path asked for";

    // The using-declaration makes analyseFrame callable from the test, which can then feed frames
    // directly, without audio or hop timing.
    struct Analysable : pse::SNLiteDereverbEngine
    {
        using SNLiteDereverbEngine::analyseFrame;
    };

    const auto model = golden::readBytes (golden::path ("lite", "model.newdrv8"));
    const auto frames = golden::readMatrix (golden::path ("lite", "frames.bin"));
    ASSERT_GE (frames.rows, 10);

    std::vector<std::vector<float>> records[2];
    for (int path = 0; path < 2; ++path)
    {
        PathScope scope (path == 0);
        // A new engine for each path, so that the second run does not start from what the first
        // one left behind. The frames go in file order on both.
        Analysable engine;
        ASSERT_TRUE (engine.loadModel (model.data(), model.size()));
        ASSERT_TRUE (engine.prepare (48000.0, 64));
        for (int t = 0; t < frames.rows; ++t)
        {
            std::vector<float> record (25);
            engine.analyseFrame (frames.row (t), record.data());
            records[path].push_back (record);
        }
    }

    float worst = 0.0f;
    for (std::size_t t = 0; t < records[0].size(); ++t)
        for (std::size_t i = 0; i < 25; ++i)
            worst = std::max (worst, std::abs (records[0][t][i] - records[1][t][i]));
    EXPECT_LT (worst, 2.0e-5f);
    std::printf ("[ kernels  ] Lite records, portable against vector: largest difference %.3g\n", worst);
}

// The lengths lie around 8 and 32, where a vector loop hands over to its leftover elements, and
// include 0, whose sum must be zero. The vectors are one longer than n, so even then they have a
// first element to point to.
TEST (VectorKernels, DotMatchesTheDoublePrecisionSumOnBothPaths)
{
    for (int n : { 0, 1, 7, 8, 31, 32, 33, 100, 990 })
    {
        const auto a = randomValues ((std::size_t) n + 1, 11);
        const auto b = randomValues ((std::size_t) n + 1, 12);
        double want = 0.0, magnitude = 0.0;
        for (int i = 0; i < n; ++i)
        {
            want += (double) a[(std::size_t) i] * b[(std::size_t) i];
            magnitude += std::abs ((double) a[(std::size_t) i] * b[(std::size_t) i]);
        }

        for (bool portable : { true, false })
        {
            if (! portable && ! vectorPathHere())
                continue;
            PathScope scope (portable);
            EXPECT_NEAR (kernels::dot (a.data(), b.data(), n), want, 1.0e-6 * (magnitude + 1.0)) << n << (portable ? " portable" : " vector");
        }
    }
}

TEST (VectorKernels, SigmoidAndTanhStayWithinAFewUnitsInTheLastPlace)
{
    std::vector<float> inputs;
    // Adding the step over and over gathers rounding error, which does no harm: the references are
    // computed from the stored float, not from the intended grid point.
    for (float x = -100.0f; x <= 100.0f; x += 0.0137f)
        inputs.push_back (x);
    for (float x : { 0.0f, -0.0f, 1.0e-8f, -1.0e-8f, 0.624f, 0.626f, -0.625f, 9.0f, -9.0f, 88.0f, -88.0f, 1.0e30f, -1.0e30f })
        inputs.push_back (x);

    for (bool portable : { true, false })
    {
        if (! portable && ! vectorPathHere())
            continue;
        PathScope scope (portable);

        auto s = inputs, t = inputs;
        kernels::sigmoid (s.data(), (int) s.size());
        kernels::tanh (t.data(), (int) t.size());

        double worstSigmoid = 0.0, worstTanh = 0.0;
        for (std::size_t i = 0; i < inputs.size(); ++i)
        {
            const double x = inputs[i];
            const double wantSigmoid = 1.0 / (1.0 + std::exp (-x));
            const double wantTanh = std::tanh (x);
            // In units of the float spacing at the value (at least that of 1e-38 for the tails).
            const auto ulp = [] (double v) { return std::max ((double) std::nextafter ((float) std::abs (v), INFINITY) - (float) std::abs (v), 1.0e-45); };
            // The error is measured in float steps at the expected value; near 1 a step is 2^-23,
            // so four allow about 4.8e-7. The floor of 1e-38 is for the far negative tail: at -88
            // the result is about 6e-39, and returning zero there counts as 0.6 of a unit.
            worstSigmoid = std::max (worstSigmoid, std::abs (s[i] - wantSigmoid) / std::max (ulp (wantSigmoid), 1.0e-38));
            worstTanh = std::max (worstTanh, std::abs (t[i] - wantTanh) / ulp (wantTanh));
        }
        EXPECT_LE (worstSigmoid, 4.0) << (portable ? "portable" : "vector");
        EXPECT_LE (worstTanh, 4.0) << (portable ? "portable" : "vector");
        std::printf ("[ kernels  ] %s: sigmoid within %.2f, tanh within %.2f units in the last place\n",
                     portable ? "portable" : "vector", worstSigmoid, worstTanh);
    }

    // No PathScope is alive here, so this runs on the start-up choice only. The kernels work in
    // place, hence the second fill before tanh.
    float nan[8];
    std::fill (nan, nan + 8, NAN);
    kernels::sigmoid (nan, 8);
    EXPECT_TRUE (std::isnan (nan[3]));
    std::fill (nan, nan + 8, NAN);
    kernels::tanh (nan, 8);
    EXPECT_TRUE (std::isnan (nan[5]));
}

// Unlike dense, denseInOrder promises an order: products are added from the first input to the
// last, each rounded before it is added. A fused multiply-add or sums split over lanes would
// change the last bits and fail here.
TEST (VectorKernels, DenseInOrderIsThePlainLoopToTheBit)
{
    for (int outputs : { 128, 25, 7 })
    {
        const int inputs = 128;
        const auto w = randomValues ((std::size_t) (outputs * inputs), 13);
        const auto x = randomValues ((std::size_t) inputs, 14);
        std::vector<float> packed (kernels::packedSize (outputs, inputs), 0.0f);
        kernels::packRows (w.data(), outputs, inputs, packed.data(), inputs, 0);

        for (bool portable : { true, false })
        {
            if (! portable && ! vectorPathHere())
                continue;
            PathScope scope (portable);
            std::vector<float> out ((std::size_t) outputs);
            kernels::denseInOrder (packed.data(), x.data(), inputs, outputs, out.data());
            for (int o = 0; o < outputs; ++o)
            {
                volatile float sum = 0.0f; // one rounding per product and per sum, whatever the compiler
                for (int i = 0; i < inputs; ++i)
                {
                    volatile float product = w[(std::size_t) (o * inputs + i)] * x[(std::size_t) i];
                    sum = sum + product;
                }
                ASSERT_EQ (out[(std::size_t) o], sum) << outputs << (portable ? " portable" : " vector") << ", output " << o;
            }
        }
    }
}

namespace
{
// One block's parameters together with its state. `map` and `past` are rewritten by every run, so
// calling run twice plays two frames; copying a case gives each path the same start.
struct BlockCase
{
    int channels, width;
    std::vector<float> map, past, delayedTaps, currentTaps, bias, negSlope, shift, posSlope;

    BlockCase (int c, int w, unsigned seed)
        : channels (c), width (w),
          map (randomValues ((std::size_t) (c * w), seed)), past (randomValues ((std::size_t) (c * w), seed + 1)),
          delayedTaps (randomValues ((std::size_t) (3 * c), seed + 2)), currentTaps (randomValues ((std::size_t) (3 * c), seed + 3)),
          bias (randomValues ((std::size_t) c, seed + 4)), negSlope (randomValues ((std::size_t) c, seed + 5)),
          shift (randomValues ((std::size_t) c, seed + 6)), posSlope (randomValues ((std::size_t) c, seed + 7))
    {
    }

    void run()
    {
        std::vector<float> scratch ((std::size_t) width, 0.0f);
        kernels::temporalBlock (map.data(), past.data(), channels, width, delayedTaps.data(), currentTaps.data(), bias.data(),
                                negSlope.data(), shift.data(), posSlope.data(), scratch.data());
    }

    /** Element by element, the products beyond the row's edges left out, one rounding each. */
    void runReference()
    {
        for (int c = 0; c < channels; ++c)
        {
            // Both rows are copied because the loop overwrites them as it goes: position w + 1
            // still needs the old value at w.
            const std::vector<float> row (map.begin() + c * width, map.begin() + (c + 1) * width);
            const std::vector<float> old (past.begin() + c * width, past.begin() + (c + 1) * width);
            for (int w = 0; w < width; ++w)
            {
                volatile float m = 0.0f;
                bool first = true;
                // The first product inside the row starts the sum and the others are added to it.
                // At w = 0 tap 0 would read index -1 and is dropped, so the sum starts with tap 1
                // times old[0].
                auto add = [&] (float tap, const std::vector<float>& source, int i) {
                    if (i < 0 || i >= width)
                        return;
                    volatile float product = tap * source[(std::size_t) i];
                    m = first ? product : m + product;
                    first = false;
                };
                // The three delayed products come before the three current ones. Float addition
                // depends on its order, so a kernel that swapped the groups could differ in the
                // last bits.
                for (int k = 0; k < 3; ++k)
                    add (delayedTaps[(std::size_t) (3 * c + k)], old, w - 1 + k);
                for (int k = 0; k < 3; ++k)
                    add (currentTaps[(std::size_t) (3 * c + k)], row, w - 1 + k);

                volatile float x = m + bias[(std::size_t) c];
                volatile float scaled = (x < 0.0f ? negSlope[(std::size_t) c] : posSlope[(std::size_t) c]) * x;
                volatile float response = scaled + shift[(std::size_t) c];
                // The response is added to the input, and the history keeps the input as it was
                // before that addition. The next frame's delayed taps read this unprocessed row.
                map[(std::size_t) (c * width + w)] = row[(std::size_t) w] + response;
                past[(std::size_t) (c * width + w)] = row[(std::size_t) w];
            }
        }
    }
};
} // namespace

TEST (VectorKernels, TemporalBlockIsThePlainLoopToTheBit)
{
    // Widths around the eight-wide steps, so that each path's first, last and leftover
    // positions are all checked; three channels catch a row that runs into the next.
    for (int width : { 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 25, 31, 33, 34, 35, 511 })
    {
        const BlockCase start (3, width, (unsigned) (100 + width));
        auto expected = start;
        expected.runReference();
        expected.runReference(); // the second frame reads the history the first one left

        // Portable, AVX2, and sixteen lanes wide where the CPU has AVX-512.
        for (int path = 0; path < 3; ++path)
        {
            if (path > 0 && ! vectorPathHere())
                continue;
            PathScope scope (path == 0);
            // Path 0 is held by the portable hook, path 1 by this one, and path 2 by neither, so
            // it takes the widest version there is. Without AVX-512 the third pass repeats the
            // AVX2 one.
            Avx2Scope lanes (path == 1);
            auto actual = start;
            actual.run();
            actual.run();
            const char* name = path == 0 ? " portable" : path == 1 ? " AVX2"
                                                                   : " wide";
            for (std::size_t i = 0; i < expected.map.size(); ++i)
            {
                ASSERT_EQ (actual.map[i], expected.map[i]) << "width " << width << name << ", map " << i;
                // The history is compared as well, because an error left there by the second frame
                // would not show in the map until a third.
                ASSERT_EQ (actual.past[i], expected.past[i]) << "width " << width << name << ", history " << i;
            }
        }
    }
}

TEST (VectorKernels, StrideTwoSplitIsTheTapsOnBothPaths)
{
    // Every count from none to several groups of eight and a tail; the row before tap 2 must
    // stay untouched (the vector path's first group writes one position before it, masked).
    const auto source = randomValues (2 * 40 + 16, 11);
    for (const bool portable : { true, false })
    {
        // There is no check for a vector path here: without one, the second pass simply runs the
        // portable path again.
        const PathScope path (portable);
        for (int count = 0; count <= 40; ++count)
        {
            // One buffer holds all three outputs, 48 apart, shifted by one so that there is an
            // element before tap 0 as well. The fill of -7 lies outside the source's range, so an
            // untouched element cannot be mistaken for a copied one.
            std::vector<float> rows (4 * 48, -7.0f);
            float* tap0 = rows.data() + 1;
            float* tap1 = tap0 + 48;
            float* tap2 = tap1 + 48;
            kernels::splitStrideTwo (source.data(), tap0, tap1, tap2, count);
            EXPECT_EQ (tap2[-1], -7.0f) << count;
            for (int w = 0; w < count; ++w)
            {
                // Position w takes three neighbours starting at 2w: for w = 3 these are 6, 7 and
                // 8. Element 8 is also tap 0 of w = 4, so consecutive positions overlap by one.
                ASSERT_EQ (tap0[w], source[(std::size_t) (2 * w)]) << count << " " << w;
                ASSERT_EQ (tap1[w], source[(std::size_t) (2 * w + 1)]) << count << " " << w;
                ASSERT_EQ (tap2[w], source[(std::size_t) (2 * w + 2)]) << count << " " << w;
            }
            // With count 0 this is the very first element of the row, so an empty split must write
            // nothing there.
            EXPECT_EQ (tap0[count], -7.0f) << count;
        }
    }
}
