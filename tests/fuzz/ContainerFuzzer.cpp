// The model container loader on arbitrary bytes, opened as either variant: the magic, size and
// tag checks in front of the decryption must refuse whatever they are given.

#include "FuzzSupport.h"
#include "SNEngineFactory.h"
#include "SNModelContainer.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    for (auto model : kDereverbModels)
    {
        auto engine = createEngine (model);
        if (loadModelFromContainer (*engine, data, size, model))
            fuzzsupport::exerciseEngine (*engine, data, size);
    }
    return 0;
}
