#pragma once

#include <map>
#include <string>

// Elements of the certificate store by id, served through the loader hooks Crypto::initialize takes,
// as a platform store would: a test puts PEM texts in and takes them out again.
namespace TestCertificateStore
{
    inline std::map<std::string, std::string>& storeCertificates()
    {
        static std::map<std::string, std::string> m;
        return m;
    }

    inline std::map<std::string, std::string>& storeKeys()
    {
        static std::map<std::string, std::string> m;
        return m;
    }

    inline bool loadStoreElement(const std::map<std::string, std::string>& m, const char* elementId, std::string& pem)
    {
        auto it = m.find(elementId);
        if (it == m.end())
            return false;
        pem = it->second;
        return true;
    }

    inline bool loadStoreCertificate(const char* elementId, std::string& pem)
    {
        return loadStoreElement(storeCertificates(), elementId, pem);
    }

    inline bool loadStoreKey(const char* elementId, std::string& pem)
    {
        return loadStoreElement(storeKeys(), elementId, pem);
    }
}
