#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "Crypto.h"
#include "OpenSslHolders.h"

namespace Crypto
{
    constexpr const char* TAG = "Crypto";

    // Process-wide state of the cryptography service, for the files of this folder only. Start-up,
    // shut-down and the FIPS set-up run before other threads use it, so only the CA cache is locked.
    struct ModuleState_t
    {
        bool                        _initCalled = false;
        bool                        _initOk = false;
        bool                        _isCryptoProviderFips = false;
        bool                        _hasSetProviderBeenCalled = false;
        char                        _fipsCryptoProviderPath[4097] = {};
        std::string                 _fipsCurves;
        std::string                 _fipsCiphers;
        CertStorePemLoader_t        _ext_certStoreLoadCertificatePemIntoString = nullptr;
        CertStorePemLoader_t        _ext_certStoreLoadPrivateKeyPemIntoString = nullptr;
        std::vector<std::string>*   _systemCaBundles = nullptr;             // owned
        OpenSsl::X509Store          _cachedCaCertStore;
        uint64_t                    _cachedCaCertStoreLastRebuildTime = 0;  // milliseconds
        std::mutex                  _cachedCaCertStoreMutex;                // guards the two cache members
    };

    ModuleState_t& moduleState();

    // Logs the oldest pending OpenSSL error of the calling thread.
    void reportOldestOpenSslError();
}
