// Hex texts (passwords, salts, node ids and GUIDs) and the base64 writer. Base64 is checked against
// a decoder of our own here; hex text is read as it would arrive, then written and read again.

#include "FuzzSupport.h"
#include "UtilsHttp.h"
#include "UtilsText.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace
{
    int base64Value(char c)
    {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    }

    bool base64Decode(const std::string& in, std::vector<uint8_t>& out)
    {
        if (in.size() % 4 != 0)
            return false;
        size_t pad = 0;
        while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=')
            pad++;
        uint32_t acc = 0;
        int bits = 0;
        for (size_t i = 0; i < in.size() - pad; i++)
        {
            int v = base64Value(in[i]);
            if (v < 0)
                return false;
            acc = (acc << 6) | static_cast<uint32_t>(v);
            bits += 6;
            if (bits >= 8)
            {
                bits -= 8;
                out.push_back(static_cast<uint8_t>(acc >> bits));
            }
        }
        return true;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string b64 = Utils::base64Encode(data, size);
    std::vector<uint8_t> back;
    if (b64.size() != (size + 2) / 3 * 4 || !base64Decode(b64, back) || back.size() != size ||
        (size > 0 && memcmp(back.data(), data, size) != 0))
        FuzzSupport::fail("base64 does not decode to the bytes encoded", FuzzSupport::text(data, size), b64);

    // The input as hex text: whole, and with an explicit length that may cut it anywhere.
    const std::string text = FuzzSupport::text(data, size);
    std::vector<uint8_t> bytes(text.size() / 2 + 1);
    size_t n = Utils::hexStringToBytes(text.c_str(), bytes.data());
    if (n > 0)
    {
        const std::string again = Utils::bytesToHexString(bytes.data(), n);
        if (strcasecmp(again.c_str(), text.c_str()) != 0)
            FuzzSupport::fail("hex text does not read back as written", text, again);
    }
    if (size > 0)
    {
        std::vector<uint8_t> some((data[0] % (size + 1)) / 2 + 1);
        Utils::hexToBytesConstrained(text.c_str(), data[0] % (size + 1), some.data());
    }

    // The four separator places of a GUID may hold any character; the digits must read back.
    uint8_t guid[16];
    if (Utils::guidFromString(text.c_str(), guid))
    {
        std::string g;
        Utils::stringFromGuid(guid, &g);
        const std::string bare = (text[0] == '{') ? text.substr(1, 36) : text.substr(0, 36);
        for (size_t i = 0; i < 36; i++)
            if (i != 8 && i != 13 && i != 18 && i != 23 && tolower(static_cast<unsigned char>(bare[i])) != g[i + 1])
                FuzzSupport::fail("a GUID does not read back as written", text, g);
    }
    _SonvekNodeId_t nodeId;
    Utils::nodeIdFromString(text.c_str(), &nodeId);
    return 0;
}
