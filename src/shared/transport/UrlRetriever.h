#pragma once

#include "ByteArray.h"
#include "ConfigurationObjectsTlsCerts.h"
#include "OpenSslHolders.h"
#include "SecretBytes.h"
#include "SonvekSemaphore.h"

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One HTTP GET, over TLS or plain TCP, on a thread of its own ("urlRetriever"), ended within a
// maximum operation time counted from beginFetch, the host-name lookup included. The result (status and body) goes to a completion
// callback that runs once per beginFetch, on the fetch thread, after the connection has closed,
// whether the fetch succeeded or not.
//
// Queues: the setters and beginFetch run on the user's thread, before the fetch; the fetch, the
// certificate verifier and the completion callback on "urlRetriever"; cancel on any thread. A
// retriever is used for one fetch; it may be destroyed from any thread, its own callback included.
class UrlRetriever
{
public:
    typedef std::function<void(UrlRetriever*)> CompletionCb_t;

    static constexpr uint32_t DEFAULT_MAX_OPERATION_TIME_MS = 5000;
    static constexpr long CONNECT_PAUSE_STEP_MS = 1500;     // added to the pause after each failed attempt
    static constexpr long CONNECT_PAUSE_MAX_MS = 30000;
    static constexpr int LOOKUP_POLL_MS = 10;             // how often a running host-name lookup is asked
    static constexpr size_t READ_SIZE = 8192;
    static constexpr size_t MAX_HEADERS = 64;
    static constexpr size_t MAX_HEAD_BYTES = 64 * 1024;     // status line and fields; also chunk framing lines
    static constexpr size_t MAX_BODY_BYTES = 1024 * 1024;
    static constexpr int HTTP_PORT = 80;
    static constexpr int HTTPS_PORT = 443;
    static constexpr int MAX_PORT = 65535;

    UrlRetriever();
    virtual ~UrlRetriever();
    UrlRetriever(const UrlRetriever&) = delete;
    UrlRetriever& operator=(const UrlRetriever&) = delete;

    void setHost(const char* host);
    void setPort(int port);
    // A path ("/a/b?x=1"), or a whole URL when the host is empty or the port below 1: the URL's host
    // and port are then taken and its path and query fetched (its fragment dropped). Without a port
    // from either, the scheme's is dialled: 443 for https, 80 for http, else the one of the TLS switch.
    void setUri(const char* uri);
    void setUseTls(bool useTls);
    // Resets to the defaults, then copies opts when given. verifyPeers, allowSelfSignedCertificates
    // and caCertificates (local PEM texts or references) are what count here.
    void setTlsConfiguration(ConfigurationObjects::Tls* opts);
    // The client certificate and its key; a null or empty certificate means none.
    void setTlsCertificateAndKeyPem(const char* pszCertPem, const char* pszKeyPem);
    void setCompletionCb(CompletionCb_t completionCb);
    void setMaxOperationTimeMs(uint32_t maxOperationTimeMs);
    void setApplicationCtx(void* appCtx);
    void* getApplicationCtx() const;

    // Prepares TLS and starts the fetch thread. False, with no thread and no callback, when TLS
    // cannot be prepared, when the host or URI holds a space or a control byte (they go into the
    // request as they are), when the port is above 65535, or when a fetch is still under way.
    bool beginFetch();

    // Ends the fetch at once: waits never outlast it, the thread is joined (unless cancel is called
    // from the callback) and the callback still runs once. Returns at once without a fetch.
    void cancel();

    // Valid once the completion callback runs. A failed fetch keeps the status it parsed (0 when
    // none) and has an empty body.
    int getHttpStatus() const;
    const uint8_t* getBody() const;
    size_t getBodySize() const;

private:
    typedef std::basic_string<char, std::char_traits<char>, Crypto::WipingAllocator<char>> SecretText;

    bool prepareTls();
    void loadCaCertificates();

    void thread();
    std::string takeUriAsUrl();
    int defaultPort(const std::string& scheme) const;
    bool canStillRun() const;
    int remainingMs() const;
    void pauseFor(long ms);
    bool waitForSocket(short events);
    bool waitForTls(int sslError);

    bool lookUp(std::vector<sockaddr_storage>& addrs);
    bool connectAttempt();
    bool connectTo(const sockaddr* addr, socklen_t addrLen);
    bool startTls();
    void closeConnection();

    bool sendRequest();
    bool writeAll(const char* data, size_t size);
    long readSome(char* buf, size_t size);
    bool readResponse();

    static int sslExDataIndex();
    static int cb_certificateVerifier(int preverifyOk, X509_STORE_CTX* ctx);
    int certificateVerifier(int preverifyOk, X509_STORE_CTX* ctx);
    bool isPinned(X509* cert) const;
    bool verifiedByLoadedCas(X509* cert);

    // Owned by the fetch thread while it runs; closed before the callback.
    int                         _sd = -1;

    // Set before beginFetch; the fetch thread may replace them from a URL in _uri.
    std::string                 _host;
    int                         _port = 0;
    std::string                 _uri;
    bool                        _useTls = false;

    // Results, written by the fetch thread before the callback.
    ByteArray                   _body;
    int                         _httpStatus = 0;

    uint32_t                    _maxOperationTimeMs = DEFAULT_MAX_OPERATION_TIME_MS;
    uint64_t                    _timeStarted = 0;

    OpenSsl::Ssl                _ssl;                   // owned by the fetch thread, freed before the callback
    std::atomic<bool>           _running{false};
    const SSL_METHOD*           _tlsMethod = nullptr;   // static in OpenSSL, never freed
    OpenSsl::SslCtx             _tlsCtx;                // made in beginFetch, read-only afterwards

    std::string                 _tlsCertificate;
    SecretText                  _tlsPrivateKey;         // wiped when freed
    ConfigurationObjects::Tls   _tlsOptions;
    std::vector<OpenSsl::X509Cert> _loadedCaCertificates;   // read by the verifier on the fetch thread

    std::thread                 _threadHandle;          // guarded by _threadLock
    SonvekSemaphore             _sigThreadRunning;
    SonvekSemaphore             _sigThreadDone;

    CompletionCb_t              _completionCb;
    void*                       _appCtx = nullptr;

    // An eventfd every wait of the fetch polls beside its socket: cancel writes to it, so no wait
    // outlasts a cancel and no socket is closed under the fetch thread's feet.
    int                         _wakeFd = -1;
    std::mutex                  _threadLock;            // guards _threadHandle and _wakeFd's creation
};
