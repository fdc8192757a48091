/*
 * Checks the sealed model container from its ciphers up to the engines that load it. Published
 * test vectors first fix ChaCha20, HMAC-SHA-256 and SHA-256, so that later failures point at the
 * container format or the loader. The container tests then take the embedded containers, open or
 * reseal them with modelcrypto, and hand them to loadEmbeddedModel or loadModelFromContainer.
 * Damaged copies must be refused, leaving a new engine unloaded and a running one back in its
 * reset state.
 */
#include "ModelCrypto.h"
#include "ProbeEngine.h"
#include "SNEngineFactory.h"
#include "SNModelContainer.h"
#include "SonolveModels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Reads two digits per byte. The bound i + 1 < size drops an odd last digit, and std::stoul throws
// if a pair does not start with a hex digit.
std::vector<std::uint8_t> fromHex (const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back ((std::uint8_t) std::stoul (hex.substr (i, 2), nullptr, 16));
    return bytes;
}

// Writes the high four bits first and in lower case, so 0x4a gives "4a" and the result compares
// directly with the expected strings.
std::string toHex (const std::uint8_t* bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < size; ++i)
    {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// Takes the characters without a terminating zero, which would otherwise change the digests and
// the ciphertext.
std::vector<std::uint8_t> bytesOf (const std::string& text)
{
    return { text.begin(), text.end() };
}

// Returns a copy, so a test can alter the bytes while the embedded data stays as it is. Any
// variant but Lite gives the Full container.
std::vector<std::uint8_t> embedded (DereverbModel model)
{
    const auto span = model == DereverbModel::Lite ? SonolveModels::liteContainer() : SonolveModels::fullContainer();
    return { span.begin(), span.end() };
}

/** The plaintext inside an embedded container, decrypted here independently of the loader. */
std::vector<std::uint8_t> embeddedPlaintext (DereverbModel model)
{
    auto container = embedded (model);
    // The keys depend on bytes stored in the container itself, at kSaltOffset, so they must be
    // derived from the container being opened.
    const auto keys = modelcrypto::deriveContainerKeys (container.data() + modelcrypto::kSaltOffset);
    // The payload lies between 48 bytes in front and 32 bytes behind, 80 bytes of overhead
    // together. A container shorter than that would make this range invalid.
    std::vector<std::uint8_t> plaintext (container.begin() + 48, container.end() - 32);
    // XORs in place, turning the ciphertext copy into plaintext. The block counter starts at 1 and
    // the nonce depends on the variant; with either one different the result would be noise.
    modelcrypto::chacha20Xor (keys.encryption.data(), modelcrypto::containerNonce (model).data(), 1,
                              plaintext.data(), plaintext.size());
    return plaintext;
}

/** A prepared probe whose display mask is no longer flat: a reset shows as a flat mask again. */
struct ProbeAwayFromReset
{
    ProbeAwayFromReset()
    {
        const auto model = ProbeEngine::model();
        probe.loadModel (model.data(), model.size());
        // The model has to be loaded before prepare, and the block of constant 0.5 then drives the
        // mask away from 1. Tests assert that this worked before relying on it.
        probe.prepare (48000.0, 64);
        std::vector<float> samples (64, 0.5f);
        probe.process (samples.data(), 64);
    }

    bool wasReset() const
    {
        // Sized from the probe's own band count, because copyGainMask gets only a pointer and
        // cannot check the length.
        std::vector<float> mask ((std::size_t) probe.getNumMaskBands());
        probe.copyGainMask (mask.data());
        return std::all_of (mask.begin(), mask.end(), [] (float g) { return g == 1.0f; });
    }

    ProbeEngine probe;
};
} // namespace

//==============================================================================================
TEST (ModelCrypto, ChaCha20MatchesTheRfc8439Vectors)
{
    const auto key = fromHex ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

    // Block function: counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
    const auto blockNonce = fromHex ("000000090000004a00000000");
    // One ChaCha20 block is always 64 bytes, which makes the 128 hex digits expected below.
    std::uint8_t block[64];
    modelcrypto::chacha20Block (key.data(), 1, blockNonce.data(), block);
    EXPECT_EQ (toHex (block, 64),
               "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
               "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");

    // Encryption: 114 bytes over two blocks, the second one partial.
    const auto nonce = fromHex ("000000000000004a00000000");
    // The text fills one block of 64 bytes and 50 bytes of a second, so the unused end of the last
    // keystream block must be dropped.
    auto text = bytesOf ("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                         "future, sunscreen would be it.");
    modelcrypto::chacha20Xor (key.data(), nonce.data(), 1, text.data(), text.size());
    EXPECT_EQ (toHex (text.data(), text.size()),
               "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
               "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
               "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
               "5af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST (ModelCrypto, HmacSha256MatchesTheRfc4231Cases)
{
    // Key lengths are 20, 4, 20, 25 and 131 bytes. SHA-256 works on 64-byte blocks, so the shorter
    // keys are padded with zeros, while the two of 131 bytes must be hashed first.
    const struct
    {
        std::vector<std::uint8_t> key, data;
        const char* mac;
    } cases[] = {
        { std::vector<std::uint8_t> (20, 0x0b), bytesOf ("Hi There"),
          "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
        { bytesOf ("Jefe"), bytesOf ("what do ya want for nothing?"),
          "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
        { std::vector<std::uint8_t> (20, 0xaa), std::vector<std::uint8_t> (50, 0xdd),
          "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
        { fromHex ("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<std::uint8_t> (50, 0xcd),
          "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b" },
        { std::vector<std::uint8_t> (131, 0xaa), bytesOf ("Test Using Larger Than Block-Size Key - Hash Key First"),
          "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
        { std::vector<std::uint8_t> (131, 0xaa),
          bytesOf ("This is a test using a larger than block-size key and a larger than block-size data. The key "
                   "needs to be hashed before being used by the HMAC algorithm."),
          "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
    };

    for (const auto& c : cases)
    {
        const auto mac = modelcrypto::hmacSha256 (c.key, c.data);
        EXPECT_EQ (toHex (mac.data(), mac.size()), c.mac);
    }
}

TEST (ModelCrypto, Sha256OfConcatenationHashesTheJoinedSpans)
{
    const auto abc = bytesOf ("abc");
    const auto a = bytesOf ("a"), bc = bytesOf ("bc");
    const auto whole = modelcrypto::sha256OfConcatenation ({ abc });
    // The split and the empty span at the end must leave no trace: the digest covers the joined
    // bytes only, without lengths or separators.
    const auto parts = modelcrypto::sha256OfConcatenation ({ a, bc, {} });
    EXPECT_EQ (toHex (whole.data(), 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ (whole, parts);
}

//==============================================================================================
TEST (ModelContainer, EmbeddedContainersLoadIntoTheirOwnEngineOnly)
{
    for (auto model : kDereverbModels)
    {
        auto own = createEngine (model);
        EXPECT_TRUE (loadEmbeddedModel (*own, model));
        EXPECT_TRUE (own->isModelLoaded());
        EXPECT_TRUE (own->prepare (48000.0, 64));

        for (auto other : kDereverbModels)
        {
            if (other == model)
                continue;
            // A new engine for each wrong pairing, so isModelLoaded below can only reflect this
            // one refused load.
            auto wrongEngine = createEngine (other);
            EXPECT_FALSE (loadEmbeddedModel (*wrongEngine, model));
            EXPECT_FALSE (wrongEngine->isModelLoaded());
        }
    }
}

TEST (ModelContainer, PackedModelRoundTripsThroughTheLoader)
{
    const auto plaintext = embeddedPlaintext (DereverbModel::Lite);
    // Stops the test if the independent decryption went wrong, since resealing noise would make
    // the later failures misleading.
    ASSERT_EQ (std::string (plaintext.begin(), plaintext.begin() + 7), "NEWDRV8");

    const auto container = modelcrypto::sealModelContainer (plaintext, DereverbModel::Lite);
    // Equality to the byte requires sealing to be deterministic: a salt drawn at random would
    // break it.
    EXPECT_EQ (container, embedded (DereverbModel::Lite)); // the same model packs to the same bytes
    EXPECT_EQ (container.size(), plaintext.size() + 80);

    auto engine = createEngine (DereverbModel::Lite);
    EXPECT_TRUE (loadModelFromContainer (*engine, container.data(), container.size(), DereverbModel::Lite));

    // Opened as the other variant, the container still authenticates but decrypts with the other
    // variant's nonce into noise, which no engine takes for a model.
    EXPECT_FALSE (loadModelFromContainer (*engine, container.data(), container.size(), DereverbModel::Full));
}

TEST (ModelContainer, AnyTamperingFailsAndLeavesTheEngineUnloadedAndReset)
{
    const auto original = embedded (DereverbModel::Full);
    const std::size_t size = original.size();

    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> spoiled;
    // Offset 48 is the first payload byte and size - 33 the last; size - 32 and size - 1 are the
    // ends of the trailing 32 bytes. The lower offsets fall in the 48 bytes in front.
    for (std::size_t offset : { (std::size_t) 0, (std::size_t) 9, (std::size_t) 20, (std::size_t) 35,
                                (std::size_t) 40, (std::size_t) 48, size / 2, size - 33, size - 32, size - 1 })
    {
        // Starts from the original each time, so exactly one bit differs. XOR with 0x10 changes
        // the byte whatever its value was.
        auto bytes = original;
        bytes[offset] ^= 0x10;
        spoiled.emplace_back ("bit flipped at " + std::to_string (offset), std::move (bytes));
    }
    spoiled.emplace_back ("one byte short", std::vector<std::uint8_t> (original.begin(), original.end() - 1));
    // This case and the next are sealed properly, so their refusal has to come from the content
    // and not from damage to the container.
    spoiled.emplace_back ("no payload", modelcrypto::sealModelContainer ({}, DereverbModel::Full));
    spoiled.emplace_back ("neither model magic",
                          modelcrypto::sealModelContainer (bytesOf ("A model of no kind we know, long enough."), DereverbModel::Full));
    // 79 bytes is one less than the 80 of overhead, so a payload length computed by plain unsigned
    // subtraction would wrap around.
    spoiled.emplace_back ("shorter than the overhead", std::vector<std::uint8_t> (original.begin(), original.begin() + 79));

    for (const auto& [what, bytes] : spoiled)
    {
        auto engine = createEngine (DereverbModel::Full);
        EXPECT_FALSE (loadModelFromContainer (*engine, bytes.data(), bytes.size(), DereverbModel::Full)) << what;
        EXPECT_FALSE (engine->isModelLoaded()) << what;

        // A new engine cannot show whether a refused load resets anything, so the same bytes also
        // go to a probe that has already processed audio. The ASSERT proves that its mask was not
        // flat beforehand.
        ProbeAwayFromReset probed;
        ASSERT_FALSE (probed.wasReset());
        EXPECT_FALSE (loadModelFromContainer (probed.probe, bytes.data(), bytes.size(), DereverbModel::Full)) << what;
        EXPECT_TRUE (probed.wasReset()) << what;
    }

    // No data at all must be refused by its size, without reading through the null pointer.
    auto engine = createEngine (DereverbModel::Full);
    EXPECT_FALSE (loadModelFromContainer (*engine, nullptr, 0, DereverbModel::Full));
}
