#pragma once

#include <cstddef>
#include <cstdint>

// The certificate store calls both bindings make, on the caller's thread, with plain C arguments
// (null texts read as empty). Integer calls answer SONVEK_RESULT_OK or SONVEK_RESULT_GENERAL_FAILURE;
// text calls answer the calling thread's result text, never null. Nothing is thrown.
namespace SonvekApi
{
    // The library store.
    int createCertStore(const char* fileName, const char* passwordHexByteString);
    int openCertStore(const char* fileName, const char* passwordHexByteString);
    // A whole store image; the store keeps no file until one is created or opened.
    int setCertStore(const uint8_t* buff, size_t size, const char* passwordHexByteString);
    int closeCertStore();
    // An empty store's document when no store is open.
    const char* getCertStoreDescriptor();
    int setCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                   const char* tags);
    int setCertStoreCertificateP12(const char* id, const uint8_t* data, size_t size, const char* password,
                                   const char* tags);
    int setCertStoreCertificateTags(const char* id, const char* tags);
    int deleteCertStoreCertificate(const char* id);
    const char* getCertStoreCertificatePem(const char* id);

    // Another store file, read and never written.
    const char* queryCertStoreContents(const char* fileName, const char* passwordHexByteString);
    int importCertStoreElementFromCertStore(const char* id, const char* srcId, const char* srcFileName,
                                            const char* srcPasswordHexByteString, const char* tags);

    // Descriptors of the certificates of a PEM text: the first one's object, or an array of all that
    // describe (empty, never "[]", when none does).
    const char* getCertificateDescriptorFromPem(const char* pem);
    const char* getArrayOfCertificateDescriptorsFromPem(const char* pem);
}
