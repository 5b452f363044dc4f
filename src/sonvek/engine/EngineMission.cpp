// Missions are signed with a certificate the caller picks: an element of a store file named in the
// call, or the engine's own from its policy.

#include "Engine.h"

#include "CertStore.h"
#include "Crypto.h"
#include "ILogger.h"
#include "MissionGenerator.h"

#include <openssl/crypto.h>

#include <string>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* ENGINE_DEFAULT_TAG = "-enginedefault";

    void wipe(std::string& s)
    {
        if (!s.empty())
        {
            OPENSSL_cleanse(&s[0], s.size());
        }
        s.clear();
    }

    void loadFromStore(const char* fn, const char* pwd, const char* element, std::string& cert, std::string& key)
    {
        // A store of its own: the library's store stays on whatever file the host opened.
        CertStore cs;
        if (!cs.load(fn, (pwd != nullptr) ? pwd : ""))
        {
            return;
        }
        std::string id = (element != nullptr) ? element : "";
        if (id.empty())
        {
            cs.getIdOfElementWithTag(ENGINE_DEFAULT_TAG, id);
        }
        if (!id.empty() &&
            (!cs.loadCertificatePemIntoString(id.c_str(), cert) || !cs.loadPrivateKeyPemIntoString(id.c_str(), key)))
        {
            wipe(cert);
            wipe(key);
        }
        cs.clear();
    }
}

std::string Engine::generateMission(const char* hash, int audioGroupCount, const char* kxAddress, const char* name,
                                    const char* certStoreFn, const char* certStorePwd, const char* certStoreElement)
{
    MissionGenerator mg;
    std::string cert;
    std::string key;

    if (certStoreFn != nullptr && certStoreFn[0] != 0)
    {
        loadFromStore(certStoreFn, certStorePwd, certStoreElement, cert, key);
    }
    else
    {
        // The policy is the host's own configuration: its texts may name a file or a store element.
        cert = _policy.security.certificate.certificate;
        key = _policy.security.certificate.key;
        Crypto::finalizeCertPem(cert, Crypto::poLocal);
        Crypto::finalizeKeyPem(key, Crypto::poLocal);
    }

    std::string rc;
    if (cert.empty() || key.empty())
    {
        if (g_logger) g_logger->e(TAG, "no certificate and/or key available for mission generation");
    }
    else
    {
        rc = mg.generateMission((hash != nullptr) ? hash : "", audioGroupCount, kxAddress, name, cert.c_str(),
                                key.c_str());
    }
    wipe(key);
    return rc;
}
