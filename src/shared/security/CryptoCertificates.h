#pragma once

#include <string>
#include <vector>

#include <openssl/types.h>

class ByteArray;

namespace ConfigurationObjects
{
    class CertificateDescriptor;
    class CertificateSubjectElement;
}

namespace Crypto
{
    // Where a certificate or key text comes from. Only texts from local configuration and API
    // arguments may be references ("@certstore://id", "@file://path", "@path"); a text read out of
    // received data (a signature document, a file being verified, a peer's message) must be literal
    // PEM, so that nobody outside can make this process read its own files or store elements.
    // Every function taking an origin assumes received text unless told poLocal.
    typedef enum
    {
        poLocal = 0,
        poReceived = 1
    } PemOrigin_t;

    typedef enum
    {
        cdOk = 0,
        cdNotYetValid = 1,
        cdExpired = 2
    } CertificateDateValidity_t;

    typedef std::vector<X509*> X509Collection_t;

    // Resolve a reference in place (poLocal texts only) and turn CR LF into LF.
    void finalizeCertPem(std::string& pem, PemOrigin_t origin = poReceived);
    void finalizeKeyPem(std::string& pem, PemOrigin_t origin = poReceived);

    X509* certificateFromPem(const char* pem, PemOrigin_t origin = poReceived);

    // Why a certificate (or private key) text of local configuration cannot be used, naming the
    // reference and the cause ("cannot read '/etc/x.crt': No such file or directory", "'@x.key' holds
    // no unencrypted PEM private key"); empty when it resolves and parses. Logs nothing.
    std::string whyLocalCertificateUnusable(const char* text);
    std::string whyLocalPrivateKeyUnusable(const char* text);

    // Every certificate block that parses, in text order; null when none does. The caller frees it
    // with freeX509Collection.
    X509Collection_t* certificateCollectionFromPem(const char* pem, PemOrigin_t origin = poReceived);

    bool loadCertificateAndKeysFromBuffers(const char* certBuffer, const char* privKeyBuffer, X509** cert,
                                           EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& errMsg,
                                           PemOrigin_t origin = poReceived);

    // A DER PKCS#12 blob; without an end-entity certificate the last CA certificate is taken.
    bool loadCertificateAndPrivateKeyP12FromByteArray(const ByteArray& ba, const char* password, X509** cert,
                                                      EVP_PKEY** privateKey, std::string& errMsg);

    std::string pemFromCertificate(X509* cert);
    std::string pemFromPublicKey(EVP_PKEY* key);
    std::string pemFromPrivateKey(EVP_PKEY* key);

    EVP_PKEY* getPublicKeyOfCertificate(X509* cert);
    std::string getCertificateSubjectFieldValueByElementName(X509* cert, const char* elementName);
    std::string getCertificateSerial(X509* cert, const char* separator);
    std::string getCertificateFingerprint(X509* cert, const char* separator);
    bool convert_ASN1TIME(const ASN1_TIME* t, std::string& result);
    CertificateDateValidity_t checkCertificateDateValidity(X509* cert);
    bool isCertRootCa(X509* cert);

    std::string elementValueOf(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                               const char* elementName);

    // Fills a fresh (or just cleared) descriptor; false for a null certificate.
    bool getCertificateDescriptor(X509* cert, ConfigurationObjects::CertificateDescriptor& cd);

    // Multi-line description for log lines; "null certificate" for null.
    std::string getCertificateDescriptor(X509* cert);

    // Description of the first certificate of the text, or the loader's error text.
    std::string getCertificateDescriptor(const char* pemBuffer, PemOrigin_t origin = poReceived);

    // A new EC P-256 key and a certificate for it signed by itself (SHA-256, version 3, a random
    // 128-bit serial, valid from an hour ago for validDays), with commonName as CN and every DNS
    // name and IP address as a subject alternative name; the key usage fits a TLS server or client,
    // not a CA. Both as PEM (the key unencrypted PKCS#8). False, with both emptied, on any failure.
    bool createSelfSignedIdentity(const char* commonName, const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ipAddresses, int validDays, std::string& certPem,
                                  std::string& keyPem);

    void freeX509(X509* cert);
    void freeKey(EVP_PKEY* key);
    void freeX509Collection(X509Collection_t* collection);
    void clearX509Collection(X509Collection_t* collection);
}
