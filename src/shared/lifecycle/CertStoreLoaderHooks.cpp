/*
 * Forwards certificate and private key lookups to the store held by g_globalVars. The global is
 * read afresh on every call, so the functions can be handed out as plain pointers and still answer
 * once the store is gone.
 */
#include "CertStoreLoaderHooks.h"

#include "CertStore.h"
#include "GlobalVars.h"

// The library certificate store answers "@certstore://" references for the cryptography service.
bool certStoreLoadCertificatePemIntoString(const char* elementId, std::string& pem)
{
    if (g_globalVars == nullptr || g_globalVars->certStore == nullptr)
    {
        pem.clear();
        return false;
    }
    return g_globalVars->certStore->loadCertificatePemIntoString(elementId, pem);
}

bool certStoreLoadPrivateKeyPemIntoString(const char* elementId, std::string& pem)
{
    if (g_globalVars == nullptr || g_globalVars->certStore == nullptr)
    {
        pem.clear();
        return false;
    }
    return g_globalVars->certStore->loadPrivateKeyPemIntoString(elementId, pem);
}
