// Encrypted blocks handed to the API layer's decryption (both bindings'): arbitrary bytes under one of a few passwords
// (the first input byte picks it, some of them malformed).
//
// Properties checked: an answer is a failure or a plaintext length that fits the block's layout;
// a plaintext that comes out encrypts again to the documented length and decrypts back to itself.

#include "ApiFuzzSupport.h"
#include "FuzzSupport.h"
#include "MemoizedPbkdf2.h"
#include "ApiCryptoCalls.h"
#include "SonvekInterface.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
    const char* const PASSWORDS[] = {"00112233445566778899aabbccddeeff", "C0FFEE", "abc", "", "zz", "00"};
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ApiFuzzSupport::initializeCryptoOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ApiFuzzSupport::initializeCryptoOnce();
    if (size == 0)
        return 0;
    const char* password = PASSWORDS[data[0] % (sizeof(PASSWORDS) / sizeof(PASSWORDS[0]))];
    const uint8_t* block = data + 1;
    const size_t n = size - 1;

    std::vector<uint8_t> plain(n + 1, 0xA5);
    int rc = SonvekApi::decrypt(block, n, plain.data(), password);
    if (rc == SONVEK_RESULT_GENERAL_FAILURE)
        return 0;
    if (rc < 0 || n < 32 || (n - 16) % 16 != 0 || static_cast<size_t>(rc) > n - 17)
        FuzzSupport::fail("a decryption answers a length that fits the block", std::to_string(rc), std::to_string(n));
    if (plain[n] != 0xA5)
        FuzzSupport::fail("a decryption writes no more than its input size", std::to_string(rc), std::to_string(n));

    const size_t len = static_cast<size_t>(rc);
    std::vector<uint8_t> again(len + 32);
    int enc = SonvekApi::encrypt(plain.data(), len, again.data(), password);
    if (enc != static_cast<int>(16 + 16 * (len / 16 + 1)))
        FuzzSupport::fail("a plaintext encrypts to the documented length", std::to_string(enc), std::to_string(len));
    std::vector<uint8_t> back(static_cast<size_t>(enc));
    int dec = SonvekApi::decrypt(again.data(), static_cast<size_t>(enc), back.data(), password);
    if (dec != rc || (len > 0 && memcmp(back.data(), plain.data(), len) != 0))
        FuzzSupport::fail("a plaintext survives encryption and decryption", std::to_string(rc), std::to_string(dec));
    return 0;
}
