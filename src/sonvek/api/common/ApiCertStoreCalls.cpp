/*
 * Runs the host's certificate store calls against the one library store that GlobalVars holds, and
 * against temporary stores for files that are only read. Integer calls other than closeCertStore
 * turn a bool into a result code through resultOf. Text calls clear the calling thread's result
 * string, fill it on success and return its pointer, so a failure reads as an empty string, except
 * that getCertStoreDescriptor falls back to a default document. The PEM descriptor calls parse
 * into a collection that frees itself.
 */
#include "ApiCertStoreCalls.h"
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
    // The store belongs to GlobalVars and is only borrowed here. Callers look it up again on each
    // call and must handle null, which means there is no GlobalVars or no store in it.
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
        // The lower bound matters too: an image shorter than the header cannot be a store.
        return size >= CERTSTORE_HEADER_SIZE && size <= CERTSTORE_MAX_FILE_SIZE;
    }

    // A certificate collection with its certificates, freed on every path.
    struct FreeX509Collection
    {
        // unique_ptr calls this only for a non-null pointer, so a text that gave no collection
        // needs no special case.
        void operator()(Crypto::X509Collection_t* c) const { Crypto::freeX509Collection(c); }
    };
    using X509CollectionHolder = std::unique_ptr<Crypto::X509Collection_t, FreeX509Collection>;

    // The texts of these calls come from the host itself, so references to its files and to the
    // library store resolve.
    Crypto::X509Collection_t* collectionFromHostText(const char* pem)
    {
        std::string text(textOrEmpty(pem));
        // Null and empty texts end here without reaching the parser, so callers must take a null
        // collection to mean no certificates.
        if (text.empty())
        {
            return nullptr;
        }
        // The caller owns the collection and must free it with Crypto::freeX509Collection, which
        // X509CollectionHolder does.
        return Crypto::certificateCollectionFromPem(text.c_str(), Crypto::poLocal);
    }
}

namespace SonvekApi
{
    int createCertStore(const char* fileName, const char* passwordHexByteString)
    {
        try
        {
            CertStore* cs = libraryStore();
            // The null test comes first and && stops there, so a missing store gives a general
            // failure without a call through a null pointer.
            return resultOf(cs != nullptr && cs->create(textOrEmpty(fileName), textOrEmpty(passwordHexByteString)));
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    int openCertStore(const char* fileName, const char* passwordHexByteString)
    {
        try
        {
            CertStore* cs = libraryStore();
            return resultOf(cs != nullptr && cs->load(textOrEmpty(fileName), textOrEmpty(passwordHexByteString)));
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    int setCertStore(const uint8_t* buff, size_t size, const char* passwordHexByteString)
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
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    int closeCertStore()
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
        }
        // Closing with no store present, or with a clear that throws, also answers OK, so the
        // result does not tell whether a store was open.
        return SONVEK_RESULT_OK;
    }

    const char* getCertStoreDescriptor()
    {
        // The earlier answer is dropped here, so a pointer from a previous text call on this
        // thread no longer holds its text. Callers must copy an answer before asking for the next.
        _thread_local_stringReturnValue.clear();
        try
        {
            ConfigurationObjects::CertStoreDescriptor d;
            CertStore* cs = libraryStore();
            if (cs == nullptr || !cs->getDescriptor(&d, true))
            {
                // A failed getDescriptor may have filled part of d, so a fresh one replaces it
                // before serializing.
                d = ConfigurationObjects::CertStoreDescriptor();
            }
            _thread_local_stringReturnValue = d.serialize(-1);
        }
        catch (...)
        {
            _thread_local_stringReturnValue.clear();
        }
        return _thread_local_stringReturnValue.c_str();
    }

    const char* queryCertStoreContents(const char* fileName, const char* passwordHexByteString)
    {
        _thread_local_stringReturnValue.clear();
        try
        {
            const char* fn = textOrEmpty(fileName);
            // A store local to this call, destroyed on return, so looking into another file leaves
            // the library store as it was.
            CertStore other;
            if (!other.load(fn, textOrEmpty(passwordHexByteString)))
            {
                LOG_E(TAG, "cannot load certificate store '%s'", fn);
                // Nothing has been written since the clear on entry, so this is an empty text. A
                // host can therefore tell a file that failed to load from an empty store, which
                // getCertStoreDescriptor does not let it do.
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
            _thread_local_stringReturnValue.clear();
        }
        return _thread_local_stringReturnValue.c_str();
    }

    int setCertStoreCertificatePem(const char* id, const char* certificatePem, const char* privateKeyPem,
                                   const char* tags)
    {
        try
        {
            CertStore* cs = libraryStore();
            // A certificate given without a key reaches the store as an empty key text, not as
            // null.
            return resultOf(cs != nullptr && cs->putElementsFromPem(textOrEmpty(id), textOrEmpty(certificatePem),
                                                                    textOrEmpty(privateKeyPem), textOrEmpty(tags)));
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    int setCertStoreCertificateP12(const char* id, const uint8_t* data, size_t size, const char* password,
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
            // The check above keeps this cast exact. Without it, where size_t has 64 bits and
            // unsigned int 32, a size of 4294967297 would arrive as 1.
            return resultOf(cs->putElementsFromP12(textOrEmpty(id), data, static_cast<unsigned int>(size),
                                                   textOrEmpty(password), textOrEmpty(tags)));
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    int setCertStoreCertificateTags(const char* id, const char* tags)
    {
        try
        {
            CertStore* cs = libraryStore();
            return resultOf(cs != nullptr && cs->putElementTags(textOrEmpty(id), textOrEmpty(tags)));
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    int deleteCertStoreCertificate(const char* id)
    {
        try
        {
            CertStore* cs = libraryStore();
            return resultOf(cs != nullptr && cs->delCert(textOrEmpty(id)));
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    const char* getCertStoreCertificatePem(const char* id)
    {
        _thread_local_stringReturnValue.clear();
        try
        {
            std::string pem;
            CertStore* cs = libraryStore();
            if (cs == nullptr || !cs->loadCertificatePemIntoString(textOrEmpty(id), pem))
            {
                // A failed load may leave part of a text in pem, so it is emptied and the host
                // gets nothing instead of a fragment.
                pem.clear();
            }
            _thread_local_stringReturnValue = pem;
        }
        catch (...)
        {
            _thread_local_stringReturnValue.clear();
        }
        return _thread_local_stringReturnValue.c_str();
    }

    int importCertStoreElementFromCertStore(const char* id, const char* srcId, const char* srcFileName,
                                            const char* srcPasswordHexByteString, const char* tags)
    {
        try
        {
            CertStore* cs = libraryStore();
            if (cs == nullptr)
            {
                return SONVEK_RESULT_GENERAL_FAILURE;
            }
            // The source file gets a store of its own, so the library store stays open and is
            // written only by putElementsFromPem below.
            CertStore source;
            if (!source.load(textOrEmpty(srcFileName), textOrEmpty(srcPasswordHexByteString)))
            {
                return SONVEK_RESULT_GENERAL_FAILURE;
            }
            std::string certificate;
            std::string key;
            // The steps stop at the first failure and the write comes last, so the library store
            // is untouched when the certificate or the key of srcId cannot be read. An element
            // whose key does not load is not imported without it.
            bool ok = source.loadCertificatePemIntoString(textOrEmpty(srcId), certificate) &&
                      source.loadPrivateKeyPemIntoString(textOrEmpty(srcId), key) &&
                      cs->putElementsFromPem(textOrEmpty(id), certificate.c_str(), key.c_str(), textOrEmpty(tags));
            // The private key was held here as plain text, so it is wiped whether ok is true or
            // false, before the string releases its memory. When no key was read the size is 0,
            // and &key[0] is still valid because it refers to the string's terminator.
            OPENSSL_cleanse(&key[0], key.size());
            return resultOf(ok);
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    const char* getCertificateDescriptorFromPem(const char* pem)
    {
        _thread_local_stringReturnValue.clear();
        try
        {
            X509CollectionHolder collection(collectionFromHostText(pem));
            // Only the first certificate counts: if it cannot be described the answer is empty,
            // and later ones are not tried.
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
            _thread_local_stringReturnValue.clear();
        }
        return _thread_local_stringReturnValue.c_str();
    }

    const char* getArrayOfCertificateDescriptorsFromPem(const char* pem)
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
                        // A certificate that cannot be described is left out, so an index in the
                        // array need not match the position in the text.
                        continue;
                    }
                    // An empty result marks the first entry, so skipped certificates leave no
                    // stray comma. With three certificates of which the second is skipped, the
                    // text grows from "[d1" to "[d1,d3" and ends as "[d1,d3]".
                    result += result.empty() ? "[" : ",";
                    result += d.serialize(-1);
                }
            }
            // Without this test, a text with no describable certificate would give a lone "]",
            // which is not JSON.
            if (!result.empty())
            {
                result += "]";
            }
            _thread_local_stringReturnValue = result;
        }
        catch (...)
        {
            _thread_local_stringReturnValue.clear();
        }
        return _thread_local_stringReturnValue.c_str();
    }
}
