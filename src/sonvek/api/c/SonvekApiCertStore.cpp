/*
 * Exports the certificate store calls with C linkage; each hands its arguments on unchanged to one
 * function of the API layer and returns what that function returns. The calls that give an int run
 * in a try block, because no exception may cross into a C caller: whatever is thrown is turned
 * into a result by failedCall. The calls that give text pass on the pointer they receive, with no
 * copy made here. The file keeps no state of its own, and arguments are not checked at this level,
 * so nulls and empty sizes reach the API layer as they are.
 */
#include "ApiCallGuard.h"
#include "ApiCertStoreCalls.h"
#include "SonvekInterface.h"

// The certificate store calls: the bodies are the API layer's, shared with the Java binding.
extern "C" {

SONVEK_API int sonvekCreateCertStore(const char* fileName, const char* passwordHexByteString)
{
    try
    {
        return SonvekApi::createCertStore(fileName, passwordHexByteString);
    }
    catch (...)
    {
        // Must be called from inside the handler. The text is the exported name, typed out again
        // in each handler, so renaming a call means changing it here too.
        return SonvekApi::failedCall("sonvekCreateCertStore");
    }
}

SONVEK_API int sonvekOpenCertStore(const char* fileName, const char* passwordHexByteString)
{
    try
    {
        return SonvekApi::openCertStore(fileName, passwordHexByteString);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekOpenCertStore");
    }
}

// Takes the store from memory instead of from a named file. The buffer and its length belong
// together: size must not exceed the bytes readable at buff, since nothing here can compare the
// two.
SONVEK_API int sonvekSetCertStore(const uint8_t* buff, size_t size, const char* passwordHexByteString)
{
    try
    {
        return SonvekApi::setCertStore(buff, size, passwordHexByteString);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetCertStore");
    }
}

SONVEK_API int sonvekCloseCertStore(void)
{
    try
    {
        return SonvekApi::closeCertStore();
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekCloseCertStore");
    }
}

SONVEK_API const char* sonvekGetCertStoreDescriptor(void)
{
    return SonvekApi::getCertStoreDescriptor();
}

SONVEK_API const char* sonvekQueryCertStoreContents(const char* fileName, const char* passwordHexByteString)
{
    return SonvekApi::queryCertStoreContents(fileName, passwordHexByteString);
}

// All four parameters have the same type, so a swapped pair would still compile; keep the order
// id, certificate, private key, tags through to the API layer.
SONVEK_API int sonvekSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                               const char* tags)
{
    try
    {
        return SonvekApi::setCertStoreCertificatePem(id, certificatePem, privateKeyPem, tags);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetCertStoreCertificatePem");
    }
}

// Here data is not const, unlike buff in sonvekSetCertStore, so this signature gives no promise
// that the caller's bytes stay unchanged. The password is passed on as received, with no
// conversion at this level.
SONVEK_API int sonvekSetCertStoreCertificateP12(const char* id, uint8_t* data, size_t size, const char* password,
                                               const char* tags)
{
    try
    {
        return SonvekApi::setCertStoreCertificateP12(id, data, size, password, tags);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetCertStoreCertificateP12");
    }
}

SONVEK_API int sonvekSetCertStoreCertificateTags(const char* id, const char* tags)
{
    try
    {
        return SonvekApi::setCertStoreCertificateTags(id, tags);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetCertStoreCertificateTags");
    }
}

SONVEK_API int sonvekDeleteCertStoreCertificate(const char* id)
{
    try
    {
        return SonvekApi::deleteCertStoreCertificate(id);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekDeleteCertStoreCertificate");
    }
}

SONVEK_API const char* sonvekGetCertStoreCertificatePem(const char* id)
{
    return SonvekApi::getCertStoreCertificatePem(id);
}

// The id comes first and srcId second, both plain text pointers, so the compiler would not notice
// if they changed places on the way to the API layer.
SONVEK_API int sonvekImportCertStoreElementFromCertStore(const char* id, const char* srcId, const char* srcFileName,
                                                         const char* srcPasswordHexByteString, const char* tags)
{
    try
    {
        return SonvekApi::importCertStoreElementFromCertStore(id, srcId, srcFileName, srcPasswordHexByteString, tags);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekImportCertStoreElementFromCertStore");
    }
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
