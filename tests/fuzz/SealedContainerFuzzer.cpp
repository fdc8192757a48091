// The model container loader behind its authentication: the input is the plaintext, sealed into a
// valid container with the program's own keys (for the Full variant when it starts like a Full
// model, for Lite otherwise), then opened as the program opens its models.

#include "FuzzSupport.h"
#include "ModelCrypto.h"
#include "SNEngineFactory.h"
#include "SNModelContainer.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const bool full = size >= 7 && std::memcmp (data, "SIMPLV7", 7) == 0;
    const auto model = full ? DereverbModel::Full : DereverbModel::Lite;

    const auto container = modelcrypto::sealModelContainer ({ data, size }, model);
    auto engine = createEngine (model);
    if (loadModelFromContainer (*engine, container.data(), container.size(), model))
        fuzzsupport::exerciseEngine (*engine, data, size);
    return 0;
}
