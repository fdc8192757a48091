// sonolve-pack full|lite MODEL CONTAINER  (any variant's name, any letter case)
// Wraps a plaintext model into the encrypted, authenticated container the program carries.

#include "DereverbModel.h"
#include "ModelCrypto.h"
#include "SNDereverbEngine.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace
{
// The rates the program offers: a model it ships must run at each of them.
constexpr int kProgramRates[] = { 32000, 44100, 48000, 88200, 96000 };

int fail (const std::string& message)
{
    std::fprintf (stderr, "sonolve-pack: %s\n", message.c_str());
    return 1;
}

/** What the engine says of the model: "" when it loads and prepares at every program rate. */
std::string engineVerdict (const std::vector<std::uint8_t>& model, DereverbModel variant)
{
    const auto engine = createEngine (variant);

    if (! engine->loadModel (model.data(), model.size()))
        return "the engine refuses it";

    for (int rate : kProgramRates)
        if (! engine->supportsSampleRate (rate) || ! engine->prepare (rate, 64))
            return "it does not run at " + std::to_string (rate) + " Hz";
    return {};
}
} // namespace

int main (int argc, char** argv)
{
    const auto variant = argc == 4 ? dereverbModelFromName (argv[1]) : std::nullopt;
    if (! variant.has_value())
        return fail ("usage: sonolve-pack " + std::string (dereverbModelChoices()) + " MODEL CONTAINER");

    const auto description = describeModel (*variant);
    const char* expectedMagic = description.signature;
    const std::string input = argv[2];
    const std::string output = argv[3];

    std::error_code error;
    if (! std::filesystem::is_regular_file (input, error))
        return fail ("cannot read " + input + " (not a file)");

    std::ifstream in (input, std::ios::binary);
    if (! in)
        return fail ("cannot read " + input);
    const std::vector<std::uint8_t> model { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    if (in.bad())
        return fail ("cannot read " + input);

    if (model.size() < 8 || std::memcmp (model.data(), expectedMagic, 7) != 0)
        return fail (input + " is not a " + description.name + " model (it does not start with \""
                     + expectedMagic + "\")");

    // Only what the program will load goes into a container.
    if (const auto verdict = engineVerdict (model, *variant); ! verdict.empty())
        return fail (input + " is not a model the program can run: " + verdict);

    const auto container = modelcrypto::sealModelContainer (model, *variant);

    // Written beside the target and renamed, so that a failed run never leaves half a container.
    const std::string partial = output + ".partial";
    {
        std::ofstream out (partial, std::ios::binary | std::ios::trunc);
        out.write (reinterpret_cast<const char*> (container.data()), (std::streamsize) container.size());
        if (! out.flush())
        {
            std::remove (partial.c_str());
            return fail ("cannot write " + output);
        }
    }
    if (std::rename (partial.c_str(), output.c_str()) != 0)
    {
        std::remove (partial.c_str());
        return fail ("cannot write " + output);
    }
    return 0;
}
