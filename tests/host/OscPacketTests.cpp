// The remote control's wire format: what it writes reads back the same, bundles open in order,
// and every kind of damage is refused without reading past the packet.

#include "OscPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Joins the pieces with nothing between them. A literal becomes a std::string only up to its first
// zero byte, and its terminator is dropped, so every terminator and padding byte in a packet has
// to be spelled out: zeros() supplies runs of them, and std::string with an explicit length keeps
// those inside a literal.
std::vector<std::uint8_t> bytes (std::initializer_list<std::string> pieces)
{
    std::vector<std::uint8_t> out;
    for (const auto& piece : pieces)
        out.insert (out.end(), piece.begin(), piece.end());
    return out;
}

std::string zeros (std::size_t count) { return std::string (count, '\0'); }

// Wraps already encoded elements in a bundle: an 8-byte "#bundle" string, an 8-byte time tag, then
// each element behind its own 4-byte size. The result can be an element itself, which is how the
// tests nest bundles.
std::vector<std::uint8_t> bundleOf (const std::vector<std::vector<std::uint8_t>>& elements)
{
    // A time tag of seven zero bytes and a one is OSC's special value for "immediately".
    auto out = bytes ({ std::string ("#bundle") + zeros (1), zeros (7) + "\x01" });
    for (const auto& element : elements)
    {
        const auto size = (std::uint32_t) element.size();
        // Sizes go out big-endian whatever the host's byte order: 20 becomes 00 00 00 14.
        out.insert (out.end(), { (std::uint8_t) (size >> 24), (std::uint8_t) (size >> 16), (std::uint8_t) (size >> 8), (std::uint8_t) size });
        out.insert (out.end(), element.begin(), element.end());
    }
    return out;
}
} // namespace

// The strings straddle the padding boundary: "abc" and its terminator fill four bytes exactly,
// while "abcd" needs four more zeros, eight in all.
TEST (OscPacket, WrittenMessagesReadBackTheSame)
{
    const std::vector<osc::Message> cases {
        { "/sonolve/query", {} },
        { "/a", { osc::intArgument (-7), osc::floatArgument (55.5f), osc::stringArgument ("Lite") } },
        { "/sonolve/instance/12/model", { osc::stringArgument ("") } },
        { "/abc", { osc::stringArgument ("abc"), osc::stringArgument ("abcd"), osc::intArgument (2147483647) } },
    };
    for (const auto& message : cases)
    {
        const auto packet = osc::encodeMessage (message);
        EXPECT_EQ (packet.size() % 4, 0u);
        std::vector<osc::Message> decoded;
        std::string why;
        ASSERT_TRUE (osc::decodePacket (packet.data(), packet.size(), decoded, why)) << message.address << ": " << why;
        ASSERT_EQ (decoded.size(), 1u);
        EXPECT_EQ (decoded[0].address, message.address);
        ASSERT_EQ (decoded[0].arguments.size(), message.arguments.size());
        for (std::size_t i = 0; i < message.arguments.size(); ++i)
        {
            // All the value fields are compared whatever the type, so those an argument doesn't
            // use must also match what the argument helpers leave in them.
            EXPECT_EQ (decoded[0].arguments[i].type, message.arguments[i].type);
            EXPECT_EQ (decoded[0].arguments[i].intValue, message.arguments[i].intValue);
            EXPECT_EQ (decoded[0].arguments[i].floatValue, message.arguments[i].floatValue);
            EXPECT_EQ (decoded[0].arguments[i].stringValue, message.arguments[i].stringValue);
        }
    }
}

TEST (OscPacket, BundlesOpenInOrderAndOtherTypesAreReadPast)
{
    const auto first = osc::encodeMessage ({ "/first", { osc::intArgument (1) } });
    // Every other type the standard names, each of its size, then an int that must still read right.
    const auto others = bytes ({ "/x", zeros (2), ",hdtbTFNIcrmSi", zeros (2), zeros (8), zeros (8), zeros (8),
                                 std::string ("\0\0\0\x03", 4), "abc", zeros (1), zeros (4), zeros (4), zeros (4),
                                 "sym", zeros (1), std::string ("\0\0\0\x09", 4) });
    // The second message sits one bundle deeper, so the order checked below covers nesting too.
    const auto packet = bundleOf ({ first, bundleOf ({ others }) });

    std::vector<osc::Message> decoded;
    std::string why;
    ASSERT_TRUE (osc::decodePacket (packet.data(), packet.size(), decoded, why)) << why;
    ASSERT_EQ (decoded.size(), 2u);
    EXPECT_EQ (decoded[0].address, "/first");
    EXPECT_EQ (decoded[1].address, "/x");
    ASSERT_EQ (decoded[1].arguments.size(), 13u);
    EXPECT_EQ (decoded[1].arguments[11].stringValue, "sym");
    EXPECT_EQ (decoded[1].arguments[12].intValue, 9);
}

TEST (OscPacket, DamagedPacketsAreRefusedAndAddNothing)
{
    auto deep = osc::encodeMessage ({ "/deep", {} });
    // Runs kMaxBundleDepth + 1 times, so the message ends up one bundle deeper than the limit.
    for (int depth = 0; depth <= osc::kMaxBundleDepth; ++depth)
        deep = bundleOf ({ deep });

    auto overrunBundle = bundleOf ({ osc::encodeMessage ({ "/a", {} }) });
    // The tag string and time tag take bytes 0 to 15 and the first element's size 16 to 19, so
    // this is the size's lowest byte.
    overrunBundle[19] = 0x40; // the element's size now says 64 bytes

    const struct
    {
        const char* name;
        std::vector<std::uint8_t> packet;
    } cases[] = {
        { "empty", {} },
        { "size not a multiple of four", bytes ({ "/ab", zeros (2) }) },
        { "address without '/'", bytes ({ "abc", zeros (1), ",", zeros (3) }) },
        { "address not terminated", bytes ({ "/abc" }) },
        { "padding not zero", bytes ({ "/a", zeros (1), "x", ",", zeros (3) }) },
        { "tags without ','", bytes ({ "/a", zeros (2), "i", zeros (3), zeros (4) }) },
        { "unknown tag", bytes ({ "/a", zeros (2), ",q", zeros (2) }) },
        { "int past the end", bytes ({ "/a", zeros (2), ",i", zeros (2) }) },
        { "string not terminated", bytes ({ "/a", zeros (2), ",s", zeros (2), "abcd" }) },
        { "blob past the end", bytes ({ "/a", zeros (2), ",b", zeros (2), std::string ("\x7f\xff\xff\xff", 4) }) },
        { "bytes after the arguments", bytes ({ "/a", zeros (2), ",", zeros (3), zeros (4) }) },
        { "bundle element past the end", overrunBundle },
        { "bundle cut in its time tag", bytes ({ std::string ("#bundle") + zeros (1), zeros (4) }) },
        { "bundles nested too deeply", deep },
    };
    for (const auto& c : cases)
    {
        // Starts with one message in the list, so a count still at one shows that the refused
        // packet added nothing.
        std::vector<osc::Message> decoded { { "/kept", {} } };
        std::string why;
        EXPECT_FALSE (osc::decodePacket (c.packet.data(), c.packet.size(), decoded, why)) << c.name;
        EXPECT_FALSE (why.empty()) << c.name;
        EXPECT_EQ (decoded.size(), 1u) << c.name;
    }
}
