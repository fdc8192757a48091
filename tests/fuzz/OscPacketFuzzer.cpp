// Packets as they come off the network, to the remote control's decoder: nothing it accepts may
// lie outside the packet, and what it accepts and writes again reads back the same.

#include "OscPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    std::vector<osc::Message> messages;
    std::string why;
    if (! osc::decodePacket (data, size, messages, why))
    {
        if (why.empty() || ! messages.empty())
            std::abort();
        return 0;
    }

    for (const auto& message : messages)
    {
        bool writable = message.address.find ('\0') == std::string::npos;
        for (const auto& argument : message.arguments)
            writable = writable && (argument.type == 'i' || argument.type == 'f' || argument.type == 's');
        if (! writable)
            continue;

        const auto packet = osc::encodeMessage (message);
        std::vector<osc::Message> again;
        if (! osc::decodePacket (packet.data(), packet.size(), again, why) || again.size() != 1
            || again[0].address != message.address || again[0].arguments.size() != message.arguments.size())
            std::abort();
        for (std::size_t i = 0; i < message.arguments.size(); ++i)
        {
            const auto& a = message.arguments[i];
            const auto& b = again[0].arguments[i];
            if (a.type != b.type || a.intValue != b.intValue || a.stringValue != b.stringValue
                || std::memcmp (&a.floatValue, &b.floatValue, sizeof (float)) != 0)
                std::abort();
        }
    }
    return 0;
}
