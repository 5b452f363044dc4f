/*
 * Obtains a certificate and private key, then has a mission generated with them. A store file
 * named in the call takes precedence over the policy, and a store that yields nothing does not
 * fall back to it. Both sources fill the same two strings, so one emptiness test decides between
 * generating and returning an empty text.
 */
#include "MissionSigning.h"

#include "CertStore.h"
#include "ConfigurationObjects.h"
#include "Crypto.h"
#include "Log.h"
#include "MissionGenerator.h"

#include <openssl/crypto.h>

namespace
{
    constexpr const char* TAG = "Engine";
    constexpr const char* ENGINE_DEFAULT_TAG = "-enginedefault";

    void wipe(std::string& s)
    {
        if (!s.empty())
        {
            // The overwrite has to come before clear(), which sets the size to zero.
            // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
            // not read again.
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
        // Both halves or neither: if the certificate loads but the key does not, both are emptied,
        // so the caller sees one plain "nothing available".
        if (!id.empty() &&
            (!cs.loadCertificatePemIntoString(id.c_str(), cert) || !cs.loadPrivateKeyPemIntoString(id.c_str(), key)))
        {
            wipe(cert);
            wipe(key);
        }
        cs.clear();
    }
}

std::string MissionSigning::generateMission(const ConfigurationObjects::EnginePolicy& policy, const char* hash,
                                            int audioGroupCount, const char* kxAddress, const char* name,
                                            const char* certStoreFn, const char* certStorePwd,
                                            const char* certStoreElement)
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
        cert = policy.security.certificate.certificate;
        key = policy.security.certificate.key;
        Crypto::finalizeCertPem(cert, Crypto::poLocal);
        Crypto::finalizeKeyPem(key, Crypto::poLocal);
    }

    std::string rc;
    if (cert.empty() || key.empty())
    {
        LOG_E(TAG, "no certificate and/or key available for mission generation");
    }
    else
    {
        rc = mg.generateMission((hash != nullptr) ? hash : "", audioGroupCount, kxAddress, name, cert.c_str(),
                                key.c_str());
    }
    // Both branches above arrive here, so the local key is overwritten whether or not a mission
    // was made.
    wipe(key);
    return rc;
}
