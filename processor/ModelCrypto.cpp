/*
 * Packs a plaintext model into an encrypted, authenticated container, and holds the hashing,
 * cipher and key derivation for it. sealModelContainer fills the header, takes the salt from a
 * hash of the plaintext, derives an encryption and an authentication key from that salt, encrypts
 * the payload in place and computes the tag last. The order is fixed by what each step needs: the
 * keys need the salt, and the tag covers the encrypted bytes.
 */
#include "ModelCrypto.h"

#include "LittleEndian.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>

namespace modelcrypto
{
using pse::littleEndian::readUInt32;
using pse::littleEndian::writeUInt32;

namespace
{
    // The master secret is kept in two pieces and only ever assembled on the stack.
    constexpr std::uint8_t kSecretHead[32] = { 0xde, 0xb4, 0x08, 0xc0, 0x23, 0x3c, 0xe6, 0xfc, 0xa4, 0x40, 0x2f,
                                               0xf3, 0xb1, 0x48, 0xa3, 0x6a, 0xca, 0xaf, 0x44, 0x05, 0x5a, 0x9c,
                                               0xa0, 0x37, 0x89, 0x82, 0xfa, 0x4b, 0xb4, 0x96, 0x69, 0x9c };
    constexpr std::uint8_t kSecretTail[4] = { 0x29, 0xa1, 0xd8, 0x5b };

    constexpr std::array<std::uint8_t, 12> kFullNonce = { 0x61, 0xb6, 0x19, 0xb3, 0xb6, 0x80,
                                                          0x32, 0xfc, 0x07, 0x25, 0x6d, 0xb6 };
    constexpr std::array<std::uint8_t, 12> kLiteNonce = { 0x0e, 0xf2, 0x6f, 0xa6, 0xad, 0xf6,
                                                          0xf0, 0xa0, 0x97, 0x6d, 0xb3, 0xab };

    // Labels are hashed with their terminating NUL.
    constexpr char kMasterLabel[] = "Sonolve model master v2";
    constexpr char kEncryptionLabel[] = "Sonolve encryption key v2";
    constexpr char kAuthenticationLabel[] = "Sonolve authentication key v2";

    ByteSpan labelSpan (const char* label, std::size_t sizeWithNul)
    {
        return { reinterpret_cast<const std::uint8_t*> (label), sizeWithNul };
    }

    // n must lie between 1 and 31, since n = 0 would shift by 32, which is undefined. Rotating
    // 0x80000001 by 7 gives 0x80 | 0x40 = 0xc0.
    std::uint32_t rotateLeft (std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

    inline void quarterRound (std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) noexcept
    {
        a += b;
        d = rotateLeft (d ^ a, 16);
        c += d;
        b = rotateLeft (b ^ c, 12);
        a += b;
        d = rotateLeft (d ^ a, 8);
        c += d;
        b = rotateLeft (b ^ c, 7);
    }

    /** The state of a block before its rounds: constants, key, counter, nonce. */
    void initialState (const std::uint8_t key[32], std::uint32_t counter, const std::uint8_t nonce[12], std::uint32_t (&state)[16])
    {
        state[0] = 0x61707865; // "expand 32-byte k"
        state[1] = 0x3320646e;
        state[2] = 0x79622d32;
        state[3] = 0x6b206574;
        for (int i = 0; i < 8; ++i)
            state[4 + i] = readUInt32 (key + 4 * i);
        state[12] = counter;
        for (int i = 0; i < 3; ++i)
            state[13 + i] = readUInt32 (nonce + 4 * i);
    }

    /** One key-stream block as 16 words: the rounds over a copy of the state, the state added. */
    inline void keyStreamWords (const std::uint32_t (&state)[16], std::uint32_t (&words)[16]) noexcept
    {
        // The rounds work on a copy because the untouched state is added at the end and serves
        // again for the next block.
        std::memcpy (words, state, sizeof (words));
        for (int doubleRound = 0; doubleRound < 10; ++doubleRound)
        {
            // Seen as a 4 by 4 grid, the first four calls mix the columns and the next four the
            // diagonals.
            quarterRound (words[0], words[4], words[8], words[12]);
            quarterRound (words[1], words[5], words[9], words[13]);
            quarterRound (words[2], words[6], words[10], words[14]);
            quarterRound (words[3], words[7], words[11], words[15]);
            quarterRound (words[0], words[5], words[10], words[15]);
            quarterRound (words[1], words[6], words[11], words[12]);
            quarterRound (words[2], words[7], words[8], words[13]);
            quarterRound (words[3], words[4], words[9], words[14]);
        }
        // Without this sum the rounds could be run backwards from the key stream to the key.
        for (int i = 0; i < 16; ++i)
            words[i] += state[i];
    }
} // namespace

Digest sha256OfConcatenation (std::initializer_list<ByteSpan> spans)
{
    std::size_t total = 0;
    for (const auto& span : spans)
        total += span.size();

    // Empty input still gets one byte, so that the pointer is real; the hash is given total, which
    // stays 0.
    juce::HeapBlock<std::uint8_t> joined (total == 0 ? 1 : total, true); // cleared: nothing unwritten is ever hashed
    std::size_t offset = 0;
    for (const auto& span : spans)
    {
        // An empty span may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (! span.empty())
            std::memcpy (joined.get() + offset, span.data(), span.size());
        offset += span.size();
    }

    const juce::SHA256 hash (joined.get(), total);
    // The joined copy can hold the master secret or a padded key, so it is cleared before the
    // block is freed.
    wipe (joined.get(), total);

    Digest digest {};
    const auto raw = hash.getRawData();
    std::memcpy (digest.data(), raw.getData(), digest.size());
    return digest;
}

Digest hmacSha256 (ByteSpan key, ByteSpan message)
{
    std::uint8_t block[64] = {};
    // A key over 64 bytes is replaced by its 32-byte hash; a shorter one is padded by the zeros
    // already in the block. A 32-byte authentication key thus fills the first half.
    if (key.size() > sizeof (block))
    {
        const auto hashedKey = sha256OfConcatenation ({ key });
        std::memcpy (block, hashedKey.data(), hashedKey.size());
    }
    else if (! key.empty())
    {
        std::memcpy (block, key.data(), key.size());
    }

    std::uint8_t pad[64];
    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x36;
    const auto inner = sha256OfConcatenation ({ ByteSpan (pad, 64), message });

    for (int i = 0; i < 64; ++i)
        pad[i] = block[i] ^ 0x5c;
    const auto outer = sha256OfConcatenation ({ ByteSpan (pad, 64), ByteSpan (inner) });

    wipe (block, sizeof (block));
    wipe (pad, sizeof (pad));
    return outer;
}

void chacha20Block (const std::uint8_t key[32], std::uint32_t counter, const std::uint8_t nonce[12], std::uint8_t out[64])
{
    std::uint32_t state[16], words[16];
    initialState (key, counter, nonce, state);
    keyStreamWords (state, words);
    for (int i = 0; i < 16; ++i)
        writeUInt32 (out + 4 * i, words[i]);

    wipe (state, sizeof (state));
    wipe (words, sizeof (words));
}

// XOR undoes itself, so the same key, nonce and counter turn the encrypted bytes back into the
// plaintext.
void chacha20Xor (const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t initialCounter,
                  std::uint8_t* data, std::size_t size)
{
    // The key stream goes over the data a word at a time, straight from the rounds: a model of
    // 3 MB opens in a few milliseconds, which a switch of models waits for.
    std::uint32_t state[16], words[16];
    initialState (key, initialCounter, nonce, state);

    std::size_t offset = 0;
    // The counter moves on after each whole block, ready for the tail. With 150 bytes from counter
    // 1, blocks 1 and 2 cover 128 bytes and block 3 supplies the last 22.
    for (; offset + 64 <= size; offset += 64, ++state[12])
    {
        keyStreamWords (state, words);
        for (int i = 0; i < 16; ++i)
            writeUInt32 (data + offset + 4 * i, readUInt32 (data + offset + 4 * i) ^ words[i]);
    }
    if (offset < size)
    {
        std::uint8_t stream[64];
        keyStreamWords (state, words);
        for (int i = 0; i < 16; ++i)
            writeUInt32 (stream + 4 * i, words[i]);
        for (std::size_t i = 0; offset + i < size; ++i)
            data[offset + i] ^= stream[i];
        wipe (stream, sizeof (stream));
    }

    wipe (state, sizeof (state));
    wipe (words, sizeof (words));
}

ContainerKeys deriveContainerKeys (const std::uint8_t salt[kSaltSize])
{
    std::uint8_t secret[36];
    std::memcpy (secret, kSecretHead, 32);
    std::memcpy (secret + 32, kSecretTail, 4);

    // Label, salt and secret, in this order and length, are part of the format: another order
    // gives other keys, and containers packed before would no longer open.
    auto master = sha256OfConcatenation ({ labelSpan (kMasterLabel, sizeof (kMasterLabel)), ByteSpan (salt, kSaltSize),
                                           ByteSpan (secret, sizeof (secret)) });
    ContainerKeys keys;
    // Separate labels give two distinct keys from one master, so the cipher and the tag do not
    // share one.
    keys.encryption = sha256OfConcatenation ({ labelSpan (kEncryptionLabel, sizeof (kEncryptionLabel)), ByteSpan (master) });
    keys.authentication = sha256OfConcatenation ({ labelSpan (kAuthenticationLabel, sizeof (kAuthenticationLabel)), ByteSpan (master) });

    wipe (secret, sizeof (secret));
    wipe (master.data(), master.size());
    return keys;
}

const std::array<std::uint8_t, 12>& containerNonce (DereverbModel model)
{
    switch (model)
    {
        case DereverbModel::Full: return kFullNonce;
        case DereverbModel::Lite: return kLiteNonce;
    }
    return kFullNonce;
}

bool digestsEqual (const std::uint8_t* a, const std::uint8_t* b)
{
    // Differing bits pile up here with no early exit, so the time taken does not tell where the
    // digests part. Both pointers must reach 32 bytes.
    std::uint8_t difference = 0;
    for (int i = 0; i < 32; ++i)
        difference |= (std::uint8_t) (a[i] ^ b[i]);
    return difference == 0;
}

void wipe (void* data, std::size_t size)
{
    if (size == 0)
        return;
    std::memset (data, 0, size);
    // The compiler must assume the cleared memory is read here, so the clearing stays.
    asm volatile(""
                 :
                 : "r"(data)
                 : "memory");
}

std::vector<std::uint8_t> sealModelContainer (ByteSpan plaintext, DereverbModel model)
{
    const auto& nonce = containerNonce (model);
    // A plaintext of 1000 bytes makes 1080: 48 before the payload, then the payload, and the tag
    // from offset 1048.
    std::vector<std::uint8_t> container (kOverhead + plaintext.size(), 0);

    std::memcpy (container.data(), kContainerMagic, sizeof (kContainerMagic));
    writeUInt32 (container.data() + 8, 2); // container format
    writeUInt32 (container.data() + 12, (std::uint32_t) model); // variant
    writeUInt32 (container.data() + 16, (std::uint32_t) plaintext.size()); // payload length

    // Only the first 16 of the 32 digest bytes become the salt.
    const auto saltSource = sha256OfConcatenation ({ plaintext });
    std::memcpy (container.data() + kSaltOffset, saltSource.data(), kSaltSize);
    // The nonce fills bytes 36 to 47, between the salt, which ends at 20 + 16, and the payload at
    // 48.
    std::memcpy (container.data() + 36, nonce.data(), nonce.size());

    std::uint8_t* payload = container.data() + kPayloadOffset;
    if (! plaintext.empty())
        std::memcpy (payload, plaintext.data(), plaintext.size());

    auto keys = deriveContainerKeys (container.data() + kSaltOffset);
    chacha20Xor (keys.encryption.data(), nonce.data(), 1, payload, plaintext.size());

    const std::size_t tagOffset = container.size() - kTagSize;
    // The tag covers the header, salt, nonce and encrypted payload, so it has to wait until all of
    // them are final.
    const auto tag = hmacSha256 (ByteSpan (keys.authentication), ByteSpan (container.data(), tagOffset));
    std::memcpy (container.data() + tagOffset, tag.data(), kTagSize);

    wipe (&keys, sizeof (keys));
    return container;
}
} // namespace modelcrypto
