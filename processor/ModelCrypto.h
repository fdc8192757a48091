#pragma once

#include "DereverbModel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

/** The cryptography of model containers: SHA-256 through JUCE, HMAC-SHA-256, ChaCha20 and the
    derivation of a container's keys from its salt and the program's master secret.

    A container is the magic "SNMDLENC", 12 bytes of information, a 16-byte salt, 12 bytes of
    information, the model encrypted with ChaCha20 (block counter from 1), and an HMAC-SHA-256
    tag over everything before it.
*/
namespace modelcrypto
{
using ByteSpan = std::span<const std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kSaltOffset = 20;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kPayloadOffset = 48;
constexpr std::size_t kTagSize = 32;
constexpr std::size_t kOverhead = kPayloadOffset + kTagSize;
constexpr char kContainerMagic[8] = { 'S', 'N', 'M', 'D', 'L', 'E', 'N', 'C' };

/** SHA-256 of the spans joined in order (copied into one temporary buffer). */
Digest sha256OfConcatenation (std::initializer_list<ByteSpan> spans);

/** HMAC-SHA-256 with a key of any length. */
Digest hmacSha256 (ByteSpan key, ByteSpan message);

/** One 64-byte ChaCha20 key-stream block. */
void chacha20Block (const std::uint8_t key[32], std::uint32_t counter, const std::uint8_t nonce[12], std::uint8_t out[64]);

/** XORs the ChaCha20 key stream over the bytes, blocks counted from initialCounter. */
void chacha20Xor (const std::uint8_t key[32], const std::uint8_t nonce[12], std::uint32_t initialCounter,
                  std::uint8_t* data, std::size_t size);

struct ContainerKeys
{
    Digest encryption {};
    Digest authentication {};
};

/** Keys of a container with this salt, from the master secret. */
ContainerKeys deriveContainerKeys (const std::uint8_t salt[kSaltSize]);

/** The ChaCha20 nonce of a variant's container. */
const std::array<std::uint8_t, 12>& containerNonce (DereverbModel model);

/** Constant-time comparison of two digests. */
bool digestsEqual (const std::uint8_t* a, const std::uint8_t* b);

/** Overwrites memory in a way the compiler may not drop. */
void wipe (void* data, std::size_t size);

/** A container holding the plaintext for the variant, with a salt derived from the plaintext
    (so that the same model always packs to the same bytes). */
std::vector<std::uint8_t> sealModelContainer (ByteSpan plaintext, DereverbModel model);
} // namespace modelcrypto
