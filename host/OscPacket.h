#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/** Open Sound Control 1.0 packets, read and written: the remote control's wire format. Plain
    C++, no state; every length is checked against the packet before it is read.
*/
namespace osc
{
struct Argument
{
    /** The type tag: 'i' int32, 'f' float32, 's' string; any other tag of the standard
        (b h t d S c r m T F N I) is read past and kept as its tag only. */
    char type = 'i';
    std::int32_t intValue = 0;
    float floatValue = 0.0f;
    std::string stringValue;
};

struct Message
{
    std::string address;
    std::vector<Argument> arguments;
};

/** Bundles inside bundles are opened to this depth; a deeper one makes the packet malformed. */
constexpr int kMaxBundleDepth = 8;

/** Appends every message of a packet (the elements of bundles in order; their time tags are
    not kept) to messages. False, with why set and messages as they were, when the packet is
    not well formed. */
bool decodePacket (const std::uint8_t* data, std::size_t size, std::vector<Message>& messages, std::string& why);

/** One message as a packet. Arguments of type 'i', 'f' and 's' only (a string ends at its first
    zero byte). */
std::vector<std::uint8_t> encodeMessage (const Message& message);

Argument intArgument (std::int32_t value);
Argument floatArgument (float value);
Argument stringArgument (std::string value);
} // namespace osc
