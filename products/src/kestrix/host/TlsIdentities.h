#pragma once

#include "CryptoCertificates.h"
#include "OpenSslHolders.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class Kestrix;

// The relay server's TLS: its identities (a context per server name, "*" the default, chosen by the
// far end's server name), the client contexts of outbound peer links, the configured authorities
// and revoked serials, and the verdict on every far end's certificate.
// Runs on: the owner's start and stop (its caller's thread) and "kxMainQ" for the peers' contexts;
// the verdicts run on the handshake and I/O threads and read only what start set, the verification
// store under _x509CaStoreLock.
class TlsIdentities
{
public:
    explicit TlsIdentities(Kestrix& kx) : _kx(kx) {}
    ~TlsIdentities();

    TlsIdentities(const TlsIdentities&) = delete;
    TlsIdentities& operator=(const TlsIdentities&) = delete;

    // The server method after SONVEK_TLS_VERSION, the default and additional identities, and the
    // authorities (or the warning that far ends go unverified). False when an identity fails.
    bool startTls();
    // The client method of outbound peer links; false when there is none.
    bool startPeerMethod();
    void cleanupCrypto();
    void loadCasAndCrls();
    void clearCasAndCrls();

    SSL_CTX* createSslCtxForName(const char* name, const char* certPem, const char* keyPem, const SSL_METHOD* method);
    SSL_CTX* getSslCtxForForName(const char* nm);
    // The client context of an outbound peer link, with its own identity and the server's
    // authorities; empty (with the reason logged) when either cannot be used.
    OpenSsl::SslCtx createPeerClientCtx(const std::string& peerId, const std::string& address, int port,
                                        const std::string& certPem, const std::string& keyPem);
    const Crypto::X509Collection_t& caCertificates() const { return _caCertificates; }

    static int cb_SslSniCallback(SSL* ssl, int* ad, void* arg);
    static int cb_certificateVerifierHelper(int preverify_ok, X509_STORE_CTX* ctx);
    int certificateVerifier(int preverify_ok, X509_STORE_CTX* ctx);
    int verifyCertificate(X509* cert, X509_STORE_CTX* ctx, int preverify_ok);

    // Why the verdict refused the far end of this session (its certificate's subject and the reason),
    // or empty when it refused nothing.
    static std::string refusalOf(SSL* ssl);

private:
    // Records the refusal on the session being verified and sets the verification error that picks
    // the alert the far end is sent (X509_V_OK keeps the library's own); returns 0, the refusal.
    static int refuse(X509_STORE_CTX* ctx, X509* cert, int x509Error, const char* why);
    bool verifyAgainstStore(X509* cert, X509_STORE_CTX* ctx, std::string& why);
    void restrictToTls12(SSL_CTX* ctx) const;

    Kestrix& _kx;                                           // borrowed: the owner
    std::unordered_map<std::string, OpenSsl::SslCtx> _tlsServerCtxMap;     // by upper-cased server name
    const SSL_METHOD* _tlsServerMethod = nullptr;
    const SSL_METHOD* _tlsPeerMethod = nullptr;
    bool _tls12Only = false;
    Crypto::X509Collection_t _caCertificates;               // owned: freed by clearCasAndCrls()
    std::vector<std::string> _crlSerials;
    std::mutex _x509CaStoreLock;                            // guards _x509CaStore and _x509CaStack
    OpenSsl::X509Store _x509CaStore;
    OpenSsl::X509StackView _x509CaStack;                    // borrows _caCertificates' certificates
};
