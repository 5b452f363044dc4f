// Signature documents handed to the API layer's verification (both bindings') with the block they claim to sign: the
// first two input bytes give the block's length (cut to what follows), then the block, then the
// document's text.
//
// Properties checked: the answer is one of 0, -1 and -4; a block that verifies no longer verifies
// once one of its bytes changes.

#include "ApiFuzzSupport.h"
#include "FuzzSupport.h"
#include "ApiCryptoCalls.h"
#include "SonvekInterface.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ApiFuzzSupport::initializeCryptoOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ApiFuzzSupport::initializeCryptoOnce();
    if (size < 2)
        return 0;
    size_t blockSize = (static_cast<size_t>(data[0]) << 8) | data[1];
    if (blockSize > size - 2)
        blockSize = size - 2;
    std::vector<uint8_t> block(data + 2, data + 2 + blockSize);
    const std::string document = FuzzSupport::text(data + 2 + blockSize, size - 2 - blockSize);

    int rc = SonvekApi::verifySignature(block.data(), block.size(), document.c_str());
    if (rc != SONVEK_RESULT_OK && rc != SONVEK_RESULT_INVALID_PARAMETERS && rc != SONVEK_RESULT_GENERAL_FAILURE)
        FuzzSupport::fail("verification answers 0, -1 or -4", std::to_string(rc), document);
    if (rc == SONVEK_RESULT_OK)
    {
        std::vector<uint8_t> changed = block;
        if (changed.empty())
            changed.push_back(0);
        else
            changed[changed.size() / 2] ^= 0x01;
        if (SonvekApi::verifySignature(changed.data(), changed.size(), document.c_str()) != SONVEK_RESULT_GENERAL_FAILURE)
            FuzzSupport::fail("a changed block does not verify", document, "");
    }
    return 0;
}
