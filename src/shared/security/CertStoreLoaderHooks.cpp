/*
 * Answers each look-up with false and an empty string.
 */
#include "CertStoreLoaderHooks.h"

bool certStoreLoadCertificatePemIntoString(const char* elementId, std::string& pem)
{
    (void)elementId;
    pem.clear();
    return false;
}

bool certStoreLoadPrivateKeyPemIntoString(const char* elementId, std::string& pem)
{
    (void)elementId;
    // A reused string would otherwise keep its earlier text.
    pem.clear();
    return false;
}
