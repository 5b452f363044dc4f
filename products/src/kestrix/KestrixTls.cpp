/*
 * Builds one TLS context per server identity and decides whether a far end's certificate is
 * accepted. startTls fills _tlsServerCtxMap, with "*" as the default, before it loads the CA
 * certificates, because loadCasAndCrls adds them to the contexts already in the map. During a
 * handshake the SNI callback swaps in the context for the requested name, and the verify callback
 * leads through certificateVerifier to verifyCertificate. Both callbacks are static and reach the
 * server through g_thisKestrix. A separate verification store is built on first use, and
 * cleanupCrypto releases it along with the contexts. Domain ids for mesh names are handed out here
 * too.
 */
#include "Kestrix.h"

#include "Crypto.h"
#include "Log.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{
    const char* const TAG = "Kestrix";

    std::string upperCased(const char* s)
    {
        std::string rc(s ? s : "");
        for (char& c : rc)
        {
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        return rc;
    }

    // Adds the configured CA certificates and the cached trusted roots (only the bundles the
    // environment names) to a context's own store, so OpenSSL's verdict covers intermediate chains.
    void addTrustAnchors(SSL_CTX* ctx, const Crypto::X509Collection_t& cas)
    {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        if (store == nullptr)
        {
            return;
        }
        for (X509* c : cas)
        {
            if (c != nullptr)
            {
                // The store takes its own reference to each certificate, so clearing
                // _caCertificates later does not pull them out of it.
                X509_STORE_add_cert(store, c);
            }
        }
        Crypto::appendCachedCaCertificates(store);
        // Drops whatever the additions left in OpenSSL's per-thread error queue, since a stale
        // entry can make a later SSL_get_error report a failure that did not happen.
        ERR_clear_error();
    }
}

// The returned context belongs to _tlsServerCtxMap, so the caller must not free it. It enters the
// map only after its certificate and key have loaded; a null return leaves the map as it was.
SSL_CTX* Kestrix::createSslCtxForName(const char* name, const char* certPem, const char* keyPem,
                                      const SSL_METHOD* method)
{
    SSL_CTX* ctx = Crypto::createSslCtx(method);
    if (ctx == nullptr)
    {
        LOG_F(TAG, "createSslCtx() failed");
        return nullptr;
    }
    if (_tls12Only)
    {
        // Equal lower and upper limits leave TLS 1.2 as the only version on offer.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, cb_SslSniCallback);
    // An idle link keeps no TLS record buffers: with many idle leaves they would be most of the
    // server's memory.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

    std::string err;
    if (!Crypto::loadTlsCtxCertificateFromBuffers(ctx, certPem, keyPem, err))
    {
        LOG_F(TAG, "%s", err.c_str());
        SSL_CTX_free(ctx);
        return nullptr;
    }

    if (_configuration.tls.verifyPeers)
    {
        // Asks the client for a certificate and ends the handshake if none comes;
        // SSL_VERIFY_CLIENT_ONCE avoids asking again on renegotiation.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           cb_certificateVerifierHelper);
    }

    std::string key = upperCased(name);
    auto it = _tlsServerCtxMap.find(key);
    if (it != _tlsServerCtxMap.end())
    {
        // A second identity under the same name, case aside, replaces the first. SSL_CTX_free
        // gives up only the map's reference; connections already using the old context hold their
        // own.
        SSL_CTX_free(it->second);
        it->second = ctx;
    }
    else
    {
        _tlsServerCtxMap[key] = ctx;
    }

    // Parsed again only to describe it in the log; the context has already loaded its own copy.
    X509* cert = Crypto::certificateFromPem(certPem, Crypto::poLocal);
    LOG_I(TAG, "loaded identity certificate for '%s':\n%s", name,
          Crypto::getCertificateDescriptor(cert).c_str());
    Crypto::freeX509(cert);
    return ctx;
}

// Finds the context for a name regardless of case and falls back to "*" when the name is null or
// unknown. Null comes back only when the default is missing as well. The map keeps ownership.
SSL_CTX* Kestrix::getSslCtxForForName(const char* nm)
{
    std::string key = upperCased((nm == nullptr) ? "*" : nm);
    auto it = _tlsServerCtxMap.find(key);
    if (it != _tlsServerCtxMap.end())
    {
        return it->second;
    }
    it = _tlsServerCtxMap.find("*");
    return (it != _tlsServerCtxMap.end()) ? it->second : nullptr;
}

// Every path returns OK, so a missing name or a failed swap does not end the handshake; it goes on
// with the context it has. A name without an identity of its own gets the default context.
int Kestrix::cb_SslSniCallback(SSL* ssl, int* /*ad*/, void* /*arg*/)
{
    const char* servername = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (servername == nullptr)
    {
        LOG_D(TAG, "cb_SslSniCallback no servername");
        return SSL_TLSEXT_ERR_OK;
    }
    Kestrix* kx = g_thisKestrix;
    if (kx == nullptr)
    {
        return SSL_TLSEXT_ERR_OK;
    }
    SSL_CTX* ctx = kx->getSslCtxForForName(servername);
    if (ctx == nullptr || ctx == SSL_get_SSL_CTX(ssl))
    {
        return SSL_TLSEXT_ERR_OK;
    }
    if (SSL_set_SSL_CTX(ssl, ctx) != ctx)
    {
        LOG_E(TAG, "cb_SslSniCallback failed for SSL_set_SSL_CTX for %s", servername);
    }
    else
    {
        LOG_D(TAG, "cb_SslSniCallback set SSL_CTX for %s", servername);
    }
    return SSL_TLSEXT_ERR_OK;
}

// Starts from empty lists, so a second call does not pile up duplicates. A CA text that cannot be
// read is logged and skipped, and the rest still load.
void Kestrix::loadCasAndCrls()
{
    clearCasAndCrls();
    for (const std::string& text : _configuration.tls.caCertificates)
    {
        Crypto::X509Collection_t* col = Crypto::certificateCollectionFromPem(text.c_str(), Crypto::poLocal);
        if (col == nullptr)
        {
            LOG_E(TAG, "failed to load ca certificate(s) '%s'", text.c_str());
            continue;
        }
        for (X509* c : *col)
        {
            _caCertificates.push_back(c);
            LOG_I(TAG, "loaded ca certificate '%s':\n%s", text.c_str(),
                  Crypto::getCertificateDescriptor(c).c_str());
        }
        // The certificates now belong to _caCertificates; emptying the collection first keeps
        // freeX509Collection from releasing them too.
        col->clear();
        Crypto::freeX509Collection(col);
    }
    for (std::string& serial : _configuration.tls.crlSerials)
    {
        // Changed in the configuration as well. verifyCertificate compares serials as exact text
        // with what getCertificateSerial gives for the ":" separator, so entries have to be
        // written in that form.
        serial = upperCased(serial.c_str());
        _crlSerials.push_back(serial);
        LOG_I(TAG, "loaded crl serial '%s'", serial.c_str());
    }
    for (auto& kv : _tlsServerCtxMap)
    {
        addTrustAnchors(kv.second, _caCertificates);
    }
}

void Kestrix::clearCasAndCrls()
{
    Crypto::clearX509Collection(&_caCertificates);
    _caCertificates.clear();
    _crlSerials.clear();
}

// OpenSSL hands over only the store context, so the SSL object and the server are looked up from
// it and from g_thisKestrix. If either is missing the answer is 0, which refuses the certificate.
int Kestrix::cb_certificateVerifierHelper(int preverify_ok, X509_STORE_CTX* ctx)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr)
    {
        LOG_E(TAG, "cb_certificateVerifierHelper could not get ssl object");
        return 0;
    }
    Kestrix* kx = g_thisKestrix;
    if (kx == nullptr)
    {
        LOG_E(TAG, "cb_certificateVerifierHelper could not get kestrix object");
        return 0;
    }
    return kx->certificateVerifier(preverify_ok, ctx);
}

int Kestrix::certificateVerifier(int preverify_ok, X509_STORE_CTX* ctx)
{
    if (!_configuration.tls.verifyPeers)
    {
        LOG_W(TAG, "certificateVerifier called even though verification was turned off");
        return 1;
    }
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    // Certificates above the far end's own keep OpenSSL's verdict unchanged; the server's checks
    // run at depth 0 only.
    if (depth != 0)
    {
        if (!preverify_ok)
        {
            LOG_E(TAG, "far-end's certificate chain was refused at depth %d: %s", depth,
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
        }
        return preverify_ok;
    }
    return verifyCertificate(X509_STORE_CTX_get_current_cert(ctx), ctx, preverify_ok);
}

// Both verdicts must pass: OpenSSL's own over the chain (a self-signed far end excepted when the
// configuration allows it), and the server's checks of serial, dates, self-signature and chain.
int Kestrix::verifyCertificate(X509* cert, X509_STORE_CTX* ctx, int preverify_ok)
{
    if (cert == nullptr)
    {
        LOG_W(TAG, "far-end did not present a certificate");
        return 0;
    }

    // With no serials configured the whole step is skipped, so an unreadable serial refuses a
    // certificate only when there is a list to compare it with.
    if (!_crlSerials.empty())
    {
        std::string serial = Crypto::getCertificateSerial(cert, ":");
        if (serial.empty())
        {
            LOG_E(TAG, "far-end's certificate does not have a serial number:\n%s",
                  Crypto::getCertificateDescriptor(cert).c_str());
            return 0;
        }
        for (const std::string& s : _crlSerials)
        {
            if (s == serial)
            {
                LOG_E(TAG, "far-end's certificate is on our CRL:\n%s",
                      Crypto::getCertificateDescriptor(cert).c_str());
                return 0;
            }
        }
    }

    switch (Crypto::checkCertificateDateValidity(cert))
    {
        case Crypto::cdOk:
            break;
        case Crypto::cdNotYetValid:
            LOG_E(TAG, "far-end's certificate is not yet valid:\n%s",
                  Crypto::getCertificateDescriptor(cert).c_str());
            return 0;
        case Crypto::cdExpired:
            LOG_E(TAG, "far-end's certificate has expired:\n%s", Crypto::getCertificateDescriptor(cert).c_str());
            return 0;
        // Only cdOk goes on, so dates that cannot be checked count against the certificate.
        default:
            LOG_E(TAG, "far-end's certificate dates could not be verified:\n%s",
                  Crypto::getCertificateDescriptor(cert).c_str());
            return 0;
    }

    // The 0 tells OpenSSL not to verify the signature itself. An error gives -1, not 1, and so
    // carries on to the chain checks below.
    if (X509_self_signed(cert, 0) == 1)
    {
        if (_configuration.tls.allowSelfSignedCertificates)
        {
            // Returns before preverify_ok is looked at, because OpenSSL normally reports a
            // self-signed certificate as an error and that verdict would refuse it.
            return areTlsCertificateRestrictionsMet(cert) ? 1 : 0;
        }
        LOG_E(TAG, "far-end presented a self-signed certificate:\n%s",
              Crypto::getCertificateDescriptor(cert).c_str());
        return 0;
    }

    if (!verifyAgainstStore(cert, ctx))
    {
        return 0;
    }
    if (!preverify_ok)
    {
        LOG_E(TAG, "far-end's certificate was refused by the TLS library: %s\n%s",
              X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)),
              Crypto::getCertificateDescriptor(cert).c_str());
        return 0;
    }
    return areTlsCertificateRestrictionsMet(cert) ? 1 : 0;
}

// The far end's chain only ever helps build the path: its certificates go on the untrusted stack.
bool Kestrix::verifyAgainstStore(X509* cert, X509_STORE_CTX* ctx)
{
    {
        // Held while the store is built, so two handshakes arriving together cannot both build it.
        // Later calls reuse the pair.
        std::lock_guard<std::mutex> g(_x509CaStoreLock);
        if (_x509CaStore == nullptr || _x509CaStack == nullptr)
        {
            std::string err;
            // Store and stack are built as a pair: if only one exists, it is dropped and both are
            // made afresh.
            if (_x509CaStore != nullptr) X509_STORE_free(_x509CaStore);
            if (_x509CaStack != nullptr) sk_X509_free(_x509CaStack);
            _x509CaStore = nullptr;
            _x509CaStack = nullptr;
            if (!Crypto::getVerificationStoreForCollection(&_caCertificates, &err, &_x509CaStore, &_x509CaStack))
            {
                LOG_E(TAG, "Failed to create verification store: %s", err.c_str());
                return false;
            }
            // The cached roots hold only the bundles the environment names: they are anchors too.
            Crypto::appendCachedCaCertificates(_x509CaStore);
        }
    }

    Crypto::X509Collection_t presented;
    // The chain is borrowed from ctx, so presented holds pointers that are not freed here and must
    // not be kept after the call.
    STACK_OF(X509)* chain = (ctx != nullptr) ? X509_STORE_CTX_get0_untrusted(ctx) : nullptr;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++)
    {
        X509* c = sk_X509_value(chain, i);
        if (c == nullptr)
        {
            break;
        }
        // The stack can include the far end's own certificate, which is the one being judged and
        // not a link above it.
        if (c == cert)
        {
            continue;
        }
        LOG_D(TAG, "verifyCertificate: adding chain cert '%s' to verification collection",
              Crypto::getCertificateSubjectFieldValueByElementName(c, "CN").c_str());
        presented.push_back(c);
    }

    std::string err;
    if (!Crypto::isCertVerifiedByCollection(cert, &_caCertificates, &err, _x509CaStore, _x509CaStack, &presented))
    {
        LOG_E(TAG, "isCertVerifiedByCollection failed: %s\n%s\n%s", err.c_str(),
              Crypto::getCertificateDescriptor(cert).c_str(), Crypto::pemFromCertificate(cert).c_str());
        return false;
    }
    return true;
}

void Kestrix::cleanupCrypto()
{
    for (auto& kv : _tlsServerCtxMap)
    {
        SSL_CTX_free(kv.second);
    }
    _tlsServerCtxMap.clear();
    std::lock_guard<std::mutex> g(_x509CaStoreLock);
    if (_x509CaStore != nullptr)
    {
        X509_STORE_free(_x509CaStore);
        // Back to null, so a second clean-up frees nothing twice and verifyAgainstStore would
        // build a new store.
        _x509CaStore = nullptr;
    }
    if (_x509CaStack != nullptr)
    {
        sk_X509_free(_x509CaStack);
        _x509CaStack = nullptr;
    }
}

// Gives each mesh name a number that later calls repeat, whatever the case: "North" draws the next
// number and "NORTH" then gets the same one. A null or empty name gives 0. The lock spans lookup
// and insertion, so two threads cannot give one name two ids.
uint64_t Kestrix::getDomainIdForName(const char* meshName)
{
    if (meshName == nullptr || meshName[0] == 0)
    {
        return 0;
    }
    std::string key = upperCased(meshName);
    std::lock_guard<std::mutex> g(_domainIdMapLock);
    auto it = _domainIdMap.find(key);
    if (it != _domainIdMap.end())
    {
        return it->second;
    }
    _domainIdMap[key] = ++_lastDomainId;
    return _lastDomainId;
}

// TLS set-up of the start sequence: method, default and additional identities, trust anchors.
bool Kestrix::startTls()
{
    // Zero-filled and copied one byte short, so the text always ends in a null. Only exactly "1.2"
    // selects TLS 1.2; "1.20" or an unset variable does not.
    char version[16] = {0};
    const char* env = getenv("SONVEK_TLS_VERSION");
    if (env != nullptr)
    {
        strncpy(version, env, sizeof(version) - 1);
    }
    _tls12Only = (strcmp(version, "1.2") == 0);
    if (_tls12Only)
    {
        LOG_W(TAG, "using TLSv1.2");
    }
    else
    {
        LOG_I(TAG, "using TLSv1.3");
    }
    _tlsServerMethod = TLS_server_method();
    if (_tlsServerMethod == nullptr)
    {
        LOG_F(TAG, "TLS_server_method() failed");
        return false;
    }

    if (createSslCtxForName("*", _configuration.certificate.certificate.c_str(), _configuration.certificate.key.c_str(),
                            _tlsServerMethod) == nullptr)
    {
        LOG_F(TAG, "createSslCtxForName() for '*' failed");
        return false;
    }
    for (const ConfigurationObjects::NamedIdentity& ni : _configuration.additionalIdentities)
    {
        // One identity that fails to load stops the start. Contexts made before it stay in the map
        // until cleanupCrypto frees them.
        if (createSslCtxForName(ni.name.c_str(), ni.certificate.certificate.c_str(), ni.certificate.key.c_str(),
                                _tlsServerMethod) == nullptr)
        {
            LOG_F(TAG, "createSslCtx() for '%s' failed", ni.name.c_str());
            return false;
        }
    }

    if (_configuration.websocket.enabled)
    {
        // Loaded only to be described in the log, then freed; no context is made from it here.
        X509* ws = Crypto::certificateFromPem(_configuration.websocket.certificate.certificate.c_str(), Crypto::poLocal);
        LOG_I(TAG, "using websocket certificate:\n%s", Crypto::getCertificateDescriptor(ws).c_str());
        Crypto::freeX509(ws);
    }

    if (_configuration.tls.verifyPeers)
    {
        loadCasAndCrls();
    }
    else
    {
        LOG_W(TAG, "WARNING: Certificate verification has been disabled!");
        clearCasAndCrls();
    }
    return true;
}
