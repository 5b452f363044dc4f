/*
 * Encrypts and decrypts buffers with a password key, switches on and reports FIPS crypto, and
 * signs and verifies blocks. Both cipher calls build a Transformer in passwordCipher and run it in
 * runCipher, whose answer is a byte count or a failure code. generateSignature turns a JSON
 * request into a JSON document of certificate and hex signature, the form verifySignature takes
 * back. The two cipher helpers let exceptions through; the calls around them catch everything.
 */
#include "ApiCryptoCalls.h"
#include "ApiDocuments.h"
#include "ApiResultString.h"
#include "ConfigurationObjects.h"
#include "Crypto.h"
#include "Log.h"
#include "SonvekApiGlobals.h"
#include "SonvekInterface.h"
#include "UtilsText.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace SonvekApi
{
    // Returns a transformer the caller owns, or null when the password yields no key or the cipher
    // cannot be made, so callers must test the result. A null password is treated as an empty one.
    std::unique_ptr<Crypto::Transformer> passwordCipher(bool encrypt, const char* passwordHexByteString)
    {
        uint8_t* key = nullptr;
        if (!Crypto::aesKeyFromPasswordhexString((passwordHexByteString != nullptr) ? passwordHexByteString : "",
                                                 &key))
        {
            return nullptr;
        }
        std::unique_ptr<Crypto::Transformer> t(
            encrypt ? Crypto::newEncryptor(Crypto::Transformer::aes256Cbc, key, 256)
                    : Crypto::newDecryptor(Crypto::Transformer::aes256Cbc, key, 256));
        // The key is wiped before its memory goes back to the heap, also when no transformer was
        // made. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that
        // is about to be freed.
        OPENSSL_cleanse(key, Crypto::KDF_KEY_SIZE);
        delete[] key;
        if (t == nullptr)
        {
            LOG_E(TAG, "%s", encrypt ? "newEncryptor failed" : "newDecryptor failed");
        }
        return t;
    }

    int runCipher(Crypto::Transformer& cipher, const uint8_t* src, size_t size, uint8_t* dst)
    {
        // An empty plaintext is a success of 0 bytes: otherwise the library could not read back
        // what it wrote for one.
        static const uint8_t nothing = 0;
        size_t produced = 0;
        // transform is given no capacity for dst, so the caller must provide room for all it
        // writes. A count above INT32_MAX is refused because it does not fit the int answer:
        // 2147483648 would usually turn into a negative number.
        if (!cipher.transform((src != nullptr) ? src : &nothing, size, 0, dst, &produced) ||
            produced > static_cast<size_t>(INT32_MAX))
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
        return static_cast<int>(produced);
    }

    int encrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString)
    {
        try
        {
            // A null src is accepted only for an empty plaintext; runCipher then passes a
            // placeholder address with size 0.
            if ((src == nullptr && size != 0) || dst == nullptr)
            {
                return SONVEK_RESULT_GENERAL_FAILURE;
            }
            std::unique_ptr<Crypto::Transformer> t = passwordCipher(true, passwordHexByteString);
            return (t != nullptr) ? runCipher(*t, src, size, dst) : SONVEK_RESULT_GENERAL_FAILURE;
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    int decrypt(const uint8_t* src, size_t size, uint8_t* dst, const char* passwordHexByteString)
    {
        try
        {
            // Unlike in encrypt, a null src is refused here even when size is 0.
            if (src == nullptr || dst == nullptr)
            {
                return SONVEK_RESULT_GENERAL_FAILURE;
            }
            std::unique_ptr<Crypto::Transformer> t = passwordCipher(false, passwordHexByteString);
            return (t != nullptr) ? runCipher(*t, src, size, dst) : SONVEK_RESULT_GENERAL_FAILURE;
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    // An unreadable document gives invalid parameters, and a failed activation or an exception
    // gives a general failure. OK is also the answer when FIPS was not requested, so it does not
    // show that FIPS is active; isCryptoFipsValidated reports that.
    int setFipsCrypto(const char* str1)
    {
        try
        {
            LOG_D(TAG, "sonvekSetFipsCrypto()");
            const char* text = (str1 != nullptr) ? str1 : "";
            ConfigurationObjects::FipsCryptoSettings fcs;
            if (!fcs.deserialize(text))
            {
                LOG_E(TAG, "cannot deserialize crypto engine parameters '%s'", text);
                return SONVEK_RESULT_INVALID_PARAMETERS;
            }
            // Switching FIPS off is not something the layer can do; a request that does not ask for it
            // activates nothing and spends none of the process's one attempt.
            if (!fcs.enabled)
            {
                return SONVEK_RESULT_OK;
            }
            return Crypto::setFipsEngine(fcs.path.c_str(), fcs.debug, fcs.curves.c_str(), fcs.ciphers.c_str())
                       ? SONVEK_RESULT_OK
                       : SONVEK_RESULT_GENERAL_FAILURE;
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }

    int isCryptoFipsValidated()
    {
        try
        {
            LOG_D(TAG, "sonvekIsCryptoFipsValidated()");
            // This is a plain 1 or 0, not a SONVEK_RESULT code, and an exception counts as not
            // validated.
            return Crypto::isFips140Validated() ? 1 : 0;
        }
        catch (...)
        {
            return 0;
        }
    }

    const char* generateSignature(const uint8_t* block, size_t size, const char* securityCertificateJson)
    {
        try
        {
            _thread_local_stringReturnValue.clear();
            if (block == nullptr && size != 0)
            {
                return _thread_local_stringReturnValue.c_str();
            }
            const char* text = (securityCertificateJson != nullptr) ? securityCertificateJson : "";
            ConfigurationObjects::SecurityCertificate sc;
            if (!sc.deserialize(text))
            {
                // Only the length and the parser position are logged, because the request may hold
                // a private key.
                LOG_E(TAG, "cannot deserialize signing request (%zu bytes, parser position %zu)", strlen(text),
                      SonvekApi::parseErrorPosition(text));
                return _thread_local_stringReturnValue.c_str();
            }

            uint8_t* sig = nullptr;
            size_t sigLen = 0;
            std::string errMsg;
            // The request is the caller's own: its texts may name a store element or a file.
            if (!Crypto::signUsingCertificateFromBuffers(block, size, sc.certificate.c_str(), sc.key.c_str(), &sig,
                                                         &sigLen, errMsg))
            {
                return _thread_local_stringReturnValue.c_str();
            }
            // Takes over the signature array at once, so it is freed even if building the answer
            // below throws.
            std::unique_ptr<uint8_t[]> owned(sig);

            ConfigurationObjects::SecureSignature ss;
            ss.certificate = sc.certificate;
            // The request may name a store element or a file, while verifySignature accepts only
            // literal PEM, so the answer's copy of the certificate is finalized before it is
            // serialized.
            Crypto::finalizeCertPem(ss.certificate, Crypto::poLocal);
            ss.signature = Utils::bytesToHexString(sig, sigLen);
            _thread_local_stringReturnValue = ss.serialize();
            return _thread_local_stringReturnValue.c_str();
        }
        catch (...)
        {
            _thread_local_stringReturnValue.clear();
            return _thread_local_stringReturnValue.c_str();
        }
    }

    // Invalid parameters means the document or its certificate could not be used. A signature that
    // does not match gives a general failure, as do a null block with a size and an exception.
    int verifySignature(const uint8_t* block, size_t size, const char* secureSignatureJson)
    {
        try
        {
            const char* text = (secureSignatureJson != nullptr) ? secureSignatureJson : "";
            ConfigurationObjects::SecureSignature ss;
            if (!ss.deserialize(text))
            {
                LOG_E(TAG, "cannot deserialize '%s'", text);
                return SONVEK_RESULT_INVALID_PARAMETERS;
            }

            // The certificate arrives with the signed data: literal PEM only. It is not checked against a
            // trust store, so a valid signature shows only that the block is unchanged since the key of
            // this certificate signed it.
            Crypto::Verifier vr;
            if (!vr.open(ss.certificate.c_str(), Crypto::poReceived))
            {
                LOG_E(TAG, "verifier cannot open certificate from '%s'", text);
                return SONVEK_RESULT_INVALID_PARAMETERS;
            }
            if (block == nullptr && size != 0)
            {
                return SONVEK_RESULT_GENERAL_FAILURE;
            }

            // Two hex digits make one byte, so a signature text of 512 digits needs a buffer of
            // 256 bytes.
            std::vector<uint8_t> sig(ss.signature.size() / 2);
            size_t sigLen = Utils::hexStringToBytes(ss.signature.c_str(), sig.data());
            // The block must be added before verify can judge the signature. A signature that
            // decodes to no bytes fails here without reaching verify.
            bool ok = vr.add(block, size) && sigLen > 0 && vr.verify(sig.data(), sigLen);
            vr.close();
            return ok ? SONVEK_RESULT_OK : SONVEK_RESULT_GENERAL_FAILURE;
        }
        catch (...)
        {
            return SONVEK_RESULT_GENERAL_FAILURE;
        }
    }
}
