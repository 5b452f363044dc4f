/*
 * Decides whether a peer certificate is acceptable and prepares TLS contexts with their own
 * certificate and key. Verification sorts the configured certificates into a trusted store and an
 * untrusted stack, adds what the peer presented to a copy of that stack and lets OpenSSL build the
 * chain. OpenSSL reports problems to x509_verification_callback, which reads the self-signed
 * setting from a marker kept on the store, so the setting has to be in place before verification
 * starts. Contexts come from createSslCtx and are then filled by one of the two loaders, from PEM
 * or from PKCS#12.
 */
#include "CryptoTls.h"

#include "ByteArray.h"
#include "CryptoModuleState.h"
#include "Log.h"
#include "OpenSslHolders.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <mutex>

namespace Crypto
{
    namespace
    {
        // Each X509_STORE_get_ex_new_index call reserves another slot, so it runs once per process
        // and all threads share the result. If it fails the index stays -1 and both users of it
        // check for that.
        int storeExDataIndex()
        {
            static std::once_flag once;
            static int index = -1;
            std::call_once(once, [] { index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
            return index;
        }

        // Any non-null value marks a store that allows self-signed peers.
        char g_allowMarker = 1;

        void setError(std::string* errMsg, const char* text)
        {
            if (errMsg != nullptr)
            {
                *errMsg = text;
            }
        }

        // Names and key identifiers agree; key usage is not looked at, so a configured self-signed
        // end-entity certificate counts as well.
        bool isSelfIssued(X509* cert)
        {
            // The 0 skips the signature check, and an error result of -1 counts as not
            // self-issued.
            return X509_self_signed(cert, 0) == 1;
        }
    }

    // The marker lives on the store itself, so two stores can differ in this setting. Passing
    // false clears an earlier true.
    void setStoreAllowsSelfSigned(X509_STORE* store, bool allow)
    {
        int index = storeExDataIndex();
        if (store != nullptr && index >= 0)
        {
            X509_STORE_set_ex_data(store, index, allow ? &g_allowMarker : nullptr);
        }
    }

    // A null store, a missing index or a store that was never marked all read as false, which
    // means self-signed peers are refused.
    bool storeAllowsSelfSigned(X509_STORE* store)
    {
        int index = storeExDataIndex();
        return store != nullptr && index >= 0 && X509_STORE_get_ex_data(store, index) != nullptr;
    }

    // OpenSSL calls this for each problem it meets and also for certificates that pass. Returning
    // 1 for a problem lets the verification go on, so a later, different error in the same chain
    // is still judged by itself. Codes not listed here end the verification.
    int x509_verification_callback(int ok, X509_STORE_CTX* ctx)
    {
        if (ok)
        {
            return ok;
        }
        switch (X509_STORE_CTX_get_error(ctx))
        {
            // Time and form: devices live long and older certificates lack newer markings.
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CRL_NOT_YET_VALID:
            case X509_V_ERR_CRL_HAS_EXPIRED:
            case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
            case X509_V_ERR_NO_EXPLICIT_POLICY:
            case X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY:
            case X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA:
            case X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN:
            case X509_V_ERR_KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA:
            case X509_V_ERR_ISSUER_NAME_EMPTY:
            case X509_V_ERR_SUBJECT_NAME_EMPTY:
            case X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER:
            case X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER:
            case X509_V_ERR_EMPTY_SUBJECT_ALT_NAME:
            case X509_V_ERR_EMPTY_SUBJECT_SAN_NOT_CRITICAL:
            case X509_V_ERR_CA_BCONS_NOT_CRITICAL:
            case X509_V_ERR_AUTHORITY_KEY_IDENTIFIER_CRITICAL:
            case X509_V_ERR_SUBJECT_KEY_IDENTIFIER_CRITICAL:
            case X509_V_ERR_CA_CERT_MISSING_KEY_USAGE:
            case X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3:
                return 1;

            // Nobody vouches for a self-signed peer: only the far end's own setting lets it in.
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                // The store is taken from the running context, so the callback needs no global
                // setting and works for stores and TLS contexts alike.
                return storeAllowsSelfSigned(X509_STORE_CTX_get0_store(ctx)) ? 1 : 0;

            default:
                return 0;
        }
    }

    // Both results are handed over only at the end; on any failure rcStore and rcStack are left
    // untouched and the holders free what was built. Null arguments return false without a
    // message.
    bool getVerificationStoreForCollection(const X509Collection_t* collection, std::string* errMsg,
                                           X509_STORE** rcStore, STACK_OF(X509)** rcStack, bool allowSelfSigned)
    {
        if (collection == nullptr || rcStore == nullptr || rcStack == nullptr)
        {
            return false;
        }
        OpenSsl::X509Store store(X509_STORE_new());
        if (!store)
        {
            setError(errMsg, "X509_STORE_new failed");
            return false;
        }
        OpenSsl::X509StackView stack(sk_X509_new_null());
        if (!stack)
        {
            setError(errMsg, "sk_X509_new_null failed");
            return false;
        }

        X509_STORE_set_verify_cb(store.get(), x509_verification_callback);
        setStoreAllowsSelfSigned(store.get(), allowSelfSigned);

        // Configured certificates say whom to trust: the platform's public roots would admit a leaf
        // from any public CA as well. They stand in only where nothing is configured.
        bool configured = false;
        for (X509* cert : *collection)
        {
            // Null entries do not count, so a collection holding nothing but nulls is treated like
            // an empty one.
            configured = configured || (cert != nullptr);
        }
        if (!configured)
        {
            appendCachedCaCertificates(store.get());
        }

        for (X509* cert : *collection)
        {
            if (cert == nullptr)
            {
                continue;
            }
            // X509_check_ca returns 1 only for a CA marked by basic constraints; other nonzero
            // values stand for older forms such as a self-signed version 1 root. Those roots get
            // in through isSelfIssued instead.
            if (X509_check_ca(cert) == 1 || isSelfIssued(cert))
            {
                X509_STORE_add_cert(store.get(), cert);
            }
            else
            {
                // The push adds no reference, unlike X509_STORE_add_cert, so the collection has to
                // outlive this stack.
                sk_X509_push(stack.get(), cert);
            }
        }

        *rcStore = store.release();
        *rcStack = stack.release();
        return true;
    }

    // The given store and stack are used only when both are present; otherwise a pair is built
    // from collection. allowSelfSigned affects only a pair built here, as a given store carries
    // its own marker.
    bool isCertVerifiedByCollection(X509* cert, const X509Collection_t* collection, std::string* errMsg,
                                    X509_STORE* storeToUse, STACK_OF(X509)* stackToUse,
                                    const X509Collection_t* presented, bool allowSelfSigned)
    {
        if (errMsg != nullptr)
        {
            errMsg->clear();
        }
        if (cert == nullptr)
        {
            setError(errMsg, "no certificate to verify");
            return false;
        }

        OpenSsl::X509Store store;
        STACK_OF(X509)* stack = nullptr;        // the caller's, or ownStack's
        OpenSsl::X509StackView ownStack;
        if (storeToUse != nullptr && stackToUse != nullptr)
        {
            // The holder drops one reference when it goes out of scope; the extra one taken here
            // leaves the caller's own intact.
            X509_STORE_up_ref(storeToUse);
            store.reset(storeToUse);
            stack = stackToUse;
            LOG_D(TAG, "isCertVerifiedByCollection using provided store and stack");
        }
        else
        {
            X509_STORE* made = nullptr;
            if (!getVerificationStoreForCollection(collection, errMsg, &made, &stack, allowSelfSigned))
            {
                return false;
            }
            store.reset(made);
            ownStack.reset(stack);
        }

        // What the far end sent helps build the chain but is never trusted for itself.
        STACK_OF(X509)* untrusted = stack;
        OpenSsl::X509StackView withPresented;
        if (presented != nullptr && !presented->empty())
        {
            // The copy keeps the peer's certificates out of the caller's stack, which may serve
            // further verifications. It duplicates the pointers only, not the certificates.
            withPresented.reset(sk_X509_dup(stack));
            untrusted = withPresented.get();
            for (X509* c : *presented)
            {
                if (untrusted != nullptr && c != nullptr)
                {
                    sk_X509_push(untrusted, c);
                }
            }
        }

        bool ok = false;
        // The context borrows the store and the stacks. Being declared after them, it is destroyed
        // first.
        OpenSsl::X509StoreCtx ctx((untrusted != nullptr) ? X509_STORE_CTX_new() : nullptr);
        if (untrusted == nullptr)
        {
            setError(errMsg, "sk_X509_dup failed");
        }
        else if (!ctx)
        {
            setError(errMsg, "X509_STORE_CTX_new failed");
        }
        else if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted) != 1)
        {
            setError(errMsg, "X509_STORE_CTX_init failed");
        }
        else
        {
            int rc = X509_verify_cert(ctx.get());
            if (rc == 1)
            {
                ok = true;
            }
            else if (errMsg != nullptr)
            {
                int errorCode = X509_STORE_CTX_get_error(ctx.get());
                char buf[64];
                // Two ints of up to 11 characters and 18 of fixed text need 41 bytes with the
                // terminator, so 64 suffice. A missing issuer reads "X509_verify_cert returned 0,
                // errorCode=20, msg=" followed by OpenSSL's text.
                snprintf(buf, sizeof(buf), "%d, errorCode=%d, msg=", rc, errorCode);
                *errMsg = std::string("X509_verify_cert returned ") + buf + X509_verify_cert_error_string(errorCode);
            }
        }

        // Entries left in this thread's error queue could be taken for the failure of a later,
        // unrelated TLS call.
        ERR_clear_error();
        return ok;
    }

    SSL_CTX* createSslCtx(const SSL_METHOD* method)
    {
        OpenSsl::SslCtx ctx((method != nullptr) ? SSL_CTX_new(method) : nullptr);
        if (!ctx)
        {
            return nullptr;
        }

        ModuleState_t& st = moduleState();
        const char* failure = nullptr;
        // The steps run until the first one fails, and the holder then frees the half-configured
        // context. SSL_CTX_set_ciphersuites covers TLS 1.3 suites only, which is enough in FIPS
        // mode because the minimum there is TLS 1.3.
        if (SSL_CTX_set_min_proto_version(ctx.get(), st._isCryptoProviderFips ? TLS1_3_VERSION : TLS1_2_VERSION) != 1)
        {
            failure = "SSL_CTX_set_min_proto_version failed";
        }
        else if (st._isCryptoProviderFips && SSL_CTX_set1_curves_list(ctx.get(), st._fipsCurves.c_str()) != 1)
        {
            failure = "SSL_CTX_set1_curves_list failed";
        }
        else if (st._isCryptoProviderFips && SSL_CTX_set_ciphersuites(ctx.get(), st._fipsCiphers.c_str()) != 1)
        {
            failure = "SSL_CTX_set_ciphersuites failed";
        }

        if (failure != nullptr)
        {
            LOG_E(TAG, "%s", failure);
            return nullptr;
        }
        return ctx.release();
    }

    // Installs the leaf, then its key if there is one, then the rest of the PEM as chain. A
    // failure part way returns false but does not undo what ctx has already taken.
    bool loadTlsCtxCertificateFromBuffers(SSL_CTX* ctx, const char* certBuffer, const char* privKeyBuffer,
                                          std::string& errMsg)
    {
        if (ctx == nullptr)
        {
            errMsg = "no TLS context";
            return false;
        }
        X509* cert = nullptr;
        EVP_PKEY* privateKey = nullptr;
        // The context's own identity comes from local configuration and may be a reference.
        if (!loadCertificateAndKeysFromBuffers(certBuffer, privKeyBuffer, &cert, nullptr, &privateKey, errMsg,
                                               poLocal))
        {
            return false;
        }
        // The context takes its own references to certificate and key, so these holders release
        // only the ones loaded here.
        OpenSsl::X509Cert certHolder(cert);
        OpenSsl::PKey keyHolder(privateKey);

        bool ok = true;
        if (SSL_CTX_use_certificate(ctx, cert) <= 0)
        {
            errMsg = "SSL_CTX_use_certificate() failed";
            ok = false;
        }
        // The key comes after the certificate because it has to match it; without a key the
        // certificate alone is installed and that counts as success.
        if (ok && privateKey != nullptr)
        {
            if (SSL_CTX_use_PrivateKey(ctx, privateKey) <= 0)
            {
                errMsg = "SSL_CTX_use_PrivateKey() failed";
                ok = false;
            }
            else if (SSL_CTX_check_private_key(ctx) <= 0)
            {
                errMsg = "SSL_CTX_check_private_key() failed";
                ok = false;
            }
        }

        if (ok)
        {
            X509Collection_t* chain = certificateCollectionFromPem(certBuffer, poLocal);
            if (chain != nullptr)
            {
                // Entry 0 is passed over as the leaf set above; a PEM with three certificates adds
                // entries 1 and 2.
                for (size_t i = 1; i < chain->size(); i++)
                {
                    // The context takes over the reference it is given only when it accepts it.
                    X509_up_ref((*chain)[i]);
                    OpenSsl::X509Cert extra((*chain)[i]);
                    if (SSL_CTX_add_extra_chain_cert(ctx, extra.get()) <= 0)
                    {
                        errMsg = "SSL_CTX_add_extra_chain_cert() failed";
                        ok = false;
                        break;
                    }
                    extra.release();
                }
                freeX509Collection(chain);
            }
        }
        return ok;
    }

    // Unlike the PEM loader this one insists on a private key. Further certificates in the
    // container are not added to the context, as no list is passed to PKCS12_parse for them.
    bool loadTlsCtxCertificateP12FromByteArray(SSL_CTX* ctx, const ByteArray& ba, const char* password,
                                               std::string& errMsg)
    {
        if (ctx == nullptr)
        {
            errMsg = "no TLS context";
            return false;
        }
        // The BIO reads from ba's memory in place; it can go once the container is decoded.
        OpenSsl::Bio bio(BIO_new_mem_buf(ba.getBuffer(), static_cast<int>(ba.getSize())));
        OpenSsl::Pkcs12 p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
        bio.reset();
        if (!p12)
        {
            errMsg = "d2i_PKCS12_bio() failed";
            return false;
        }

        X509* cert = nullptr;
        EVP_PKEY* privateKey = nullptr;
        bool ok = false;
        const bool parsed = PKCS12_parse(p12.get(), password, &privateKey, &cert, nullptr) == 1;
        // The holders take over before the result is checked, so each branch below frees whatever
        // the parse returned.
        OpenSsl::X509Cert certHolder(cert);
        OpenSsl::PKey keyHolder(privateKey);
        if (!parsed || cert == nullptr)
        {
            errMsg = "PKCS12_parse() failed";
        }
        else if (SSL_CTX_use_certificate(ctx, cert) <= 0)
        {
            errMsg = "SSL_CTX_use_certificate() failed";
        }
        else if (privateKey == nullptr || SSL_CTX_use_PrivateKey(ctx, privateKey) <= 0)
        {
            errMsg = "SSL_CTX_use_PrivateKey() failed";
        }
        else if (SSL_CTX_check_private_key(ctx) <= 0)
        {
            errMsg = "SSL_CTX_check_private_key() failed";
        }
        else
        {
            ok = true;
        }
        return ok;
    }
}
