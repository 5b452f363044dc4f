#include "ApiCertStoreCalls.h"
#include "SonvekInterface.h"

// The certificate store calls: the bodies are the API layer's, shared with the Java binding.
extern "C" {

SONVEK_API int sonvekCreateCertStore(const char* fileName, const char* passwordHexByteString)
{
    return SonvekApi::createCertStore(fileName, passwordHexByteString);
}

SONVEK_API int sonvekOpenCertStore(const char* fileName, const char* passwordHexByteString)
{
    return SonvekApi::openCertStore(fileName, passwordHexByteString);
}

SONVEK_API int sonvekSetCertStore(const uint8_t* buff, size_t size, const char* passwordHexByteString)
{
    return SonvekApi::setCertStore(buff, size, passwordHexByteString);
}

SONVEK_API int sonvekCloseCertStore(void)
{
    return SonvekApi::closeCertStore();
}

SONVEK_API const char* sonvekGetCertStoreDescriptor(void)
{
    return SonvekApi::getCertStoreDescriptor();
}

SONVEK_API const char* sonvekQueryCertStoreContents(const char* fileName, const char* passwordHexByteString)
{
    return SonvekApi::queryCertStoreContents(fileName, passwordHexByteString);
}

SONVEK_API int sonvekSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                               const char* tags)
{
    return SonvekApi::setCertStoreCertificatePem(id, certificatePem, privateKeyPem, tags);
}

SONVEK_API int sonvekSetCertStoreCertificateP12(const char* id, uint8_t* data, size_t size, const char* password,
                                               const char* tags)
{
    return SonvekApi::setCertStoreCertificateP12(id, data, size, password, tags);
}

SONVEK_API int sonvekSetCertStoreCertificateTags(const char* id, const char* tags)
{
    return SonvekApi::setCertStoreCertificateTags(id, tags);
}

SONVEK_API int sonvekDeleteCertStoreCertificate(const char* id)
{
    return SonvekApi::deleteCertStoreCertificate(id);
}

SONVEK_API const char* sonvekGetCertStoreCertificatePem(const char* id)
{
    return SonvekApi::getCertStoreCertificatePem(id);
}

SONVEK_API int sonvekImportCertStoreElementFromCertStore(const char* id, const char* srcId, const char* srcFileName,
                                                         const char* srcPasswordHexByteString, const char* tags)
{
    return SonvekApi::importCertStoreElementFromCertStore(id, srcId, srcFileName, srcPasswordHexByteString, tags);
}

SONVEK_API const char* sonvekGetCertificateDescriptorFromPem(const char* pem)
{
    return SonvekApi::getCertificateDescriptorFromPem(pem);
}

SONVEK_API const char* sonvekGetArrayOfCertificateDescriptorsFromPem(const char* pem)
{
    return SonvekApi::getArrayOfCertificateDescriptorsFromPem(pem);
}

}
