#include "ApiCallGuard.h"
#include "ApiResultString.h"
#include "CertStore.h"
#include "ConfigurationObjects.h"
#include "Crypto.h"
#include "GlobalVars.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"

#include <openssl/crypto.h>

#include <limits>
#include <memory>
#include <string>

// The library certificate store, straight on the caller's thread: the store's own lock serialises
// these calls with each other and with the engine's reads.
namespace
{
    const char* TAG = SonvekApi::TAG;

    CertStore* libraryStore()
    {
        return (g_globalVars != nullptr) ? g_globalVars->certStore : nullptr;
    }

    int resultOf(bool ok)
    {
        return ok ? SONVEK_RESULT_OK : SONVEK_RESULT_GENERAL_FAILURE;
    }

    const char* textOrEmpty(const char* s)
    {
        return (s != nullptr) ? s : "";
    }

    // A store file or image beyond this is refused, as opening the file refuses it.
    bool sizeFitsStore(size_t size)
    {
        return size >= CERTSTORE_HEADER_SIZE && size <= CERTSTORE_MAX_FILE_SIZE;
    }

    // A certificate collection with its certificates, freed on every path.
    struct FreeX509Collection
    {
        void operator()(Crypto::X509Collection_t* c) const { Crypto::freeX509Collection(c); }
    };
    using X509CollectionHolder = std::unique_ptr<Crypto::X509Collection_t, FreeX509Collection>;

    // The texts of these calls come from the host itself, so references to its files and to the
    // library store resolve.
    Crypto::X509Collection_t* collectionFromHostText(const char* pem)
    {
        std::string text(textOrEmpty(pem));
        if (text.empty())
        {
            return nullptr;
        }
        return Crypto::certificateCollectionFromPem(text.c_str(), Crypto::poLocal);
    }
}

extern "C" {

SONVEK_API int sonvekCreateCertStore(const char* fileName, const char* passwordHexByteString)
{
    try
    {
        CertStore* cs = libraryStore();
        return resultOf(cs != nullptr && cs->create(textOrEmpty(fileName), textOrEmpty(passwordHexByteString)));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekCreateCertStore");
    }
}

SONVEK_API int sonvekOpenCertStore(const char* fileName, const char* passwordHexByteString)
{
    try
    {
        CertStore* cs = libraryStore();
        return resultOf(cs != nullptr && cs->load(textOrEmpty(fileName), textOrEmpty(passwordHexByteString)));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekOpenCertStore");
    }
}

SONVEK_API int sonvekSetCertStore(const uint8_t* buff, size_t size, const char* passwordHexByteString)
{
    try
    {
        CertStore* cs = libraryStore();
        // Refused before the store is touched, so an open store stays open.
        if (cs == nullptr || buff == nullptr || !sizeFitsStore(size))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return resultOf(cs->setBuffer(buff, static_cast<unsigned int>(size), textOrEmpty(passwordHexByteString)));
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
        CertStore* cs = libraryStore();
        if (cs != nullptr)
        {
            cs->clear();
        }
    }
    catch (...)
    {
        SonvekApi::failedCall("sonvekCloseCertStore");
    }
    return SONVEK_RESULT_OK;
}

SONVEK_API const char* sonvekGetCertStoreDescriptor(void)
{
    _thread_local_stringReturnValue.clear();
    try
    {
        ConfigurationObjects::CertStoreDescriptor d;
        CertStore* cs = libraryStore();
        if (cs == nullptr || !cs->getDescriptor(&d, true))
        {
            d = ConfigurationObjects::CertStoreDescriptor();
        }
        _thread_local_stringReturnValue = d.serialize(-1);
    }
    catch (...)
    {
        SonvekApi::failedCall("sonvekGetCertStoreDescriptor");
        _thread_local_stringReturnValue.clear();
    }
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API const char* sonvekQueryCertStoreContents(const char* fileName, const char* passwordHexByteString)
{
    _thread_local_stringReturnValue.clear();
    try
    {
        const char* fn = textOrEmpty(fileName);
        CertStore other;
        if (!other.load(fn, textOrEmpty(passwordHexByteString)))
        {
            LOG_E(TAG, "cannot load certificate store '%s'", fn);
            return _thread_local_stringReturnValue.c_str();
        }
        ConfigurationObjects::CertStoreDescriptor d;
        if (!other.getDescriptor(&d, true))
        {
            LOG_E(TAG, "failed to obtain descriptor for certificate store '%s'", fn);
            return _thread_local_stringReturnValue.c_str();
        }
        _thread_local_stringReturnValue = d.serialize(-1);
    }
    catch (...)
    {
        SonvekApi::failedCall("sonvekQueryCertStoreContents");
        _thread_local_stringReturnValue.clear();
    }
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API int sonvekSetCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                               const char* tags)
{
    try
    {
        CertStore* cs = libraryStore();
        return resultOf(cs != nullptr && cs->putElementsFromPem(textOrEmpty(id), textOrEmpty(certificatePem),
                                                                textOrEmpty(privateKeyPem), textOrEmpty(tags)));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekSetCertStoreCertificatePem");
    }
}

SONVEK_API int sonvekSetCertStoreCertificateP12(const char* id, uint8_t* data, size_t size, const char* password,
                                               const char* tags)
{
    try
    {
        CertStore* cs = libraryStore();
        // A length the store's interface cannot carry is refused rather than cut short.
        if (cs == nullptr || size > std::numeric_limits<unsigned int>::max())
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return resultOf(cs->putElementsFromP12(textOrEmpty(id), data, static_cast<unsigned int>(size),
                                               textOrEmpty(password), textOrEmpty(tags)));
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
        CertStore* cs = libraryStore();
        return resultOf(cs != nullptr && cs->putElementTags(textOrEmpty(id), textOrEmpty(tags)));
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
        CertStore* cs = libraryStore();
        return resultOf(cs != nullptr && cs->delCert(textOrEmpty(id)));
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekDeleteCertStoreCertificate");
    }
}

SONVEK_API const char* sonvekGetCertStoreCertificatePem(const char* id)
{
    _thread_local_stringReturnValue.clear();
    try
    {
        std::string pem;
        CertStore* cs = libraryStore();
        if (cs == nullptr || !cs->loadCertificatePemIntoString(textOrEmpty(id), pem))
        {
            pem.clear();
        }
        _thread_local_stringReturnValue = pem;
    }
    catch (...)
    {
        SonvekApi::failedCall("sonvekGetCertStoreCertificatePem");
        _thread_local_stringReturnValue.clear();
    }
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API int sonvekImportCertStoreElementFromCertStore(const char* id, const char* srcId, const char* srcFileName,
                                                         const char* srcPasswordHexByteString, const char* tags)
{
    try
    {
        CertStore* cs = libraryStore();
        if (cs == nullptr)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        CertStore source;
        if (!source.load(textOrEmpty(srcFileName), textOrEmpty(srcPasswordHexByteString)))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        std::string certificate;
        std::string key;
        bool ok = source.loadCertificatePemIntoString(textOrEmpty(srcId), certificate) &&
                  source.loadPrivateKeyPemIntoString(textOrEmpty(srcId), key) &&
                  cs->putElementsFromPem(textOrEmpty(id), certificate.c_str(), key.c_str(), textOrEmpty(tags));
        OPENSSL_cleanse(&key[0], key.size());
        return resultOf(ok);
    }
    catch (...)
    {
        return SonvekApi::failedCall("sonvekImportCertStoreElementFromCertStore");
    }
}

SONVEK_API const char* sonvekGetCertificateDescriptorFromPem(const char* pem)
{
    _thread_local_stringReturnValue.clear();
    try
    {
        X509CollectionHolder collection(collectionFromHostText(pem));
        if (collection != nullptr && !collection->empty())
        {
            ConfigurationObjects::CertificateDescriptor d;
            if (Crypto::getCertificateDescriptor(collection->front(), d))
            {
                _thread_local_stringReturnValue = d.serialize(-1);
            }
        }
    }
    catch (...)
    {
        SonvekApi::failedCall("sonvekGetCertificateDescriptorFromPem");
        _thread_local_stringReturnValue.clear();
    }
    return _thread_local_stringReturnValue.c_str();
}

SONVEK_API const char* sonvekGetArrayOfCertificateDescriptorsFromPem(const char* pem)
{
    _thread_local_stringReturnValue.clear();
    try
    {
        X509CollectionHolder collection(collectionFromHostText(pem));
        std::string result;
        if (collection != nullptr)
        {
            for (X509* cert : *collection)
            {
                ConfigurationObjects::CertificateDescriptor d;
                if (!Crypto::getCertificateDescriptor(cert, d))
                {
                    continue;
                }
                result += result.empty() ? "[" : ",";
                result += d.serialize(-1);
            }
        }
        if (!result.empty())
        {
            result += "]";
        }
        _thread_local_stringReturnValue = result;
    }
    catch (...)
    {
        SonvekApi::failedCall("sonvekGetArrayOfCertificateDescriptorsFromPem");
        _thread_local_stringReturnValue.clear();
    }
    return _thread_local_stringReturnValue.c_str();
}

}
