/*
 * Builds the TLS contexts for inbound and outbound links and decides whether a far end's
 * certificate is accepted. startTls() makes a server context per configured name, with "*" as the
 * fallback, and loads the authorities and refused serials if peers are verified; the SNI callback
 * later picks from those contexts. During a handshake OpenSSL calls a static verifier, which
 * reaches this object through g_thisKestrix. Refusals by its checks go through refuse(), which
 * leaves the reason on the session for refusalOf(). createPeerClientCtx() needs startTls() and
 * startPeerMethod() to have run first.
 */
#include "TlsIdentities.h"

#include "ConfigurationObjectsTlsCerts.h"
#include "Crypto.h"
#include "CryptoTls.h"
#include "Kestrix.h"
#include "Log.h"
#include "routing/Restrictions.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
    const char* const TAG = "Kestrix";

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
                // The store takes its own reference, so the collection keeps owning its
                // certificates and may be cleared independently of the context.
                X509_STORE_add_cert(store, c);
            }
        }
        Crypto::appendCachedCaCertificates(store);
        // A certificate that could not be added leaves an entry in the thread's OpenSSL error
        // queue, where a later SSL_get_error() on an unrelated connection would mistake it for its
        // own failure.
        ERR_clear_error();
    }

    std::string descriptorOfPem(const char* pem)
    {
        OpenSsl::X509Cert cert(Crypto::certificateFromPem(pem, Crypto::poLocal));
        return Crypto::getCertificateDescriptor(cert.get());
    }

    // The deleter frees the list together with the certificates still in it, so whoever keeps the
    // certificates must empty the list first, as loadCasAndCrls() does.
    typedef std::unique_ptr<Crypto::X509Collection_t, void (*)(Crypto::X509Collection_t*)> CollectionHolder_t;

    // A refusal's text lives on the TLS session it refused and goes with it.
    void freeRefusalNote(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                         void* /*argp*/)
    {
        // OpenSSL also calls this for sessions that were never refused, with a null pointer, which
        // delete accepts.
        delete static_cast<std::string*>(ptr);
    }

    int refusalNoteIndex()
    {
        // The index is process-wide and must be requested once; the static local does so on first
        // use, even when several threads arrive together. A failed request gives -1, which the
        // callers test for.
        static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefusalNote);
        return index;
    }

    SSL* sessionOf(X509_STORE_CTX* ctx)
    {
        // libssl attaches the session to the verification context during a handshake. A context
        // made for any other purpose has none, and the result is null.
        return (ctx == nullptr) ? nullptr
                                : static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    }

    // The subject as people read it: "/CN=client" in the one-line form, or a placeholder.
    std::string subjectOf(X509* cert)
    {
        ConfigurationObjects::CertificateDescriptor cd;
        if (cert == nullptr || !Crypto::getCertificateDescriptor(cert, cd) || cd.subject.empty())
        {
            return "a certificate without a subject";
        }
        return "subject '" + cd.subject + "'";
    }
}

// Records why a certificate is refused and returns 0, so that a verifier can return the call
// itself. X509_V_OK as the error means "keep what OpenSSL has already set", which callers use when
// the library's own verdict is the reason.
int TlsIdentities::refuse(X509_STORE_CTX* ctx, X509* cert, int x509Error, const char* why)
{
    // The error decides the alert the far end receives, so that its side can name the refusal too.
    if (ctx != nullptr && x509Error != X509_V_OK)
    {
        X509_STORE_CTX_set_error(ctx, x509Error);
    }
    SSL* ssl = sessionOf(ctx);
    const int index = refusalNoteIndex();
    // The first reason is kept. A later refusal on the same session does not replace it.
    if (ssl != nullptr && index >= 0 && SSL_get_ex_data(ssl, index) == nullptr)
    {
        std::unique_ptr<std::string> note(new std::string(subjectOf(cert) + ": " + why));
        // Ownership passes to the session only if the call succeeds; otherwise the unique_ptr
        // still frees the text.
        if (SSL_set_ex_data(ssl, index, note.get()) == 1)
        {
            note.release();
        }
    }
    return 0;
}

std::string TlsIdentities::refusalOf(SSL* ssl)
{
    const int index = refusalNoteIndex();
    const std::string* note =
        (ssl != nullptr && index >= 0) ? static_cast<const std::string*>(SSL_get_ex_data(ssl, index)) : nullptr;
    // Returns a copy, so the text stays usable after the session is freed. An empty string means
    // no refusal was noted.
    return (note != nullptr) ? *note : std::string();
}

TlsIdentities::~TlsIdentities()
{
    // The contexts and the verification store go before the certificates they were built from.
    cleanupCrypto();
    clearCasAndCrls();
}

void TlsIdentities::restrictToTls12(SSL_CTX* ctx) const
{
    if (_tls12Only)
    {
        // Equal lower and upper limits leave exactly one version. Without _tls12Only the context
        // keeps the range it was created with.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    }
}

SSL_CTX* TlsIdentities::createSslCtxForName(const char* name, const char* certPem, const char* keyPem,
                                            const SSL_METHOD* method)
{
    // The holder frees the context on each early return; it reaches the map only when complete, so
    // a failed identity leaves no half-made entry behind.
    OpenSsl::SslCtx ctx(Crypto::createSslCtx(method));
    if (!ctx)
    {
        LOG_F(TAG, "createSslCtx() failed");
        return nullptr;
    }
    restrictToTls12(ctx.get());
    // Set on each server context, since the handshake starts on whichever one the listener uses
    // and the name is known only after the client's first message.
    SSL_CTX_set_tlsext_servername_callback(ctx.get(), cb_SslSniCallback);
    // An idle link keeps no TLS record buffers: with many idle leaves they would be most of the
    // server's memory.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);

    std::string err;
    if (!Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), certPem, keyPem, err))
    {
        LOG_F(TAG, "%s", err.c_str());
        return nullptr;
    }

    if (_kx.getConfiguration().tls.verifyPeers)
    {
        // A client that sends no certificate fails the handshake outright, and
        // SSL_VERIFY_CLIENT_ONCE keeps it from being asked again in a renegotiation. The callback
        // has the last word on a certificate that is sent.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           cb_certificateVerifierHelper);
    }

    // Read before the move, which empties ctx. The map owns the context, so the returned pointer
    // lasts until cleanupCrypto() or until the same name is loaded again.
    SSL_CTX* made = ctx.get();
    _tlsServerCtxMap[Restrictions::upperCased(name)] = std::move(ctx);
    LOG_I(TAG, "loaded identity certificate for '%s':\n%s", name, descriptorOfPem(certPem).c_str());
    return made;
}

SSL_CTX* TlsIdentities::getSslCtxForForName(const char* nm)
{
    // Host names are compared without regard to case, so the key is folded here exactly as
    // createSslCtxForName() folds it: "Relay.Example" and "relay.example" both find
    // "RELAY.EXAMPLE". Null asks for the default identity.
    std::string key = Restrictions::upperCased((nm == nullptr) ? "*" : nm);
    auto it = _tlsServerCtxMap.find(key);
    if (it != _tlsServerCtxMap.end())
    {
        return it->second.get();
    }
    // An unknown name gets the default identity; null comes back only when that one is not loaded
    // either.
    it = _tlsServerCtxMap.find("*");
    return (it != _tlsServerCtxMap.end()) ? it->second.get() : nullptr;
}

int TlsIdentities::cb_SslSniCallback(SSL* ssl, int* /*ad*/, void* /*arg*/)
{
    const char* servername = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (servername == nullptr)
    {
        LOG_D(TAG, "cb_SslSniCallback no servername");
        // Each way out of this callback returns OK: without a name or a better context the
        // handshake goes on with the identity it began with.
        return SSL_TLSEXT_ERR_OK;
    }
    // OpenSSL calls a plain function without an object, so the instance is reached through the
    // global.
    Kestrix* kx = g_thisKestrix;
    if (kx == nullptr)
    {
        return SSL_TLSEXT_ERR_OK;
    }
    SSL_CTX* ctx = kx->tls().getSslCtxForForName(servername);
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

// Run it after the server contexts are created: the last loop hands the authorities to the
// contexts already in the map, and one added later would not receive them.
void TlsIdentities::loadCasAndCrls()
{
    clearCasAndCrls();
    const auto& tls = _kx.getConfiguration().tls;
    for (const std::string& text : tls.caCertificates)
    {
        CollectionHolder_t col(Crypto::certificateCollectionFromPem(text.c_str(), Crypto::poLocal),
                               Crypto::freeX509Collection);
        if (!col)
        {
            LOG_E(TAG, "failed to load ca certificate(s) '%s'", text.c_str());
            // An entry that cannot be read is skipped, so the remaining authorities still count.
            continue;
        }
        for (X509* c : *col)
        {
            _caCertificates.push_back(c);
            LOG_I(TAG, "loaded ca certificate '%s':\n%s", text.c_str(), Crypto::getCertificateDescriptor(c).c_str());
        }
        // The certificates are the server's now; only the list goes.
        col->clear();
    }
    for (const std::string& serial : tls.crlSerials)
    {
        // Upper case lets verifyCertificate() compare whole strings: a configured "0a:1f" is kept
        // as "0A:1F". The bytes have to be separated by ':' because the certificate's serial is
        // requested in that form.
        _crlSerials.push_back(Restrictions::upperCased(serial));
        LOG_I(TAG, "loaded crl serial '%s'", _crlSerials.back().c_str());
    }
    for (auto& kv : _tlsServerCtxMap)
    {
        addTrustAnchors(kv.second.get(), _caCertificates);
    }
}

void TlsIdentities::clearCasAndCrls()
{
    // The list owns its certificates, having taken them from the holders in loadCasAndCrls().
    Crypto::clearX509Collection(&_caCertificates);
    _caCertificates.clear();
    _crlSerials.clear();
}

int TlsIdentities::cb_certificateVerifierHelper(int preverify_ok, X509_STORE_CTX* ctx)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr)
    {
        LOG_E(TAG, "cb_certificateVerifierHelper could not get ssl object");
        // Without a session or server object nothing can be checked, so the answer is a refusal
        // and not OpenSSL's own verdict.
        return 0;
    }
    Kestrix* kx = g_thisKestrix;
    if (kx == nullptr)
    {
        LOG_E(TAG, "cb_certificateVerifierHelper could not get kestrix object");
        return 0;
    }
    return kx->tls().certificateVerifier(preverify_ok, ctx);
}

// OpenSSL calls this for the certificates along the chain and again for errors it finds, so one
// certificate can pass through more than once. Depth 0 is the far end's own certificate and gets
// the full checks; above it OpenSSL's verdict stands.
int TlsIdentities::certificateVerifier(int preverify_ok, X509_STORE_CTX* ctx)
{
    if (!_kx.getConfiguration().tls.verifyPeers)
    {
        LOG_W(TAG, "certificateVerifier called even though verification was turned off");
        return 1;
    }
    int depth = X509_STORE_CTX_get_error_depth(ctx);
    if (depth != 0)
    {
        if (!preverify_ok)
        {
            const char* e = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
            LOG_E(TAG, "far-end's certificate chain was refused at depth %d: %s", depth, e);
            // The note names the far end's own certificate and not the issuer at this depth, since
            // that is the one people recognise. X509_V_OK keeps the library's error for the alert.
            return refuse(ctx, X509_STORE_CTX_get0_cert(ctx), X509_V_OK,
                          ("its chain was refused at depth " + std::to_string(depth) + ": " + e).c_str());
        }
        return preverify_ok;
    }
    return verifyCertificate(X509_STORE_CTX_get_current_cert(ctx), ctx, preverify_ok);
}

// Both verdicts must pass: OpenSSL's own over the chain (a self-signed far end excepted when the
// configuration allows it), and the server's checks of serial, dates, self-signature and chain.
int TlsIdentities::verifyCertificate(X509* cert, X509_STORE_CTX* ctx, int preverify_ok)
{
    if (cert == nullptr)
    {
        LOG_W(TAG, "far-end did not present a certificate");
        return refuse(ctx, cert, X509_V_ERR_APPLICATION_VERIFICATION, "far-end did not present a certificate");
    }

    // The serial matters only when there is a list to compare it with; without one, a certificate
    // lacking a serial is not refused for that.
    if (!_crlSerials.empty())
    {
        std::string serial = Crypto::getCertificateSerial(cert, ":");
        if (serial.empty())
        {
            LOG_E(TAG, "far-end's certificate does not have a serial number:\n%s",
                  Crypto::getCertificateDescriptor(cert).c_str());
            return refuse(ctx, cert, X509_V_ERR_CERT_REJECTED, "the certificate has no serial number");
        }
        for (const std::string& s : _crlSerials)
        {
            if (s == serial)
            {
                LOG_E(TAG, "far-end's certificate is on our CRL:\n%s", Crypto::getCertificateDescriptor(cert).c_str());
                return refuse(ctx, cert, X509_V_ERR_CERT_REVOKED, ("serial " + serial + " is on tls.crlSerials").c_str());
            }
        }
    }

    switch (Crypto::checkCertificateDateValidity(cert))
    {
        case Crypto::cdOk:
            break;
        case Crypto::cdNotYetValid:
            LOG_E(TAG, "far-end's certificate is not yet valid:\n%s", Crypto::getCertificateDescriptor(cert).c_str());
            return refuse(ctx, cert, X509_V_ERR_CERT_NOT_YET_VALID, "the certificate is not yet valid");
        case Crypto::cdExpired:
            LOG_E(TAG, "far-end's certificate has expired:\n%s", Crypto::getCertificateDescriptor(cert).c_str());
            return refuse(ctx, cert, X509_V_ERR_CERT_HAS_EXPIRED, "the certificate has expired");
        // Any result other than the three above is a refusal, so unreadable dates do not count as
        // valid ones.
        default:
            LOG_E(TAG, "far-end's certificate dates could not be verified:\n%s",
                  Crypto::getCertificateDescriptor(cert).c_str());
            return refuse(ctx, cert, X509_V_ERR_CERT_REJECTED, "the certificate's dates could not be read");
    }

    // The 0 asks for a comparison of issuer and subject without checking the signature. Only 1
    // means self-signed; 0 and the negative error value both go on to the chain check.
    if (X509_self_signed(cert, 0) == 1)
    {
        if (_kx.getConfiguration().tls.allowSelfSignedCertificates)
        {
            // Returns without looking at preverify_ok, because OpenSSL reports a self-signed
            // certificate outside its store as an error. The configured subject and issuer
            // restrictions still apply.
            return _kx.restrictions().areTlsCertificateRestrictionsMet(cert)
                       ? 1
                       : refuse(ctx, cert, X509_V_ERR_CERT_REJECTED, "refused by tls.subjectRestrictions or "
                                                                     "tls.issuerRestrictions");
        }
        LOG_E(TAG, "far-end presented a self-signed certificate:\n%s", Crypto::getCertificateDescriptor(cert).c_str());
        return refuse(ctx, cert, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                      "the certificate is self-signed and tls.allowSelfSignedCertificates is false");
    }

    std::string chainError;
    // Comes before the library's verdict so that an unknown issuer is reported in terms of
    // tls.caCertificates and not with OpenSSL's general wording.
    if (!verifyAgainstStore(cert, ctx, chainError))
    {
        return refuse(ctx, cert, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
                      ("no authority of tls.caCertificates vouches for it (" + chainError + ")").c_str());
    }
    // The chain check can pass while OpenSSL still objects to something else, so its refusal
    // counts here too.
    if (!preverify_ok)
    {
        const int e = X509_STORE_CTX_get_error(ctx);
        LOG_E(TAG, "far-end's certificate was refused by the TLS library: %s\n%s", X509_verify_cert_error_string(e),
              Crypto::getCertificateDescriptor(cert).c_str());
        return refuse(ctx, cert, X509_V_OK, X509_verify_cert_error_string(e));
    }
    return _kx.restrictions().areTlsCertificateRestrictionsMet(cert)
               ? 1
               : refuse(ctx, cert, X509_V_ERR_CERT_REJECTED, "refused by tls.subjectRestrictions or tls.issuerRestrictions");
}

// The far end's chain only ever helps build the path: its certificates go on the untrusted stack.
bool TlsIdentities::verifyAgainstStore(X509* cert, X509_STORE_CTX* ctx, std::string& why)
{
    {
        // Handshakes may run on several threads; the lock lets one of them build the store and
        // stack while the others wait.
        std::lock_guard<std::mutex> g(_x509CaStoreLock);
        // Built at the first certificate and kept until cleanupCrypto(). Authorities loaded in
        // between are not seen, so a new set needs that call first.
        if (!_x509CaStore || !_x509CaStack)
        {
            std::string err;
            X509_STORE* store = nullptr;
            STACK_OF(X509)* stack = nullptr;
            _x509CaStore.reset();
            _x509CaStack.reset();
            const bool made = Crypto::getVerificationStoreForCollection(&_caCertificates, &err, &store, &stack);
            // The members take over whatever was produced before the result is tested, so a partly
            // finished build is not leaked.
            _x509CaStore.reset(store);
            _x509CaStack.reset(stack);
            if (!made)
            {
                LOG_E(TAG, "Failed to create verification store: %s", err.c_str());
                why = "no verification store: " + err;
                return false;
            }
            // The cached roots hold only the bundles the environment names: they are anchors too.
            Crypto::appendCachedCaCertificates(_x509CaStore.get());
        }
    }

    Crypto::X509Collection_t presented;
    // This stack still belongs to the verification context, so the certificates are borrowed and
    // presented must not free them.
    STACK_OF(X509)* chain = (ctx != nullptr) ? X509_STORE_CTX_get0_untrusted(ctx) : nullptr;
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++)
    {
        X509* c = sk_X509_value(chain, i);
        if (c == nullptr)
        {
            break;
        }
        // The far end's certificate is usually part of what it sent; it is the one being checked
        // and cannot help to vouch for itself.
        if (c == cert)
        {
            continue;
        }
        LOG_D(TAG, "verifyCertificate: adding chain cert '%s' to verification collection",
              Crypto::getCertificateSubjectFieldValueByElementName(c, "CN").c_str());
        presented.push_back(c);
    }

    std::string err;
    if (!Crypto::isCertVerifiedByCollection(cert, &_caCertificates, &err, _x509CaStore.get(), _x509CaStack.get(),
                                            &presented))
    {
        LOG_E(TAG, "isCertVerifiedByCollection failed: %s\n%s\n%s", err.c_str(),
              Crypto::getCertificateDescriptor(cert).c_str(), Crypto::pemFromCertificate(cert).c_str());
        why = err;
        return false;
    }
    return true;
}

void TlsIdentities::cleanupCrypto()
{
    _tlsServerCtxMap.clear();
    // The lock covers only the store and the stack; the context map above is cleared outside it.
    std::lock_guard<std::mutex> g(_x509CaStoreLock);
    _x509CaStore.reset();
    _x509CaStack.reset();
}

// TLS set-up of the start sequence: method, default and additional identities, trust anchors.
bool TlsIdentities::startTls()
{
    const ConfigurationObjects::KestrixServer& cfg = _kx.getConfiguration();
    char version[16] = {0};
    const char* env = getenv("SONVEK_TLS_VERSION");
    if (env != nullptr)
    {
        // One byte less than the buffer is copied, and the zeroed last byte ends the string
        // however long the variable is.
        strncpy(version, env, sizeof(version) - 1);
    }
    // Only the exact text "1.2" sets the limit. It must be settled before the first context is
    // made, because createSslCtxForName() applies it.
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

    // The "*" entry is the fallback for every unknown name, so the start fails without it.
    if (createSslCtxForName("*", cfg.certificate.certificate.c_str(), cfg.certificate.key.c_str(), _tlsServerMethod) ==
        nullptr)
    {
        LOG_F(TAG, "createSslCtxForName() for '*' failed");
        return false;
    }
    for (const ConfigurationObjects::NamedIdentity& ni : cfg.additionalIdentities)
    {
        if (createSslCtxForName(ni.name.c_str(), ni.certificate.certificate.c_str(), ni.certificate.key.c_str(),
                                _tlsServerMethod) == nullptr)
        {
            LOG_F(TAG, "createSslCtx() for '%s' failed", ni.name.c_str());
            // One bad additional identity stops the start, because its name would otherwise be
            // answered with the default certificate.
            return false;
        }
    }

    if (cfg.websocket.enabled)
    {
        LOG_I(TAG, "using websocket certificate:\n%s", descriptorOfPem(cfg.websocket.certificate.certificate.c_str()).c_str());
    }

    if (cfg.tls.verifyPeers)
    {
        // Placed after the identities because it walks the finished context map.
        loadCasAndCrls();
    }
    else
    {
        LOG_W(TAG, "WARNING: Certificate verification has been disabled!");
        // Drops authorities and serials left from an earlier start with verification on.
        clearCasAndCrls();
    }
    return true;
}

bool TlsIdentities::startPeerMethod()
{
    _tlsPeerMethod = TLS_client_method();
    if (_tlsPeerMethod == nullptr)
    {
        LOG_F(TAG, "TLSv1_2_client_method() failed");
        return false;
    }
    return true;
}

OpenSsl::SslCtx TlsIdentities::createPeerClientCtx(const std::string& peerId, const std::string& address, int port,
                                                   const std::string& certPem, const std::string& keyPem)
{
    // The caller owns this context; it is not entered in the server map. startPeerMethod() must
    // have set the method before.
    OpenSsl::SslCtx ctx(Crypto::createSslCtx(_tlsPeerMethod));
    if (!ctx)
    {
        LOG_E(TAG, "createSslCtx() failed for outbound connection to [%s @ '%s':%d]", peerId.c_str(), address.c_str(),
              port);
        return ctx;
    }
    restrictToTls12(ctx.get());
    if (_kx.getConfiguration().tls.verifyPeers)
    {
        // On the client side only SSL_VERIFY_PEER has an effect; the other two flags concern
        // servers. The same verifier runs, so peers face the same checks in both directions.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           cb_certificateVerifierHelper);
        // The configured authorities are trusted on outbound links as on inbound ones.
        addTrustAnchors(ctx.get(), _caCertificates);
    }
    std::string err;
    if (!Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), certPem.c_str(), keyPem.c_str(), err))
    {
        LOG_E(TAG, "loadTlsCtxCertificateFromBuffers() failed for outbound connection to [%s @ '%s':%d]",
              peerId.c_str(), address.c_str(), port);
        // An empty holder tells the caller that the link cannot be opened, so a context without
        // its certificate is not handed out.
        ctx.reset();
    }
    return ctx;
}
