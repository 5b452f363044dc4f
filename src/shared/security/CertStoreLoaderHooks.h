#pragma once

#include <string>

// The certificate-store loaders that library initialisation hands to Crypto::initialize. Until the
// library certificate store is connected they find no element.
bool certStoreLoadCertificatePemIntoString(const char* elementId, std::string& pem);
bool certStoreLoadPrivateKeyPemIntoString(const char* elementId, std::string& pem);
