/*
 * Turns OSC packet bytes into messages and messages back into bytes. Decoding descends from
 * decodePacket through decodeElement, which calls itself for the elements of a bundle, to
 * decodeMessage, which reads the address, then the type tags, then the argument data. The readers
 * move one position forward, and each checks the bytes left before it touches them. A failure puts
 * its reason in why and returns false up the whole chain. encodeMessage builds a single message in
 * the same order, with the same padding to four bytes.
 */
#include "OscPacket.h"

#include <cstdio>
#include <cstring>

namespace osc
{
namespace
{
    constexpr char kBundleTag[] = "#bundle"; // eight bytes with its terminating zero
    constexpr std::size_t kTimeTagSize = 8;

    // Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
    std::size_t paddedToFour (std::size_t size) { return (size + 3) & ~std::size_t (3); }

    // The caller must have checked that four bytes remain. Reading byte by byte works for any
    // alignment and host byte order, and the casts come before the shifts so that a high first
    // byte does not shift into an int's sign bit.
    std::uint32_t readBigEndian (const std::uint8_t* p)
    {
        return ((std::uint32_t) p[0] << 24) | ((std::uint32_t) p[1] << 16) | ((std::uint32_t) p[2] << 8) | (std::uint32_t) p[3];
    }

    void appendBigEndian (std::vector<std::uint8_t>& out, std::uint32_t value)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back ((std::uint8_t) (value >> shift));
    }

    /** Reads one padded string (a zero within the data, then zeros to a multiple of four). */
    bool readString (const std::uint8_t* data, std::size_t size, std::size_t& position, std::string& out)
    {
        // position must not exceed size, or the length given to memchr would wrap around. At the
        // very end that length is zero, nothing is found and the read fails.
        const auto* start = data + position;
        const auto* end = static_cast<const std::uint8_t*> (std::memchr (start, 0, size - position));
        if (end == nullptr)
            return false;
        const auto length = (std::size_t) (end - start);
        // The terminating zero counts towards the padding: a length of 3 takes 4 bytes, but a
        // length of 4 takes 8.
        const auto next = position + paddedToFour (length + 1);
        if (next > size)
            return false;
        for (auto i = position + length; i < next; ++i)
            if (data[i] != 0)
                return false;
        out.assign (reinterpret_cast<const char*> (start), length);
        position = next;
        return true;
    }

    bool decodeMessage (const std::uint8_t* data, std::size_t size, Message& message, std::string& why)
    {
        std::size_t position = 0;
        if (! readString (data, size, position, message.address) || message.address.empty() || message.address[0] != '/')
            return (why = "the address is not a string starting with '/'", false);

        std::string tags;
        if (position == size)
            return true; // an old sender's message without a type tag string: no arguments
        if (! readString (data, size, position, tags) || tags.empty() || tags[0] != ',')
            return (why = "the type tags are not a string starting with ','", false);

        for (std::size_t t = 1; t < tags.size(); ++t)
        {
            Argument argument;
            argument.type = tags[t];
            // Taken afresh for each tag, since the arguments before it have moved position.
            const auto remaining = size - position;
            switch (argument.type)
            {
                case 'i':
                case 'f':
                case 'c':
                case 'r':
                case 'm':
                {
                    if (remaining < 4)
                        return (why = "an argument runs past the end of the packet", false);
                    // The types c, r and m only have their four bytes passed over: the argument
                    // keeps its tag, and its value fields stay at their defaults.
                    const auto bits = readBigEndian (data + position);
                    if (argument.type == 'i')
                        argument.intValue = (std::int32_t) bits;
                    else if (argument.type == 'f')
                        std::memcpy (&argument.floatValue, &bits, sizeof (bits));
                    position += 4;
                    break;
                }
                case 'h':
                case 't':
                case 'd':
                    // Eight-byte values are skipped, not stored, so that the next argument is read
                    // from the right place.
                    if (remaining < 8)
                        return (why = "an argument runs past the end of the packet", false);
                    position += 8;
                    break;
                case 's':
                case 'S':
                    if (! readString (data, size, position, argument.stringValue))
                        return (why = "a string argument is not terminated within the packet", false);
                    break;
                case 'b':
                {
                    if (remaining < 4)
                        return (why = "an argument runs past the end of the packet", false);
                    const std::size_t length = readBigEndian (data + position);
                    // The unpadded length is tested first because padding a length near the top of
                    // the range could wrap to a small number. A blob of 5 bytes needs 4 + 8 = 12
                    // bytes remaining.
                    if (length > remaining - 4 || paddedToFour (length) > remaining - 4)
                        return (why = "a blob runs past the end of the packet", false);
                    position += 4 + paddedToFour (length);
                    break;
                }
                // These tags carry no data, so position stays where it is.
                case 'T':
                case 'F':
                case 'N':
                case 'I':
                    break;
                default:
                {
                    // The tag is shown as a number unless it is printable: the reason goes out as text.
                    const auto tag = (unsigned char) argument.type;
                    // Both forms fit with their terminator: a quoted character takes 4 bytes, a
                    // number such as 0x07 takes 5.
                    char shown[8] {};
                    std::snprintf (shown, sizeof (shown), tag > 0x20 && tag < 0x7f ? "'%c'" : "0x%02x", tag);
                    return (why = std::string ("unknown type tag ") + shown, false);
                }
            }
            message.arguments.push_back (std::move (argument));
        }
        if (position != size)
            return (why = "bytes follow the last argument", false);
        return true;
    }

    bool decodeElement (const std::uint8_t* data, std::size_t size, std::vector<Message>& messages, std::string& why, int depth)
    {
        if (size == 0 || size % 4 != 0)
            return (why = "the packet's size is not a positive multiple of four", false);

        // The comparison includes the terminating zero, so a longer string that merely begins with
        // the same letters is not taken for a bundle.
        if (size >= sizeof (kBundleTag) && std::memcmp (data, kBundleTag, sizeof (kBundleTag)) == 0)
        {
            // Limits the recursion, whose depth the packet's content decides. The outermost
            // element has depth 0, and a plain message is still accepted at the limit.
            if (depth >= kMaxBundleDepth)
                return (why = "bundles are nested too deeply", false);
            // The time tag is stepped over unread. A bundle of exactly 16 bytes has no elements
            // and succeeds without adding a message.
            std::size_t position = sizeof (kBundleTag) + kTimeTagSize;
            if (position > size)
                return (why = "a bundle ends within its time tag", false);
            while (position < size)
            {
                if (size - position < 4)
                    return (why = "a bundle element's size runs past the end of the packet", false);
                const std::size_t length = readBigEndian (data + position);
                position += 4;
                if (length > size - position)
                    return (why = "a bundle element runs past the end of the packet", false);
                // Nested messages go into the same flat list in packet order. The call also
                // rejects an element whose length is zero or not a multiple of four, which keeps
                // position aligned here.
                if (! decodeElement (data + position, length, messages, why, depth + 1))
                    return false;
                position += length;
            }
            return true;
        }

        Message message;
        if (! decodeMessage (data, size, message, why))
            return false;
        messages.push_back (std::move (message));
        return true;
    }

    void appendString (std::vector<std::uint8_t>& out, const std::string& text)
    {
        // Stops at the first zero inside the text, because readString would end the string there
        // and refuse non-zero bytes in the padding.
        const auto length = std::strlen (text.c_str());
        out.insert (out.end(), text.begin(), text.begin() + (std::ptrdiff_t) length);
        // Adds one to four zeros: one after 3 characters, four after 4.
        out.resize (out.size() + paddedToFour (length + 1) - length, 0);
    }
} // namespace

// Appends to messages and leaves what was there before in place; why is written only on failure.
bool decodePacket (const std::uint8_t* data, std::size_t size, std::vector<Message>& messages, std::string& why)
{
    const auto before = messages.size();
    if (data == nullptr || size == 0)
        return (why = "the packet is empty", false);
    if (! decodeElement (data, size, messages, why, 0))
    {
        // A bundle may fail after some of its messages were added, so these are dropped again.
        messages.resize (before);
        return false;
    }
    return true;
}

std::vector<std::uint8_t> encodeMessage (const Message& message)
{
    std::vector<std::uint8_t> out;
    appendString (out, message.address);
    // The tags are written in full before any value, and both loops keep the order of the
    // arguments, since a decoder matches values to tags by order alone.
    std::string tags (",");
    for (const auto& argument : message.arguments)
        tags += argument.type;
    appendString (out, tags);
    for (const auto& argument : message.arguments)
    {
        if (argument.type == 'i')
            appendBigEndian (out, (std::uint32_t) argument.intValue);
        else if (argument.type == 'f')
        {
            std::uint32_t bits = 0;
            std::memcpy (&bits, &argument.floatValue, sizeof (bits));
            appendBigEndian (out, bits);
        }
        else if (argument.type == 's')
            appendString (out, argument.stringValue);
    }
    return out;
}

Argument intArgument (std::int32_t value)
{
    Argument argument;
    argument.type = 'i';
    argument.intValue = value;
    return argument;
}

Argument floatArgument (float value)
{
    Argument argument;
    argument.type = 'f';
    argument.floatValue = value;
    return argument;
}

Argument stringArgument (std::string value)
{
    Argument argument;
    argument.type = 's';
    argument.stringValue = std::move (value);
    return argument;
}
} // namespace osc
