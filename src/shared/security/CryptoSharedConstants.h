#pragma once

#include <cstddef>

// Values every node must share. Keys that two nodes derive from one password agree only when these
// texts agree, and the encrypted buffer layout is a wire and file format: none of them may change
// once released.
namespace Crypto
{
    // PBKDF2 salt of every password-derived key.
    constexpr char KDF_FIXED_SALT[] = "28ec1f77-6841-44bc-9171-9d7479fe0300";

    // Appended to a passphrase before the material of createRandomBytesFromPassphrase is derived.
    constexpr char PASSPHRASE_MATERIAL_SUFFIX[] = "a1766cba-cd5e-4174-beee-d10f530e5f24";

    constexpr size_t KDF_FIXED_TEXT_LENGTH = 36;
    static_assert(sizeof(KDF_FIXED_SALT) == KDF_FIXED_TEXT_LENGTH + 1, "salt is a 36-character GUID text");
    static_assert(sizeof(PASSPHRASE_MATERIAL_SUFFIX) == KDF_FIXED_TEXT_LENGTH + 1,
                  "suffix is a 36-character GUID text");

    constexpr int KDF_ITERATIONS = 15000;
    constexpr size_t KDF_KEY_SIZE = 32;

    constexpr int PASSPHRASE_MATERIAL_ITERATIONS = 10000;
    constexpr size_t PASSPHRASE_MATERIAL_SIZE = 512;

    constexpr size_t CRYPTO_IV_SIZE = 16;
    constexpr size_t LB_IV_IDX_SIZE = 2;

    constexpr char FIPS_MODULE_FILE_NAME[] = "/qmx-fips.so";
    constexpr char FIPS_DEFAULT_CURVES[] = "secp521r1:secp384r1:secp256r1";
    constexpr char FIPS_DEFAULT_CIPHERS[] = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

    // Integrity MAC of the FIPS provider module deployed beside the library. It belongs to that module
    // build: a deployment that ships a module puts the MAC its installation produced here.
    constexpr char FIPS_MODULE_MAC[] =
        "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00";
    static_assert(sizeof(FIPS_MODULE_MAC) == 96, "MAC is 32 hex byte pairs joined by colons");
}
