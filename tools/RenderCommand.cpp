/*
 * Renders one audio file offline through the live processing and writes the result as a new file.
 * Arguments are parsed into an Options value first, then input, output format, model and sample
 * rate are checked, and only after that is anything written to disk. The main loop reads a block,
 * runs each channel through its own processor in place, and writes the same block out. Output
 * collects in a temporary file that is moved to the target name at the end. Problems travel as
 * text: a bad command line ends with code 2, later failures with 1.
 */
#include "RenderCommand.h"

#include "SNAudioProcessor.h"
#include "SNEngineFactory.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{
std::string usage()
{
    // The model choices come from the call that parse() uses in its messages, so help and errors
    // name the same ones.
    return "usage: sonolve-render [--model " + std::string (dereverbModelChoices())
         + "] [--amount PERCENT] [--block SAMPLES] [--bypass] [--force] [--quiet] INPUT OUTPUT";
}
// Samples read, processed and written per step. The processors are prepared for this size, so no
// processBlock call may carry more; the last one may carry fewer.
constexpr int kBlockSize = 4096;
constexpr double kProgressAfterSeconds = 30.0; // shorter files render too fast to need a bar
// Upper limit of --block. parse() accepts at most five characters there, so a larger limit with
// more digits needs that check changed too.
constexpr int kMaxDeviceBlock = 16384;

// Filled by parse(); an option that is not given keeps the default below, and one given twice
// keeps its last value.
struct Options
{
    DereverbModel model = DereverbModel::Full;
    float amountPercent = 100.0f;
    // The block size handed to the engine factory, separate from kBlockSize, which only sets how
    // the file is stepped through.
    int deviceBlock = kReproducibleDeviceBlock;
    bool bypass = false;
    bool force = false;
    bool quiet = false;
    bool help = false;
    juce::String input, output;
};

/** Digits with at most one decimal point and at least one digit: "50", "12.5", ".5", "100." */
bool isPlainNumber (const juce::String& text)
{
    const auto point = text.indexOfChar ('.');
    const auto digits = text.removeCharacters (".");
    // The signs "-" and "+" are not in the digit set, so a negative number never gets through and
    // callers need to test only the upper bound. "1.2.3" fails because its first point is at 1 and
    // its last at 3; "." fails because no digit is left.
    return digits.isNotEmpty() && digits.length() <= 12 && digits.containsOnly ("0123456789")
        && (point < 0 || text.lastIndexOfChar ('.') == point);
}

/** Parses the command line; an empty result means success, otherwise the message. */
juce::String parse (const std::vector<std::string>& arguments, Options& options)
{
    std::vector<juce::String> files;
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const juce::String argument (arguments[i]);
        const bool hasValue = i + 1 < arguments.size();

        if (argument == "--model")
        {
            const juce::String choices { std::string (dereverbModelChoices()) };
            if (! hasValue)
                return "--model needs " + choices;
            // Stepping i here consumes the value, so the loop does not look at it again as an
            // option or a file. A following option is consumed as well: "--amount --quiet" is
            // refused because "--quiet" is not a number.
            const juce::String value (arguments[++i]);
            const auto model = dereverbModelFromName (value.toStdString());
            if (! model.has_value())
                return "unknown model \"" + value + "\" (" + choices + ")";
            options.model = *model;
        }
        else if (argument == "--amount")
        {
            if (! hasValue)
                return "--amount needs a percentage";
            const juce::String value (arguments[++i]);
            // The form is checked before the value, because getFloatValue() would also give a
            // number for text with trailing rubbish. "120" passes, "120.5" does not.
            if (! isPlainNumber (value) || value.getFloatValue() > 120.0f)
                return "amount \"" + value + "\" is not a percentage from 0 to 120";
            options.amountPercent = value.getFloatValue();
        }
        else if (argument == "--block")
        {
            if (! hasValue)
                return "--block needs a block size in samples";
            const juce::String value (arguments[++i]);
            // The length test comes before getIntValue(), so the number cannot overflow an int:
            // the largest that gets that far is 99999, which the upper limit then refuses. "0"
            // fails the lower limit, and "00064" counts as 64.
            if (value.isEmpty() || value.length() > 5 || ! value.containsOnly ("0123456789") || value.getIntValue() < 1
                || value.getIntValue() > kMaxDeviceBlock)
                return "block \"" + value + "\" is not a size from 1 to " + juce::String (kMaxDeviceBlock) + " samples";
            options.deviceBlock = value.getIntValue();
        }
        else if (argument == "--help")
            options.help = true;
        else if (argument == "--bypass")
            options.bypass = true;
        else if (argument == "--force")
            options.force = true;
        else if (argument == "--quiet")
            options.quiet = true;
        else if (argument.startsWith ("--"))
            return "unknown option " + argument;
        else
            files.push_back (argument);
    }

    // Tested before the file count, so that --help works without files. A faulty option anywhere
    // on the line still wins, as the loop has returned by then.
    if (options.help)
        return {};
    // Only arguments with two leading dashes are taken for options, so "-x" counts as a file here.
    if (files.size() != 2)
        return "needs one input and one output file";

    options.input = files[0];
    options.output = files[1];
    return {};
}

// A relative path is resolved against the working directory; getChildFile() returns an absolute
// path as it is.
juce::File fileFor (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

/** The rates the model of this variant carries, as "32000, 44100 and 48000 Hz". */
juce::String supportedRates (pse::SNDereverbEngine& engine)
{
    juce::StringArray rates;
    // The engine can only be asked about one rate at a time, so common ones are tried in rising
    // order. A supported rate outside this list would not be named.
    for (int rate : { 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000 })
        if (engine.supportsSampleRate (rate))
            rates.add (juce::String (rate));

    if (rates.isEmpty())
        return "no rate";
    // The last rate is split off to be joined with "and". With a single rate the list is then
    // empty and the text is just "48000 Hz".
    const auto last = rates[rates.size() - 1];
    rates.remove (rates.size() - 1);
    return (rates.isEmpty() ? last : rates.joinIntoString (", ") + " and " + last) + " Hz";
}

// Draws the bar over itself with a carriage return, and only when the whole percentage has
// changed, so it can be called for every block. A lastPercent of -1 means nothing is drawn yet,
// which lets 0% through and keeps finish() from printing an empty line.
class ProgressBar
{
public:
    ProgressBar (std::ostream& stream, bool shown) : out (stream), visible (shown) {}

    void show (double fraction)
    {
        // The clamp also keeps both string lengths below from going negative.
        const int percent = juce::jlimit (0, 100, (int) (fraction * 100.0));
        if (! visible || percent == lastPercent)
            return;
        lastPercent = percent;
        // The bar has 40 cells and rounds down: 50% fills 20, 99% fills 39, and only 100% fills
        // them all.
        const int filled = percent * 40 / 100;
        out << "\r[" << std::string ((size_t) filled, '#') << std::string ((size_t) (40 - filled), ' ') << "] "
            << percent << "%" << std::flush;
    }

    void finish()
    {
        if (visible && lastPercent >= 0)
            out << "\n"
                << std::flush;
    }

private:
    std::ostream& out;
    bool visible;
    int lastPercent = -1;
};

/** Writes float samples through the writer without JUCE's float-to-integer scaling, which
    loses one step on positive samples: an integer file read and written unchanged stays
    bit-exact (full scale is 2^31 in the writer's left-justified integers). */
bool writeBlock (juce::AudioFormatWriter& writer, juce::AudioBuffer<float>& buffer, int count,
                 std::vector<std::vector<int>>& integers)
{
    const int numChannels = buffer.getNumChannels();
    // One entry more than there are channels: the writer expects a list that ends with a null
    // pointer.
    std::vector<const int*> channels ((size_t) numChannels + 1, nullptr);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        if (writer.isFloatingPoint())
        {
            // A floating-point writer takes float data through the same int pointers, so the
            // samples pass unconverted.
            channels[(size_t) channel] = reinterpret_cast<const int*> (buffer.getReadPointer (channel));
            continue;
        }

        // The caller's scratch buffers are reused for each block; every one must hold at least
        // count values.
        auto& target = integers[(size_t) channel];
        const float* source = buffer.getReadPointer (channel);
        for (int i = 0; i < count; ++i)
        {
            // Worked out in double because a float cannot hold 2147483647. 0.5 becomes 1073741824
            // and -1.0 becomes -2147483648 exactly, while 1.0 lands one step too high and is
            // clamped, as the cast would otherwise overflow.
            const double scaled = std::nearbyint ((double) source[i] * 2147483648.0);
            target[(size_t) i] = (int) juce::jlimit (-2147483648.0, 2147483647.0, scaled);
        }
        channels[(size_t) channel] = target.data();
    }

    return writer.write (channels.data(), count);
}

/** The samples the file really holds, or -1 when its format cannot tell. A reader takes its
    length from the header and reads silence past the end of a file cut short. */
juce::int64 samplesPresent (juce::AudioFormatManager& formats, const juce::File& file, const juce::AudioFormatReader& reader)
{
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);
        if (format->getFormatName() != reader.getFormatName())
            continue;

        // Formats without memory-mapped reading return null here. The resulting -1 makes the
        // caller skip its length check and not refuse the file.
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped (format->createMemoryMappedReader (file));
        if (mapped == nullptr)
            return -1;
        // An empty file has nothing to map. Zero samples present against zero promised passes the
        // caller's test.
        if (reader.lengthInSamples == 0)
            return 0;
        // Mapping the whole data chunk stops at the end of the file.
        return mapped->mapEntireFile() ? mapped->getMappedSection().getEnd() : 0;
    }
    return -1;
}

/** Where the output is written before it is moved into place: beside it, and never with a
    longer name than the output's, which may already be near the file system's limit. */
juce::File temporaryFileFor (const juce::File& output)
{
    const auto name = output.getFileName();
    // ".partial" takes 8 bytes and a file name may have 255, so names of up to 247 bytes get the
    // suffix. The length is counted in UTF-8 bytes, not in characters.
    if (name.getNumBytesAsUTF8() + 8 <= 255)
        return output.getSiblingFile (name + ".partial");

    for (;;)
    {
        auto scrambled = juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()).paddedLeft ('0', 16);
        // A dot and 16 hex digits replace the first 17 characters. Those took at least 17 bytes,
        // so the new name is never longer than the old one. The padding matters because
        // toHexString() drops leading zeros.
        const auto candidate = output.getSiblingFile ("." + scrambled + name.substring (17));
        if (! candidate.exists())
            return candidate;
    }
}

// Hands the code back so that a caller can report and return in one statement.
int fail (std::ostream& errors, const juce::String& message, int code = 1)
{
    errors << "sonolve-render: " << message << "\n";
    return code;
}
} // namespace

int runRenderCommand (const std::vector<std::string>& arguments, std::ostream& errors, std::ostream& output)
{
    Options options;
    if (const auto problem = parse (arguments, options); problem.isNotEmpty())
    {
        errors << "sonolve-render: " << problem << "\n"
               << usage() << "\n";
        return 2;
    }

    if (options.help)
    {
        output << usage() << "\n";
        return 0;
    }

    const auto inputFile = fileFor (options.input);
    const auto outputFile = fileFor (options.output);

    if (outputFile.exists() && ! options.force)
        return fail (errors, options.output + " exists (use --force to replace it)");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    std::unique_ptr<juce::AudioFormatReader> reader (inputFile.existsAsFile() ? formats.createReaderFor (inputFile) : nullptr);
    if (reader == nullptr)
        return fail (errors, "cannot read " + options.input + " as audio");

    auto* outputFormat = formats.findFormatForFileExtension (outputFile.getFileExtension());
    if (outputFile.getFileExtension().isEmpty())
        return fail (errors, "cannot write " + options.output + ": the output needs a .wav or .aiff extension, which chooses its format");
    if (outputFormat == nullptr || ! outputFormat->canDoMono())
        return fail (errors, "cannot write " + outputFile.getFileExtension() + " files (use .wav or .aiff)");

    // A result of -1 means unknown and lets the file through. Without this check a shortened file
    // would render with silence at its end and look like a success.
    if (const auto present = samplesPresent (formats, inputFile, *reader); present >= 0 && present < reader->lengthInSamples)
        return fail (errors, options.input + " is cut short: its header promises " + juce::String (reader->lengthInSamples)
                                 + " samples, the file holds " + juce::String (present));

    const double rate = reader->sampleRate;
    const int numChannels = (int) reader->numChannels;
    if (numChannels < 1)
        return fail (errors, options.input + " has no channels");

    // One instance per channel, exactly as the program runs them.
    std::vector<std::unique_ptr<SNAudioProcessor>> instances;
    for (int channel = 0; channel < numChannels; ++channel)
    {
        // The --block size reaches the engine through this factory, captured by value, while
        // prepareToPlay() below gets kBlockSize.
        auto processor = std::make_unique<SNAudioProcessor> (
            options.model, [block = options.deviceBlock] (DereverbModel model) { return createReproducibleEngine (model, block); });
        {
            // The engine reference is used only while its lock is held, so the scope closes before
            // the parameters are set and playback is prepared.
            const juce::ScopedLock lock (processor->getEngineLock());
            auto& engine = processor->getEngine();
            if (! engine.isModelLoaded())
                return fail (errors, juce::String ("the ") + getDereverbModelName (options.model) + " model could not be loaded");
            if (! engine.supportsSampleRate (rate))
                return fail (errors, options.input + " runs at " + juce::String (rate, 0) + " Hz; the "
                                         + getDereverbModelName (options.model) + " model runs at " + supportedRates (engine));
        }
        processor->bypassParam->setValueNotifyingHost (options.bypass ? 1.0f : 0.0f);
        // Parameters take a normalised value from 0 to 1. An amount of 50 percent is 0.5 in the
        // parameter's own units, which convertTo0to1() then maps onto its range.
        processor->amountParam->setValueNotifyingHost (processor->amountParam->convertTo0to1 (options.amountPercent / 100.0f));
        processor->prepareToPlay (rate, kBlockSize);
        // The position in this list is the channel number the main loop uses.
        instances.push_back (std::move (processor));
    }

    // Written beside the target and moved into place at the end: a failed run leaves nothing.
    const auto partialFile = temporaryFileFor (outputFile);
    // A leftover from an interrupted run has to go first, since FileOutputStream appends to an
    // existing file.
    partialFile.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer;
    // Does not own the stream. It stays valid only as long as the writer that takes the stream
    // over.
    juce::FileOutputStream* fileStream = nullptr;
    {
        auto stream = std::make_unique<juce::FileOutputStream> (partialFile);
        fileStream = stream.get();
        if (stream->failedToOpen())
            return fail (errors, "cannot write " + options.output);

        // Bit depth and metadata are taken from the input. The writer owns the stream only if it
        // could be created; on null the stream is still ours and is closed before its file is
        // deleted.
        writer.reset (outputFormat->createWriterFor (stream.get(), rate, (unsigned int) numChannels,
                                                     (int) reader->bitsPerSample, reader->metadataValues, 0));
        if (writer == nullptr)
        {
            stream.reset();
            partialFile.deleteFile();
            return fail (errors, "cannot write " + juce::String (reader->bitsPerSample) + "-bit audio to " + options.output);
        }
        stream.release(); // the writer owns it now
    }

    // At 48 kHz the bar starts to appear above 1440000 samples, which is 30 seconds.
    ProgressBar progress (errors, ! options.quiet && (double) reader->lengthInSamples / rate > kProgressAfterSeconds);
    juce::AudioBuffer<float> buffer (numChannels, kBlockSize);
    std::vector<std::vector<int>> integers ((size_t) numChannels, std::vector<int> (kBlockSize));
    juce::MidiBuffer midi;
    bool ok = true;

    // Steps by whole blocks and stops at the first failure. 10000 samples give blocks of 4096,
    // 4096 and 1808. Each block is written where it was read, with nothing trimmed or added. An
    // empty input skips the loop, so the division for the progress never sees a zero length.
    for (juce::int64 position = 0; position < reader->lengthInSamples && ok; position += kBlockSize)
    {
        const int count = (int) juce::jmin ((juce::int64) kBlockSize, reader->lengthInSamples - position);
        ok = reader->read (&buffer, 0, count, position, true, true);

        for (int channel = 0; channel < numChannels && ok; ++channel)
        {
            float* samples = buffer.getWritePointer (channel);
            // Wraps the channel's own memory without copying, so the processor's result lands
            // directly in buffer for writeBlock(). Its length is count, which keeps stale samples
            // behind a short last block out of the processing.
            juce::AudioBuffer<float> mono (&samples, 1, count);
            instances[(size_t) channel]->processBlock (mono, midi);
        }

        ok = ok && writeBlock (*writer, buffer, count, integers);
        progress.show ((double) (position + count) / (double) reader->lengthInSamples);
    }

    // Not every format's writer can flush: the file stream tells whether the disk took it all.
    writer->flush();
    fileStream->flush();
    // The status has to be read before the writer is reset, because that destroys the stream
    // fileStream points to.
    ok = ok && fileStream->getStatus().wasOk();
    // Destroying the writer closes the file, which must happen before it is deleted or moved.
    writer.reset();
    // Ends the bar's line first, so that an error message starts on a line of its own.
    progress.finish();

    if (! ok)
    {
        partialFile.deleteFile();
        return fail (errors, "writing " + options.output + " failed");
    }

    // With --force, the existing output stays untouched until this move.
    if (! partialFile.moveFileTo (outputFile))
    {
        partialFile.deleteFile();
        return fail (errors, "cannot replace " + options.output);
    }

    return 0;
}
