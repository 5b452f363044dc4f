/*
 * Gives the security tests their file, hex and shell helpers and starts the crypto service with
 * certificate and key loaders that read from the test store. Text and binary file access share one
 * path each way: the string writer calls the byte writer, and the binary reader copies what the
 * text reader returns.
 */
#include "SecurityTestSupport.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

#include "Crypto.h"
#include "NetTestSupport.h"

namespace SecurityTest
{
    int run(const std::string& cmd, std::string* out)
    {
        int status = -1;
        // The parentheses make the redirection cover the whole command: in "a; b" the errors of
        // both are dropped, not just those of b.
        std::string text = commandOutputStatus("( " + cmd + " ) 2>/dev/null", &status);
        if (out != nullptr)
            *out = text;
        return status;
    }

    void writeFile(const std::string& fn, const std::string& content)
    {
        writeFile(fn, reinterpret_cast<const uint8_t*>(content.data()), content.size());
    }

    void writeFile(const std::string& fn, const uint8_t* data, size_t size)
    {
        std::ofstream f(fn, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    std::string readFile(const std::string& fn)
    {
        std::ifstream f(fn, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    std::vector<uint8_t> readBinaryFile(const std::string& fn)
    {
        std::string s = readFile(fn);
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    std::string toHex(const uint8_t* data, size_t size)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string s;
        for (size_t i = 0; i < size; i++)
        {
            // High half first: 0xAF becomes "AF".
            s += digits[data[i] >> 4];
            s += digits[data[i] & 0x0F];
        }
        return s;
    }

    std::vector<uint8_t> fromHex(const std::string& hex)
    {
        std::vector<uint8_t> v;
        // A last digit without a partner is ignored, so "ABC" yields the single byte 0xAB.
        // std::stoul throws if a pair does not start with a hex digit.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            v.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return v;
    }

    void initializeCrypto()
    {
        Crypto::initialize(loadStoreCertificate, loadStoreKey);
    }
}
