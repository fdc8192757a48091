// The Lite engine's model loader on arbitrary bytes; a model it accepts is prepared at 48 kHz and
// runs a few blocks.

#include "FuzzSupport.h"
#include "SNLiteDereverbEngine.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    pse::SNLiteDereverbEngine engine;
    if (engine.loadModel (data, size))
        fuzzsupport::exerciseEngine (engine, data, size);
    return 0;
}
