#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CapturingLogger.h"
#include "TempDir.h"
#include "TestCertificateStore.h"

// Helpers shared by the security tests: a temporary directory, the openssl command line tool as an
// independent party, and certificate-store loaders whose elements a test can set.
namespace SecurityTest
{
    using ::TempDir;

    // Runs a shell command; returns its exit code and, when out is given, its standard output.
    int run(const std::string& cmd, std::string* out = nullptr);

    void writeFile(const std::string& fn, const std::string& content);
    void writeFile(const std::string& fn, const uint8_t* data, size_t size);
    std::string readFile(const std::string& fn);
    std::vector<uint8_t> readBinaryFile(const std::string& fn);

    std::string toHex(const uint8_t* data, size_t size);
    std::vector<uint8_t> fromHex(const std::string& hex);

    // Elements served through the certificate-store loader hooks, by id.
    using TestCertificateStore::loadStoreCertificate;
    using TestCertificateStore::loadStoreKey;
    using TestCertificateStore::storeCertificates;
    using TestCertificateStore::storeKeys;

    // Crypto::initialize with the loaders above, once.
    void initializeCrypto();
}
