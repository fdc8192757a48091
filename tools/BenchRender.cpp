// sonolve-bench-render --model full|lite [--model-file PLAINTEXT] [--amount PERCENT] [--block SAMPLES]
//                      [--glide MS] [--timing program|hop]
//                      --rate R INPUT.f32 OUTPUT.f32 [--records-out RECORDS.f32] [--records-in RECORDS.f32]
// Measurement tool: one mono signal (raw little-endian float32) through one engine with the
// timing of a live run. --records-out writes every record the engine applies (the warm-up of
// prepare first, where the engine has one, then one per hop); --records-in applies the given
// records instead of running the network. --model-file loads a plaintext model of the variant
// (a candidate from training) instead of the one the program carries. The timing is the
// program's (sonolve-render's): each result takes effect at the first sample of the next device
// block after its frame's (--block, default 32) and the filter bank glides to it in the
// variant's time (--glide overrides it). --timing hop is the earlier timing, for comparison: a
// result takes effect at the first hop boundary of a later block (--block 0: one hop after its
// frame) and glides for one hop unless --glide says otherwise.

#include "RecordTapEngine.h"
#include "SNEngineFactory.h"
#include "SNFullDereverbEngine.h"
#include "SNLiteDereverbEngine.h"
#include "SNModelContainer.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace
{
int fail (const std::string& message)
{
    std::cerr << "sonolve-bench-render: " << message << "\n";
    return 1;
}

/** The whole text as a finite number ("1.2.3" and "12x" are none); false otherwise. */
template <class Number>
bool parseNumber (const std::string& text, Number& value)
{
    Number parsed {};
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars (text.data(), end, parsed);
    if (result.ec != std::errc() || result.ptr != end || ! std::isfinite ((double) parsed))
        return false;
    value = parsed;
    return true;
}

bool readFloats (const std::string& path, std::vector<float>& values)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    const std::vector<char> bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    values.resize (bytes.size() / sizeof (float));
    std::memcpy (values.data(), bytes.data(), values.size() * sizeof (float));
    return true;
}

bool writeFloats (const std::string& path, const std::vector<float>& values)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out.write (reinterpret_cast<const char*> (values.data()), (std::streamsize) (values.size() * sizeof (float)));
    return (bool) out.flush();
}

struct Timing
{
    int deviceBlock = kReproducibleDeviceBlock;
    bool atHopBoundaries = false;
    float glideMilliseconds = -1.0f; // below 0: the timing's own
};

template <class Engine>
int render (DereverbModel model, const std::string& modelFile, float amount, Timing timing, double rate,
            std::vector<float>& samples, const std::string& recordsOut, const std::string& recordsIn)
{
    RecordTapEngine<Engine> engine;
    if (! timing.atHopBoundaries)
        applyProgramTiming (engine, model);
    engine.applyResultsOneHopLate = true;
    engine.lateResultsBlockSize = timing.deviceBlock;
    if (timing.glideMilliseconds >= 0.0f)
        engine.glideMilliseconds = timing.glideMilliseconds;

    if (modelFile.empty())
    {
        if (! loadEmbeddedModel (engine, model))
            return fail ("the model could not be loaded");
    }
    else
    {
        std::ifstream in (modelFile, std::ios::binary);
        if (! in)
            return fail ("cannot open " + modelFile);
        const std::vector<char> bytes { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
        if (bytes.empty() || ! engine.loadModel (bytes.data(), bytes.size()))
            return fail ("cannot load " + modelFile + " as a model of this variant");
    }

    std::vector<float> captured, given;
    if (! recordsIn.empty())
    {
        if (! readFloats (recordsIn, given) || given.size() < (std::size_t) engine.recordSize())
            return fail ("cannot read records from " + recordsIn);
        engine.givenRecords = &given;
    }
    if (! recordsOut.empty())
        engine.capturedRecords = &captured;

    engine.amount = amount;
    if (! engine.prepare (rate, 4096))
        return fail ("the model does not run at " + std::to_string ((int) rate) + " Hz");

    for (std::size_t start = 0; start < samples.size(); start += 4096)
        engine.process (samples.data() + start, (int) std::min<std::size_t> (4096, samples.size() - start));

    if (! recordsOut.empty() && ! writeFloats (recordsOut, captured))
        return fail ("cannot write " + recordsOut);
    return 0;
}
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const std::vector<std::string> args (argv + 1, argv + argc);

    std::string modelName, modelFile, recordsOut, recordsIn;
    std::vector<std::string> files;
    float amount = 1.0f;
    Timing timing;
    double rate = 0.0;

    const std::vector<std::string> optionsWithValues {
        "--model", "--model-file", "--amount", "--block", "--glide", "--timing", "--rate", "--records-out", "--records-in"
    };
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--model" && hasValue)
            modelName = args[++i];
        else if (args[i] == "--model-file" && hasValue)
            modelFile = args[++i];
        else if ((args[i] == "--amount" || args[i] == "--block" || args[i] == "--glide" || args[i] == "--rate") && hasValue)
        {
            const auto& option = args[i];
            const auto& value = args[++i];
            const bool parsed = option == "--amount" ? parseNumber (value, amount)
                              : option == "--block"  ? parseNumber (value, timing.deviceBlock)
                              : option == "--glide"  ? parseNumber (value, timing.glideMilliseconds)
                                                     : parseNumber (value, rate);
            if (! parsed)
                return fail (option + (option == "--block" ? " needs a whole number" : " needs a number") + ", not \"" + value + "\"");
            if (option == "--amount")
                amount /= 100.0f;
        }
        else if (args[i] == "--timing" && hasValue)
        {
            const auto name = args[++i];
            if (name != "program" && name != "hop")
                return fail ("--timing is program or hop, not " + name);
            timing.atHopBoundaries = name == "hop";
        }
        else if (args[i] == "--records-out" && hasValue)
            recordsOut = args[++i];
        else if (args[i] == "--records-in" && hasValue)
            recordsIn = args[++i];
        else if (! hasValue && std::find (optionsWithValues.begin(), optionsWithValues.end(), args[i]) != optionsWithValues.end())
            return fail (args[i] + " needs a value");
        else if (args[i].rfind ("--", 0) == 0)
            return fail ("unknown option " + args[i]);
        else
            files.push_back (args[i]);
    }

    const auto model = dereverbModelFromName (modelName);
    if (! model.has_value() || files.size() != 2 || rate <= 0.0 || amount < 0.0f || amount > 1.2f
        || timing.deviceBlock < 0 || timing.deviceBlock > 16384 || (! timing.atHopBoundaries && timing.deviceBlock == 0)
        || ! (timing.glideMilliseconds < 1000.0f))
        return fail ("usage: sonolve-bench-render --model full|lite [--model-file PLAINTEXT] [--amount PERCENT] "
                     "[--block SAMPLES] [--glide MS] [--timing program|hop] --rate R "
                     "INPUT.f32 OUTPUT.f32 "
                     "[--records-out RECORDS.f32] [--records-in RECORDS.f32]");

    std::vector<float> samples;
    if (! readFloats (files[0], samples))
        return fail ("cannot read " + files[0]);

    const auto renderWith = [&]<class Engine>() { return render<Engine> (*model, modelFile, amount, timing, rate, samples, recordsOut, recordsIn); };
    int result = 1;
    switch (*model)
    {
        case DereverbModel::Full: result = renderWith.operator()<pse::SNFullDereverbEngine>(); break;
        case DereverbModel::Lite: result = renderWith.operator()<pse::SNLiteDereverbEngine>(); break;
    }
    if (result != 0)
        return result;

    return writeFloats (files[1], samples) ? 0 : fail ("cannot write " + files[1]);
}
