/*
 * Runs the render command inside the test process, with string streams for its text, and checks
 * exit codes, messages and written files. The fixture gives each test a folder of its own; a test
 * writes noise there, calls render() with command-line arguments, then reads the result back and
 * compares it. cutData() shortens files for the refusal cases. The last test works differently: it
 * starts separate measuring tools through the shell and looks at their exit status and output.
 */
#include "RenderCommand.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include <sys/wait.h>

namespace
{
/** A scratch folder with audio files written through JUCE. */
struct RenderFolder : ::testing::Test
{
    void SetUp() override { folder.createDirectory(); }
    void TearDown() override { folder.deleteRecursively(); }

    juce::String path (const juce::String& name) const { return folder.getChildFile (name).getFullPathName(); }

    // The seed is fixed, so equal arguments give equal samples. Each channel has its own level, (c
    // + 1) / channels: with three channels the peaks are about 0.17, 0.33 and 0.5.
    void writeNoise (const juce::String& name, double rate, int channels, int bits, double seconds)
    {
        juce::AudioBuffer<float> buffer (channels, (int) (rate * seconds));
        std::mt19937 random (5);
        std::uniform_real_distribution<float> uniform (-0.5f, 0.5f);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample (c, i, uniform (random) * (float) (c + 1) / (float) channels);

        const juce::File file (path (name));
        // JUCE's FileOutputStream continues at the end of an existing file, so a file left by an
        // earlier call has to go first.
        file.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate,
                                                                              (unsigned) channels, bits, {}, 0));
        // A fatal assertion in a helper leaves only the helper; the calling test goes on. On
        // success the writer's destructor completes the file when this scope ends.
        ASSERT_NE (writer, nullptr);
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    }

    struct Audio
    {
        double rate = 0;
        int channels = 0, bits = 0;
        bool floating = false;
        juce::AudioBuffer<float> samples;
    };

    // A file that cannot be read gives a default Audio, with rate 0, no channels and no samples,
    // so a test expecting a certain length fails on the comparison.
    Audio read (const juce::String& name) const
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (juce::File (path (name))));
        Audio audio;
        if (reader == nullptr)
            return audio;
        audio.rate = reader->sampleRate;
        audio.channels = (int) reader->numChannels;
        audio.bits = (int) reader->bitsPerSample;
        // Kept beside the bit depth because 32 bits can mean integer or floating-point samples.
        audio.floating = reader->usesFloatingPointData;
        audio.samples.setSize (audio.channels, (int) reader->lengthInSamples);
        reader->read (&audio.samples, 0, (int) reader->lengthInSamples, 0, true, true);
        return audio;
    }

    // Empties both streams first, so that afterwards they hold the text of this run alone. The
    // result is the command's exit code.
    int render (std::vector<std::string> arguments)
    {
        messages.str ({});
        printed.str ({});
        return runRenderCommand (arguments, messages, printed);
    }

    /** Cuts the file's data chunk after the given number of bytes, its header left promising all of it. */
    void cutData (const juce::String& name, int bytesKept)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (juce::File (path (name)).loadFileAsData (bytes));
        const auto* data = static_cast<const char*> (bytes.getData());
        // The chunks start after the 12 bytes of RIFF, size and WAVE. Each has a four-byte name
        // and a four-byte little-endian length before its body, so the walk advances by 8 plus
        // that length: a 16-byte chunk at 12 leads to the next one at 36.
        std::size_t dataChunk = 12;
        while (dataChunk + 8 <= bytes.getSize() && std::memcmp (data + dataChunk, "data", 4) != 0)
            dataChunk += 8 + (std::size_t) juce::ByteOrder::littleEndianInt (data + dataChunk + 4);
        // Fails when the walk reached the end without finding a data chunk, or when that chunk has
        // no bytes after its header.
        ASSERT_LT (dataChunk + 8, bytes.getSize());
        ASSERT_TRUE (juce::File (path (name)).replaceWithData (data, dataChunk + 8 + (std::size_t) bytesKept));
    }

    // Compares decoded samples exactly and ignores rate and bit depth. Two unreadable files would
    // count as equal, both being empty, so callers first assert that the render succeeded.
    bool sameSamples (const Audio& a, const Audio& b) const
    {
        if (a.channels != b.channels || a.samples.getNumSamples() != b.samples.getNumSamples())
            return false;
        for (int c = 0; c < a.channels; ++c)
            for (int i = 0; i < a.samples.getNumSamples(); ++i)
                if (a.samples.getSample (c, i) != b.samples.getSample (c, i))
                    return false;
        return true;
    }

    // The random number keeps test processes running at the same time out of each other's folders.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("sonolve-render-test-" + juce::String (juce::Random::getSystemRandom().nextInt64()));
    std::ostringstream messages, printed;
};
} // namespace

// Makes twelve renders: three formats, each with both models, processed and bypassed. Processing
// has to keep the length, while bypass has to keep the samples themselves.
TEST_F (RenderFolder, KeepsChannelsRateAndSampleFormat)
{
    const struct
    {
        double rate;
        int channels, bits;
    } cases[] = { { 48000.0, 2, 16 }, { 44100.0, 1, 24 }, { 96000.0, 3, 32 } };

    for (const auto& c : cases)
    {
        writeNoise ("in.wav", c.rate, c.channels, c.bits, 0.5);
        for (const auto* model : { "full", "lite" })
        {
            for (bool bypass : { false, true })
            {
                // From the second pass on, out.wav already exists, and without --force the command
                // would refuse to replace it.
                std::vector<std::string> arguments { "--model", model, "--force", path ("in.wav").toStdString(),
                                                     path ("out.wav").toStdString() };
                if (bypass)
                    arguments.insert (arguments.begin(), "--bypass");
                ASSERT_EQ (render (arguments), 0) << messages.str();
                const auto in = read ("in.wav"), out = read ("out.wav");
                EXPECT_EQ (out.rate, c.rate);
                EXPECT_EQ (out.channels, c.channels);
                EXPECT_EQ (out.bits, c.bits);
                EXPECT_EQ (out.floating, in.floating);
                // Bypassed, the integer round trip loses nothing, channel by channel.
                if (bypass)
                    EXPECT_TRUE (sameSamples (in, out)) << model << " " << c.bits << " bit";
                else
                    EXPECT_EQ (out.samples.getNumSamples(), in.samples.getNumSamples());
            }
        }
    }
}

TEST_F (RenderFolder, BypassWritesTheInputBitForBit)
{
    writeNoise ("in.wav", 48000.0, 2, 16, 1.0);
    // The amount is set to 120, away from neutral, to show that it has no influence while
    // bypassed.
    ASSERT_EQ (render ({ "--bypass", "--amount", "120", path ("in.wav").toStdString(), path ("out.wav").toStdString() }), 0);
    EXPECT_TRUE (sameSamples (read ("in.wav"), read ("out.wav")));
    EXPECT_TRUE (messages.str().empty()) << "a short file shows no progress bar";
}

// Exit code 1 stands for a problem with a file, 2 for a mistake in the arguments. The input files
// are prepared once and shared by the cases, which is possible because a refusal writes nothing.
TEST_F (RenderFolder, RefusesWithOneLineAndLeavesNoOutput)
{
    writeNoise ("in.wav", 48000.0, 1, 16, 0.2);
    writeNoise ("in22.wav", 22050.0, 1, 16, 0.2);
    writeNoise ("existing.wav", 48000.0, 1, 16, 0.1);
    juce::File (path ("text.wav")).replaceWithText ("not audio");
    writeNoise ("cut.wav", 48000.0, 1, 16, 1.0);
    // Keeps 47978 bytes, which are 23989 mono samples of 16 bits, while the header still claims
    // the full second of 48000.
    cutData ("cut.wav", 23989 * 2);
    writeNoise ("header-only.wav", 48000.0, 1, 16, 1.0);
    cutData ("header-only.wav", 0);

    const std::string in = path ("in.wav").toStdString(), out = path ("out.wav").toStdString();
    const struct
    {
        std::vector<std::string> arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        { { path ("in22.wav").toStdString(), out }, 1, "runs at 22050 Hz; the Full model runs at 32000, 44100, 48000, 88200 and 96000 Hz" },
        { { "--model", "lite", path ("in22.wav").toStdString(), out }, 1, "the Lite model runs at 32000, 44100, 48000, 88200 and 96000 Hz" },
        { { path ("missing.wav").toStdString(), out }, 1, "cannot read" },
        { { path ("text.wav").toStdString(), out }, 1, "cannot read" },
        { { in, path ("existing.wav").toStdString() }, 1, "exists (use --force to replace it)" },
        { { in, path ("out.mp3").toStdString() }, 1, "cannot write .mp3 files" },
        { { in, path ("out").toStdString() }, 1, "out: the output needs a .wav or .aiff extension" },
        { { path ("cut.wav").toStdString(), out }, 1, "cut.wav is cut short: its header promises 48000 samples, the file holds 23989" },
        { { path ("header-only.wav").toStdString(), out }, 1, "header promises 48000 samples, the file holds 0" },
        { { "--amount", "121", in, out }, 2, "not a percentage from 0 to 120" },
        { { "--amount", ".", in, out }, 2, "not a percentage" },
        { { "--amount", "1.2.3", in, out }, 2, "not a percentage" },
        { { "--amount", "", in, out }, 2, "not a percentage" },
        { { "--amount", "-5", in, out }, 2, "not a percentage" },
        { { "--model", "huge", in, out }, 2, "unknown model" },
        { { "--block", "0", in, out }, 2, "not a size from 1 to 16384 samples" },
        { { "--block", "16385", in, out }, 2, "not a size from 1 to 16384" },
        { { "--block", "64x", in, out }, 2, "not a size" },
        { { in, out, "--block" }, 2, "--block needs a block size" },
        { { "--loud", in, out }, 2, "unknown option --loud" },
        { { in }, 2, "needs one input and one output file" },
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ (render (c.arguments), c.exitCode) << messages.str();
        const auto text = messages.str();
        // A search backwards from position 0 can match only at the very start, so this checks the
        // prefix.
        EXPECT_EQ (text.rfind ("sonolve-render: ", 0), 0u) << text;
        // Only a part of the message is compared, since the full text can contain the random
        // folder name.
        EXPECT_NE (text.find (c.message), std::string::npos) << text;
        EXPECT_FALSE (juce::File (path ("out.wav")).exists()) << text;
        // The name with .partial is checked as well, so that a half-made file beside the output
        // also counts as a leftover.
        EXPECT_FALSE (juce::File (path ("out.wav.partial")).exists()) << text;
        EXPECT_FALSE (juce::File (path ("out.mp3")).exists()) << text;
        EXPECT_FALSE (juce::File (path ("out")).exists()) << text;
    }
    // A tenth of a second at 48000 Hz is 4800 samples; a render of in.wav over it would have left
    // 9600.
    EXPECT_EQ (read ("existing.wav").samples.getNumSamples(), 4800) << "an existing file is left alone";
}

TEST_F (RenderFolder, HelpAmountsAndLongNames)
{
    EXPECT_EQ (render ({ "--help" }), 0);
    // Help was asked for, so it goes to the printed stream and the message stream stays empty.
    EXPECT_EQ (printed.str().rfind ("usage: sonolve-render", 0), 0u) << printed.str();
    EXPECT_TRUE (messages.str().empty()) << messages.str();

    writeNoise ("in.wav", 48000.0, 1, 16, 0.2);
    const auto in = path ("in.wav").toStdString();
    // Both ends of the range, 0 and 120, are accepted, and so is .5 without a leading digit,
    // although a lone point is refused.
    for (const char* amount : { "0", "50", "12.5", ".5", "120" })
    {
        // These renders run without --force, so the name has to be free again each time.
        juce::File (path ("out.wav")).deleteFile();
        EXPECT_EQ (render ({ "--amount", amount, in, path ("out.wav").toStdString() }), 0) << amount << ": " << messages.str();
    }

    // An output name at the file system's limit (255 bytes): the file written aside first has
    // no longer a name.
    const auto longName = juce::String::repeatedString ("n", 251) + ".wav";
    EXPECT_EQ (render ({ in, path (longName).toStdString() }), 0) << messages.str();
    EXPECT_EQ (read (longName).samples.getNumSamples(), 9600);
    // The three are in.wav, out.wav from the last amount, and the long name.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 3) << "something was left beside the output";
}

TEST_F (RenderFolder, DeviceBlocksDelayTheResultsAsLive)
{
    // Blocks of one sample time each result exactly as the default (one hop after its frame);
    // blocks longer than a hop hold results back, which changes the output.
    writeNoise ("in.wav", 48000.0, 1, 24, 1.0);
    const std::string in = path ("in.wav").toStdString();
    for (const auto* model : { "full", "lite" })
    {
        ASSERT_EQ (render ({ "--model", model, "--force", in, path ("hop.wav").toStdString() }), 0) << messages.str();
        // With one sample per block a result can be handed over as soon as it is due, so this file
        // has to match the default exactly.
        ASSERT_EQ (render ({ "--model", model, "--block", "1", "--force", in, path ("one.wav").toStdString() }), 0);
        ASSERT_EQ (render ({ "--model", model, "--block", "1024", "--force", in, path ("long.wav").toStdString() }), 0);
        EXPECT_TRUE (sameSamples (read ("hop.wav"), read ("one.wav"))) << model;
        // Guards against a --block option that is accepted but has no effect: the two equal files
        // above could not show that.
        EXPECT_FALSE (sameSamples (read ("hop.wav"), read ("long.wav"))) << model;
    }
}

TEST_F (RenderFolder, LongFilesShowProgressUnlessQuiet)
{
    // 31 seconds are long enough for the progress display; the one-second file in the bypass test
    // shows none.
    writeNoise ("long.wav", 32000.0, 1, 16, 31.0);
    const std::string in = path ("long.wav").toStdString(), out = path ("out.wav").toStdString();

    ASSERT_EQ (render ({ "--bypass", in, out }), 0);
    EXPECT_NE (messages.str().find ("100%"), std::string::npos);

    // The first render left out.wav behind, hence --force. An empty message stream shows that
    // --quiet removes the progress display.
    ASSERT_EQ (render ({ "--bypass", "--quiet", "--force", in, out }), 0);
    EXPECT_TRUE (messages.str().empty());
}

// The measuring tools refuse a mistyped number or model with one line and a non-zero exit, before
// they measure anything: a measurement of something else than asked looks like a real one.
TEST_F (RenderFolder, MeasuringToolsRefuseMistypedNumbersAndModels)
{
    // The tool paths are string macros joined to the literals after them. in.f32 is not created
    // here, so the expected refusal has to come from the arguments, not from reading the input.
    // The scale tool is tried only where the build defines it.
    const struct
    {
        juce::String command;
        const char* message;
    } cases[] = {
        { SONOLVE_BENCH_RENDER " --model lite --amount x --rate 48000 in.f32 out.f32", "--amount needs a number, not \"x\"" },
        { SONOLVE_BENCH_RENDER " --model lite --amount 1.2.3 --rate 48000 in.f32 out.f32", "--amount needs a number, not \"1.2.3\"" },
        { SONOLVE_BENCH_RENDER " --model lite --block 32.5 --rate 48000 in.f32 out.f32", "--block needs a whole number, not \"32.5\"" },
        { SONOLVE_BENCH_RENDER " --model lite --rate 48k in.f32 out.f32", "--rate needs a number, not \"48k\"" },
        { SONOLVE_BENCH_RENDER " --model lite --glide nan --rate 48000 in.f32 out.f32", "--glide needs a number, not \"nan\"" },
        { SONOLVE_BENCH_RENDER " --model lite --rate 48000 in.f32 out.f32 --amount", "--amount needs a value" },
#ifdef SONOLVE_SCALE
        { SONOLVE_SCALE " --model fulll --folder " + path ("scale"), "--model needs one of full|lite, not \"fulll\"" },
#endif
    };
    for (const auto& c : cases)
    {
        const auto printed = juce::File (path ("printed.txt"));
        // Under a time limit: a tool that went on to measure would run for minutes.
        const int status = std::system (("cd '" + folder.getFullPathName() + "' && timeout 10 " + c.command + " >'"
                                         + printed.getFullPathName() + "' 2>&1")
                                            .toRawUTF8());
        // std::system() returns a wait status, not an exit code, so it has to be unpacked before
        // the code can be compared.
        ASSERT_TRUE (WIFEXITED (status)) << c.command;
        EXPECT_NE (WEXITSTATUS (status), 0) << c.command;
        // 124 is the code with which timeout reports that it stopped the command; it is non-zero
        // too, so the check above would let it through.
        EXPECT_NE (WEXITSTATUS (status), 124) << c.command << ": still running after 10 s";
        EXPECT_TRUE (printed.loadFileAsString().contains (c.message)) << c.command << ": " << printed.loadFileAsString();
    }
}
