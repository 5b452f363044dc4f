#pragma once

#include <string>

// The certificate-store loaders that library initialisation hands to Crypto::initialize: they ask
// the library certificate store (GlobalVars::certStore) for an element's PEM texts. False, with pem
// emptied, when there is no store, it is not open or it holds no such element.
bool certStoreLoadCertificatePemIntoString(const char* elementId, std::string& pem);
bool certStoreLoadPrivateKeyPemIntoString(const char* elementId, std::string& pem);
