#pragma once

#include "NetTestSupport.h"
#include "SonvekApiLifecycle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Keys and certificates made by the openssl command in a temporary folder, and file helpers the
// cryptography call tests share.
namespace ApiCryptoTest
{
    struct KeyPair
    {
        std::string name;
        std::string certFile;
        std::string keyFile;
        std::string pubFile;
        std::string certPem;
        std::string keyPem;
    };

    inline std::string makeTempDir()
    {
        char tmpl[] = "/tmp/sv_api_crypto_XXXXXX";
        const char* d = mkdtemp(tmpl);
        return d ? d : "";
    }

    inline std::string readFile(const std::string& fn)
    {
        return readFileText(fn);
    }

    inline std::vector<uint8_t> readBytes(const std::string& fn)
    {
        std::string s = readFileText(fn);
        return std::vector<uint8_t>(s.begin(), s.end());
    }

    inline bool writeBytes(const std::string& fn, const void* data, size_t size)
    {
        FILE* fp = fopen(fn.c_str(), "wb");
        if (fp == nullptr)
            return false;
        bool ok = size == 0 || fwrite(data, 1, size, fp) == size;
        return fclose(fp) == 0 && ok;
    }

    // newkeyArgs: "ec -pkeyopt ec_paramgen_curve:P-256" or "rsa:2048".
    inline KeyPair makeKeyPair(const std::string& dir, const std::string& name, const std::string& newkeyArgs)
    {
        KeyPair k;
        k.name = name;
        k.certFile = dir + "/" + name + ".pem";
        k.keyFile = dir + "/" + name + ".key";
        k.pubFile = dir + "/" + name + ".pub";
        int status = -1;
        commandOutputStatus("openssl req -x509 -newkey " + newkeyArgs + " -nodes -keyout '" + k.keyFile + "' -out '" +
                                k.certFile + "' -days 30 -subj '/CN=" + name + "/O=Sonvek Test' 2>/dev/null && " +
                                "openssl x509 -in '" + k.certFile + "' -noout -pubkey > '" + k.pubFile + "'",
                            &status);
        if (status == 0)
        {
            k.certPem = readFile(k.certFile);
            k.keyPem = readFile(k.keyFile);
        }
        return k;
    }

    // A fresh folder holding an EC (P-256) and an RSA (2048) pair, for the fixtures that sign with
    // either kind.
    inline void makeEcAndRsaKeys(std::string& dir, KeyPair& ec, KeyPair& rsa)
    {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        ec = makeKeyPair(dir, "ec", "ec -pkeyopt ec_paramgen_curve:P-256");
        rsa = makeKeyPair(dir, "rsa", "rsa:2048");
        ASSERT_FALSE(ec.certPem.empty());
        ASSERT_FALSE(rsa.certPem.empty());
    }

    // A suite whose tests share one key folder, made once for the suite and removed after it; each
    // suite names itself so that it has statics of its own.
    template <class Suite>
    class KeyFolderSuite : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            ASSERT_TRUE(SonvekApi::libraryInit());
            makeEcAndRsaKeys(_dir, _ec, _rsa);
        }

        static void TearDownTestSuite() { commandOutput("rm -rf '" + _dir + "'"); }

        static inline std::string _dir;
        static inline KeyPair _ec;
        static inline KeyPair _rsa;
    };

    inline std::string hexOf(const std::vector<uint8_t>& b)
    {
        static const char* digits = "0123456789ABCDEF";
        std::string s;
        for (uint8_t c : b)
        {
            s += digits[c >> 4];
            s += digits[c & 15];
        }
        return s;
    }

    inline std::vector<uint8_t> bytesOfHex(const std::string& h)
    {
        std::vector<uint8_t> b;
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
        return b;
    }
}
