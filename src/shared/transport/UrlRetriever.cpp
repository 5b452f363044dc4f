/*
 * Fetches one resource with an HTTP GET, over plain TCP or TLS, on a thread of its own and within
 * a total time limit. beginFetch checks the settings, prepares TLS and starts the thread, which
 * connects with retries, sends the request, reads a bounded response and then calls the completion
 * callback. The socket is non-blocking and its waits go through waitForSocket, which also watches
 * a wake-up descriptor so that cancel() can end them early. Settings and results are shared with
 * the thread without a lock: set them before beginFetch, and read the results in the callback or
 * after cancel() has joined the thread.
 */
#include "UrlRetriever.h"

#include "AsyncAddressResolver.h"
#include "Crypto.h"
#include "HttpChunkedDecoder.h"
#include "HttpHeadParser.h"
#include "Log.h"
#include "Platform.h"
#include "TlsSocketBio.h"
#include "UrlParser.h"
#include "UtilsClock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
    const char* const TAG = "UrlRetriever";

    // The host and URI are written into the request as they are: a line end would add header lines
    // or a second request, a space would shift the request line.
    bool fitsRequestLine(const std::string& text)
    {
        // Taken as unsigned char: as a signed char, a byte from 0x80 up would be negative and be
        // refused along with the control bytes.
        for (unsigned char c : text)
        {
            if (c <= 0x20 || c == 0x7f)
                return false;
        }
        return true;
    }

    bool isIpAddress(const std::string& host)
    {
        // Sized for the larger of the two families; the IPv4 form fills just the first four bytes.
        unsigned char addr[sizeof(in6_addr)];
        return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
    }

    bool nameIs(const phr_header& h, const char* name)
    {
        // Header names point into the receive buffer and are not zero-terminated, so the length
        // decides first. The parser gives a null name to a continuation line of a folded header,
        // which matches nothing here.
        const size_t len = strlen(name);
        return h.name != nullptr && h.name_len == len && strncasecmp(h.name, name, len) == 0;
    }

    // Whether the last transfer coding is chunked ("gzip, chunked" ends with it).
    bool endsWithChunked(const char* value, size_t len)
    {
        // For "gzip, chunked " the length drops from 14 to 13, start walks back to 5, just after
        // the comma, and then skips the space to 6. The 7 characters left are compared without
        // regard to case.
        while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t'))
            --len;
        size_t start = len;
        while (start > 0 && value[start - 1] != ',')
            --start;
        while (start < len && (value[start] == ' ' || value[start] == '\t'))
            ++start;
        return len - start == 7 && strncasecmp(value + start, "chunked", 7) == 0;
    }

    typedef enum
    {
        clAbsent,
        clFound,
        clMalformed,                    // an element that is not a plain decimal number
        clTooLarge,
        clConflicting                   // elements that differ
    } ContentLength_t;

    // Every Content-Length field, and every element of a list in one ("5, 5"), must give the same
    // plain decimal number: HTTP lets identical repeats pass, but a response that announces two
    // different lengths has none to trust. A number above limit counts as limit + 1.
    ContentLength_t readContentLength(const phr_header* headers, size_t count, size_t limit, size_t* length)
    {
        // "5, 5" gives clFound with 5, "5, 6" gives clConflicting, and "5 6", "5," or an empty
        // value gives clMalformed. *length is written only for clFound and clAbsent, where it is 0
        // in the latter case.
        ContentLength_t rc = clAbsent;
        size_t first = 0;
        for (size_t i = 0; i < count; ++i)
        {
            if (!nameIs(headers[i], "Content-Length"))
                continue;
            const char* p = headers[i].value;
            const char* const end = p + headers[i].value_len;
            for (;;)
            {
                while (p < end && (*p == ' ' || *p == '\t'))
                    ++p;
                const char* const digits = p;
                size_t n = 0;
                // Stops growing once it is above limit but still walks over the digits, so a very
                // long number cannot wrap round to a small one. With a limit of 1000, "12345"
                // stays at 1234.
                for (; p < end && *p >= '0' && *p <= '9'; ++p)
                    n = (n > limit) ? n : n * 10 + static_cast<size_t>(*p - '0');
                if (p == digits)
                    return clMalformed;
                while (p < end && (*p == ' ' || *p == '\t'))
                    ++p;
                if (p < end && *p != ',')
                    return clMalformed;

                // All numbers above the limit become the same value, so two different oversized
                // lengths end as clTooLarge rather than clConflicting.
                n = (n > limit) ? limit + 1 : n;
                if (rc == clAbsent)
                {
                    first = n;
                    rc = clFound;
                }
                else if (n != first)
                {
                    return clConflicting;
                }
                if (p == end)
                    break;
                ++p;
            }
        }
        if (rc == clFound && first > limit)
            return clTooLarge;
        *length = first;
        return rc;
    }
}

UrlRetriever::UrlRetriever() = default;

UrlRetriever::~UrlRetriever()
{
    // Joins the fetch unless this runs in its callback, so the members and the wake-up descriptor
    // outlast the thread's use of them.
    cancel();
    {
        std::lock_guard<std::mutex> g(_threadLock);
        // Still joinable only when destroyed from its own callback: the thread touches nothing of
        // ours once the callback returns.
        if (_threadHandle.joinable())
            _threadHandle.detach();
    }
    if (_wakeFd >= 0)
        ::close(_wakeFd);
}

void UrlRetriever::setHost(const char* host)
{
    _host = (host != nullptr) ? host : "";
}

void UrlRetriever::setPort(int port)
{
    _port = port;
}

void UrlRetriever::setUri(const char* uri)
{
    _uri = (uri != nullptr) ? uri : "";
}

void UrlRetriever::setUseTls(bool useTls)
{
    _useTls = useTls;
}

void UrlRetriever::setTlsConfiguration(ConfigurationObjects::Tls* opts)
{
    // The options are copied, so the caller's object need not outlive the call; null just clears
    // the earlier ones.
    _tlsOptions.clear();
    if (opts != nullptr)
        _tlsOptions = *opts;
}

void UrlRetriever::setTlsCertificateAndKeyPem(const char* pszCertPem, const char* pszKeyPem)
{
    // Both are dropped first, so a key never stays behind from an earlier pair. A key given
    // without a certificate is ignored.
    _tlsCertificate.clear();
    _tlsPrivateKey.clear();
    if (pszCertPem == nullptr || pszCertPem[0] == 0)
        return;
    _tlsCertificate = pszCertPem;
    if (pszKeyPem != nullptr && pszKeyPem[0] != 0)
        _tlsPrivateKey = pszKeyPem;
}

void UrlRetriever::setCompletionCb(CompletionCb_t completionCb)
{
    _completionCb = std::move(completionCb);
}

void UrlRetriever::setMaxOperationTimeMs(uint32_t maxOperationTimeMs)
{
    _maxOperationTimeMs = maxOperationTimeMs;
}

void UrlRetriever::setApplicationCtx(void* appCtx)
{
    _appCtx = appCtx;
}

void* UrlRetriever::getApplicationCtx() const
{
    return _appCtx;
}

int UrlRetriever::getHttpStatus() const
{
    return _httpStatus;
}

const uint8_t* UrlRetriever::getBody() const
{
    return _body.getBuffer();
}

size_t UrlRetriever::getBodySize() const
{
    return _body.getSize();
}

bool UrlRetriever::beginFetch()
{
    LOG_D(TAG, "{%p} getting", this);

    std::lock_guard<std::mutex> g(_threadLock);
    // The handle stays joinable after the fetch has ended, until cancel() takes it. A second fetch
    // is therefore refused from inside the callback as well, and after completion until cancel()
    // has been called.
    if (_threadHandle.joinable())
    {
        LOG_E(TAG, "{%p} a fetch is already under way", this);
        return false;
    }
    // The texts themselves are not logged: they hold the very bytes that would break a log line.
    if (!fitsRequestLine(_host))
    {
        LOG_E(TAG, "{%p} host holds a space or a control byte - not fetching", this);
        return false;
    }
    if (!fitsRequestLine(_uri))
    {
        LOG_E(TAG, "{%p} uri holds a space or a control byte - not fetching", this);
        return false;
    }
    // Dialled as it is, a larger number would wrap round to another port.
    if (_port > MAX_PORT)
    {
        LOG_E(TAG, "{%p} port %d outside 1 to %d - not fetching", this, _port, MAX_PORT);
        return false;
    }

    // Done on the caller's thread, so that an unusable certificate or context shows up as a false
    // return. After a false return from beginFetch no thread runs and the callback is not called.
    if (_useTls && !prepareTls())
        return false;

    if (_wakeFd < 0)
    {
        _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (_wakeFd < 0)
        {
            LOG_F(TAG, "{%p} eventfd() failed: %s", this, strerror(errno));
            return false;
        }
    }

    // Results and signals of an earlier fetch are cleared, and _running and the start time set,
    // before the thread exists: its first canStillRun() already depends on them.
    _httpStatus = 0;
    _body.clear();
    _sigThreadRunning.reset();
    _sigThreadDone.reset();
    _running = true;
    _timeStarted = Utils::getTickMs();
    _sd = -1;
    try
    {
        // std::thread throws when the system cannot create a thread; the catch turns that into a
        // plain false and takes _running back.
        _threadHandle = std::thread([this] { thread(); });
    }
    catch (...)
    {
        _running = false;
        LOG_F(TAG, "{%p} cannot start the fetch thread", this);
        return false;
    }
    return true;
}

bool UrlRetriever::prepareTls()
{
    _tlsMethod = TLS_client_method();
    if (_tlsMethod == nullptr)
    {
        LOG_F(TAG, "{%p} TLSv1_2_client_method() failed", this);
        return false;
    }
    // A fresh context for each fetch, so certificate and verification settings changed since the
    // last one take effect in it.
    _ssl.reset();
    _tlsCtx.reset(Crypto::createSslCtx(_tlsMethod));
    if (!_tlsCtx)
    {
        LOG_F(TAG, "{%p} createSslCtx() failed", this);
        return false;
    }

    if (!_tlsCertificate.empty())
    {
        std::string error;
        if (!Crypto::loadTlsCtxCertificateFromBuffers(_tlsCtx.get(), _tlsCertificate.c_str(),
                                                      _tlsPrivateKey.empty() ? nullptr : _tlsPrivateKey.c_str(),
                                                      error))
        {
            LOG_F(TAG, "{%p} %s", this, error.c_str());
            _tlsCtx.reset();
            return false;
        }
    }

    if (_tlsOptions.verifyPeers)
    {
        // Checked here once, so that startTls can use the index without a test. Without it the
        // verifier could not find its retriever.
        if (sslExDataIndex() < 0)
        {
            LOG_F(TAG, "{%p} SSL_get_ex_new_index() failed", this);
            _tlsCtx.reset();
            return false;
        }
        loadCaCertificates();
        SSL_CTX_set_verify(_tlsCtx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           cb_certificateVerifier);
    }
    return true;
}

void UrlRetriever::loadCaCertificates()
{
    if (!_loadedCaCertificates.empty())
        return;
    for (const std::string& entry : _tlsOptions.caCertificates)
    {
        // The settings are the host's own, so an entry may name a file or a store element.
        Crypto::X509Collection_t* certs = Crypto::certificateCollectionFromPem(entry.c_str(), Crypto::poLocal);
        if (certs == nullptr)
        {
            LOG_E(TAG, "failed to load ca certificate(s) '%s' verification", entry.c_str());
            continue;
        }
        // Each certificate is handed over to _loadedCaCertificates. The collection is emptied
        // before it is freed, so that freeing it does not take them along.
        for (X509* c : *certs)
            _loadedCaCertificates.emplace_back(c);
        certs->clear();
        Crypto::freeX509Collection(certs);
    }
}

void UrlRetriever::cancel()
{
    std::thread fetch;
    {
        std::lock_guard<std::mutex> g(_threadLock);
        // Cleared before the wake-up is written: a thread woken by the descriptor must find
        // canStillRun() false, or it could go on with its next step.
        _running = false;
        if (_wakeFd >= 0)
        {
            const uint64_t one = 1;
            (void)!::write(_wakeFd, &one, sizeof(one));
        }
        // From the callback the thread is ours: it ends by itself right after.
        if (_threadHandle.joinable() && _threadHandle.get_id() != std::this_thread::get_id())
            fetch = std::move(_threadHandle);
    }
    // Joined after _threadLock is released. The callback may itself call cancel() or beginFetch(),
    // which take that lock, and would deadlock with a join made under it.
    if (fetch.joinable())
        fetch.join();
}

bool UrlRetriever::canStillRun() const
{
    // The one test for both ways a fetch ends early, cancellation and time. The limit covers the
    // whole fetch, meaning lookup, pauses, connection attempts, request and response together, not
    // each step.
    return _running && (Utils::getTickMs() - _timeStarted) < _maxOperationTimeMs;
}

int UrlRetriever::remainingMs() const
{
    const uint64_t elapsed = Utils::getTickMs() - _timeStarted;
    // With a limit of 5000 ms, 1200 ms elapsed leave 3800 and 5200 leave 0. The subtraction is
    // unsigned, so without the test the second case would wrap to a huge number.
    return (elapsed >= _maxOperationTimeMs) ? 0 : static_cast<int>(_maxOperationTimeMs - elapsed);
}

void UrlRetriever::pauseFor(long ms)
{
    // The end is fixed once, so a poll cut short by a signal goes back to waiting for what is left
    // instead of starting the pause again.
    const uint64_t until = Utils::getTickMs() + static_cast<uint64_t>(ms);
    while (canStillRun())
    {
        const uint64_t now = Utils::getTickMs();
        if (now >= until)
            return;
        const long left = static_cast<long>(until - now);
        pollfd wake = {_wakeFd, POLLIN, 0};
        // Cut to the fetch's remaining time, so a long pause does not outlast the limit. A
        // positive result means the wake-up descriptor is readable, which ends the pause early.
        if (::poll(&wake, 1, static_cast<int>(std::min<long>(left, remainingMs()))) > 0)
            return;
    }
}

// True when the socket is ready or in error, false on cancellation, when the time has run out or
// when poll() fails. An interrupted or timed-out poll goes round again and lets canStillRun()
// decide.
bool UrlRetriever::waitForSocket(short events)
{
    for (;;)
    {
        if (!canStillRun())
            return false;
        pollfd fds[2] = {{_sd, events, 0}, {_wakeFd, POLLIN, 0}};
        const int rc = ::poll(fds, 2, remainingMs());
        if (rc < 0 && errno != EINTR)
            return false;
        // Looked at before the socket, so a cancellation wins even when data is ready too.
        if (rc > 0 && fds[1].revents != 0)
            return false;
        // Ready, or in error: the call that waited finds out which.
        if (rc > 0 && fds[0].revents != 0)
            return true;
    }
}

// Turns OpenSSL's request into a wait. A handshake, read or write may need either direction, so
// the direction follows the error code and not the call that was made. Any other code is final and
// gives false.
bool UrlRetriever::waitForTls(int sslError)
{
    if (sslError == SSL_ERROR_WANT_READ)
        return waitForSocket(POLLIN);
    if (sslError == SSL_ERROR_WANT_WRITE)
        return waitForSocket(POLLOUT);
    return false;
}

std::string UrlRetriever::takeUriAsUrl()
{
    // yuarel_parse cuts its text up in place and returns pointers into it, so it works on a
    // zero-terminated copy. What is kept goes into strings before the copy is destroyed.
    std::vector<char> copy(_uri.begin(), _uri.end());
    copy.push_back(0);
    yuarel url;
    // A relative URI is not a URL to take the host from.
    if (yuarel_parse(&url, copy.data()) != 0 || url.host == nullptr)
        return std::string();
    // Both are replaced, even when just one was missing. User information in the URL is not used.
    // beginFetch has already checked the whole URI for spaces and control bytes, so the pieces
    // taken from it hold none either.
    _host = url.host;
    _port = url.port;
    // The query names what is fetched as much as the path does; the fragment never leaves the client.
    _uri = std::string("/") + ((url.path != nullptr) ? url.path : "");
    if (url.query != nullptr)
        _uri += std::string("?") + url.query;
    return url.scheme;
}

// Picks the port from the scheme of the URL, without regard to case. With no scheme or another
// one, the TLS setting decides. _useTls itself is not changed here.
int UrlRetriever::defaultPort(const std::string& scheme) const
{
    if (strcasecmp(scheme.c_str(), "https") == 0)
        return HTTPS_PORT;
    if (strcasecmp(scheme.c_str(), "http") == 0)
        return HTTP_PORT;
    return _useTls ? HTTPS_PORT : HTTP_PORT;
}

void UrlRetriever::thread()
{
    PlatformMarkLibraryThread();
    PlatformSetThreadName("urlRetriever");

    // A peer that goes away mid-write must cost this fetch, not the process. The signal is aimed at
    // the writing thread, so blocking it here is enough.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::string scheme;
    if ((_host.empty() || _port < 1) && !_uri.empty())
        scheme = takeUriAsUrl();
    if (_port < 1)
        _port = defaultPort(scheme);

    _sigThreadRunning.notify();

    // The first attempt starts at once; the pause then grows by CONNECT_PAUSE_STEP_MS after each
    // failed attempt until it reaches CONNECT_PAUSE_MAX_MS.
    long pauseMs = 0;
    while (canStillRun())
    {
        if (pauseMs > 0)
        {
            LOG_D(TAG, "{%p} pause for %ld before connection", this, pauseMs);
            pauseFor(pauseMs);
            if (!canStillRun())
                break;
        }

        // Only the way to a usable connection is retried: lookup, TCP connect and TLS handshake.
        // Once connected, the request goes out a single time, and a failed write or read ends the
        // fetch.
        if (connectAttempt())
        {
            LOG_D(TAG, "{%p} connected to '%s' for '%s'", this, _host.c_str(), _uri.c_str());
            if (sendRequest())
                readResponse();
            break;
        }

        // A failed handshake leaves its socket and SSL object in place, so they are cleared before
        // the next attempt opens new ones.
        closeConnection();
        pauseMs = std::min(pauseMs + CONNECT_PAUSE_STEP_MS, CONNECT_PAUSE_MAX_MS);
    }

    // Everything that touches a member has to come before the callback, which may destroy the
    // retriever.
    closeConnection();
    _sigThreadDone.notify();
    LOG_D(TAG, "completed");
    // Called through a copy: a callback that destroys the retriever destroys _completionCb with it.
    const CompletionCb_t completionCb = _completionCb;
    if (completionCb)
        completionCb(this);
}

bool UrlRetriever::lookUp(std::vector<sockaddr_storage>& addrs)
{
    addrs.clear();

    // An address needs no lookup and no thread.
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST getaddrinfo only parses the text and never asks a name server, so it
    // cannot block. It fails for a name, which then takes the slower way below.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* results = nullptr;
    if (getaddrinfo(_host.c_str(), nullptr, &hints, &results) == 0)
    {
        for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next)
        {
            // Zero marks a family that cannot be dialled here. The length test keeps the copy from
            // reading past what the resolver returned.
            const size_t len = (ai->ai_family == AF_INET) ? sizeof(sockaddr_in)
                             : (ai->ai_family == AF_INET6) ? sizeof(sockaddr_in6) : 0;
            if (len == 0 || ai->ai_addrlen < len)
                continue;
            sockaddr_storage ss;
            memset(&ss, 0, sizeof(ss));
            memcpy(&ss, ai->ai_addr, len);
            addrs.push_back(ss);
        }
        freeaddrinfo(results);
        return !addrs.empty();
    }

    // A name: the system resolver may try several servers several times, far beyond the fetch's
    // time, so it runs on a thread of its own and the fetch waits for it only while it may run.
    std::vector<int> order{AF_INET, AF_INET6};
    AsyncAddressResolver* resolver = AsyncAddressResolver::resolve(_host.c_str(), &order);
    AsyncAddressResolver::State_t state = resolver->getResult(&addrs);
    // The wait is split into short polls because the resolver's answer does not wake this thread.
    // A cancellation does, through the descriptor, and the loop then ends on canStillRun().
    while (state == AsyncAddressResolver::rsInProgress && canStillRun())
    {
        pollfd wake = {_wakeFd, POLLIN, 0};
        (void)::poll(&wake, 1, std::min(LOOKUP_POLL_MS, remainingMs()));
        state = resolver->getResult(&addrs);
    }
    // Released on each way out of the loop, also while the lookup is still in progress; the
    // resolver must not be used after this.
    resolver->release();

    // Three outcomes remain: the lookup failed, it took longer than the fetch may, or the fetch
    // was cancelled. The last is no error and is not logged.
    if (state == AsyncAddressResolver::rsSuccess)
        return true;
    addrs.clear();
    if (state == AsyncAddressResolver::rsFail)
        LOG_E(TAG, "{%p} getaddrinfo('%s') failed", this, _host.c_str());
    else if (_running)
        LOG_E(TAG, "{%p} getaddrinfo('%s') did not answer within %u ms", this, _host.c_str(), _maxOperationTimeMs);
    return false;
}

bool UrlRetriever::connectAttempt()
{
    LOG_D(TAG, "{%p} trying connection to '%s'", this, _host.c_str());

    std::vector<sockaddr_storage> addrs;
    if (!lookUp(addrs))
        return false;

    bool connected = false;
    // Addresses are tried in the order they came, until one connects. connectTo closes its socket
    // on failure, so _sd is free for the next address.
    for (size_t i = 0; i < addrs.size() && !connected && canStillRun(); ++i)
    {
        sockaddr_storage& ss = addrs[i];
        socklen_t len = 0;
        if (ss.ss_family == AF_INET)
        {
            len = sizeof(sockaddr_in);
            // The lookup was made without a service, so the addresses come without a port; it is
            // filled in here, in network byte order.
            reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(_port));
        }
        else
        {
            len = sizeof(sockaddr_in6);
            reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(_port));
        }
        connected = connectTo(reinterpret_cast<const sockaddr*>(&ss), len);
    }

    if (!connected)
    {
        LOG_E(TAG, "{%p} connect() failed", this);
        return false;
    }
    // The TCP connection alone counts as success only without TLS. A failed handshake makes the
    // whole attempt fail, and thread() then retries it.
    return !_useTls || startTls();
}

bool UrlRetriever::connectTo(const sockaddr* addr, socklen_t addrLen)
{
    _sd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_sd < 0)
    {
        LOG_E(TAG, "{%p} socket() failed", this);
        return false;
    }
    const int on = 1;
    if (setsockopt(_sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    {
        LOG_E(TAG, "{%p} setsockopt(SO_REUSEADDR) failed", this);
        closeConnection();
        return false;
    }

    bool connected = (::connect(_sd, addr, addrLen) == 0);
    // A non-blocking connect normally reports EINPROGRESS and finishes later. Writability says
    // just that it has finished, not how: a refused connection also ends the wait, and SO_ERROR
    // tells the two apart.
    if (!connected && errno == EINPROGRESS && waitForSocket(POLLOUT))
    {
        int error = 0;
        socklen_t len = sizeof(error);
        connected = getsockopt(_sd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    if (!connected)
        closeConnection();
    return connected;
}

bool UrlRetriever::startTls()
{
    _ssl.reset(SSL_new(_tlsCtx.get()));
    if (!_ssl)
    {
        LOG_E(TAG, "{%p} SSL_new() failed", this);
        return false;
    }
    // OpenSSL calls the verifier as a static function; this entry is how it gets back to the
    // retriever. It has to be set before SSL_connect, which runs the verifier.
    if (SSL_set_ex_data(_ssl.get(), sslExDataIndex(), this) != 1)
    {
        LOG_E(TAG, "{%p} SSL_set_ex_data() failed err=%lu", this, ERR_get_error());
        return false;
    }
    if (TlsSocketBio::setSslFd(_ssl.get(), _sd) != 1)
    {
        LOG_E(TAG, "{%p} SSL_set_fd() failed", this);
        return false;
    }

    // The name goes out so a server with several names can pick its certificate, and the verifier
    // holds the certificate to it: a certificate from a trusted CA is no proof of being this server.
    const bool ipAddress = isIpAddress(_host);
    // The server name extension carries host names, not address literals, so it is left out for an
    // IP address.
    if (!ipAddress && !_host.empty() && SSL_set_tlsext_host_name(_ssl.get(), _host.c_str()) != 1)
    {
        LOG_E(TAG, "{%p} SSL_set_tlsext_host_name() failed", this);
        return false;
    }
    if (_tlsOptions.verifyPeers)
    {
        X509_VERIFY_PARAM* param = SSL_get0_param(_ssl.get());
        // Addresses and names are matched against different entries of the certificate, hence the
        // two calls. Neither compares anything yet: OpenSSL does that during the handshake and
        // reports a mismatch to certificateVerifier.
        const int set = ipAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, _host.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, _host.c_str(), 0);
        if (set != 1)
        {
            LOG_E(TAG, "{%p} cannot set the expected server name", this);
            return false;
        }
    }

    for (;;)
    {
        // SSL_get_error also looks at this thread's error queue, so an old entry left there could
        // turn a simple "want read" into a failure. The same holds for the reads and writes below.
        ERR_clear_error();
        const int rc = SSL_connect(_ssl.get());
        if (rc == 1)
            return true;
        // The non-blocking handshake takes several rounds: each unfinished SSL_connect names the
        // direction it waits for and is then called again. A refused certificate, a cancellation
        // or the time limit ends the loop.
        if (!waitForTls(SSL_get_error(_ssl.get(), rc)))
            break;
    }
    LOG_E(TAG, "{%p} SSL_connect() failed", this);
    return false;
}

// Can be called repeatedly: _sd is set to -1, so a second call cannot close a descriptor number
// the system has given to someone else in the meantime.
void UrlRetriever::closeConnection()
{
    // The SSL object goes before the descriptor, as it still refers to it.
    _ssl.reset();
    if (_sd >= 0)
    {
        ::shutdown(_sd, SHUT_RDWR);
        ::close(_sd);
        _sd = -1;
    }
}

bool UrlRetriever::sendRequest()
{
    const std::string request = "GET " + _uri + " HTTP/1.1\r\n" + "Host: " + _host + "\r\n" +
                                "User-Agent: Quillon Sonvek\r\n" + "Accept: */*\r\n" +
                                "Cache-Control: max-age=0\r\n" + "\r\n";
    return writeAll(request.data(), request.size()) && canStillRun();
}

// Sends everything or returns false. Of 300 bytes, a first call that takes 200 leaves sent at 200,
// and the next one offers the remaining 100.
bool UrlRetriever::writeAll(const char* data, size_t size)
{
    size_t sent = 0;
    while (sent < size && canStillRun())
    {
        if (_ssl)
        {
            ERR_clear_error();
            // When OpenSSL asks to wait, sent is unchanged, so the retry passes the same pointer
            // and length, as SSL_write expects of a repeated call.
            const int n = SSL_write(_ssl.get(), data + sent, static_cast<int>(size - sent));
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (!waitForTls(SSL_get_error(_ssl.get(), n)))
                return false;
        }
        else
        {
            const ssize_t n = ::send(_sd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForSocket(POLLOUT)))
                return false;
        }
    }
    // The loop also ends when the fetch may no longer run, so the count decides and not the fact
    // of getting here.
    return sent == size;
}

// Returns the number of bytes read, 0 when the peer ended the stream in an orderly way, and -1 on
// an error, a cancellation or the time limit.
long UrlRetriever::readSome(char* buf, size_t size)
{
    for (;;)
    {
        if (!canStillRun())
            return -1;
        if (_ssl)
        {
            ERR_clear_error();
            const int n = SSL_read(_ssl.get(), buf, static_cast<int>(size));
            if (n > 0)
                return n;
            const int error = SSL_get_error(_ssl.get(), n);
            // SSL_ERROR_ZERO_RETURN is the peer's closing message and counts as the end of the
            // stream. A connection that ends without it counts as an error.
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return (error == SSL_ERROR_ZERO_RETURN) ? 0 : -1;
            if (!waitForTls(error))
                return -1;
        }
        else
        {
            const ssize_t n = ::recv(_sd, buf, size, 0);
            if (n >= 0)
                return static_cast<long>(n);
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitForSocket(POLLIN))
                return -1;
        }
    }
}

// Collects bytes until the head is whole, picks the framing from it, then reads the body to its
// announced end. _body is filled only when all of it has arrived in time, so a failure leaves it
// empty. _httpStatus is written during parsing and can be set even though the body failed later.
bool UrlRetriever::readResponse()
{
    _body.clear();

    typedef enum
    {
        bfNone,                         // no Content-Length, not chunked: no body is read
        bfLength,
        bfChunked
    } BodyFraming_t;

    std::string received;               // bytes not yet taken: the head, then the undecoded body
    std::string body;
    bool haveHead = false;
    BodyFraming_t framing = bfNone;
    size_t contentLength = 0;
    HttpChunkedDecoder chunked(MAX_BODY_BYTES, MAX_HEAD_BYTES);
    bool complete = false;
    char work[READ_SIZE];

    while (!complete && canStillRun())
    {
        const long n = readSome(work, sizeof(work));
        // An orderly end is a failure too: the loop runs only while something is still owed, so a
        // body cut short by a close is never passed on as whole.
        if (n <= 0)
        {
            if (canStillRun())
                LOG_E(TAG, "HTTP read failure");
            break;
        }
        received.append(work, static_cast<size_t>(n));

        if (!haveHead)
        {
            phr_header headers[MAX_HEADERS];
            size_t numHeaders = MAX_HEADERS;
            int minorVersion = -1;
            const char* msg = nullptr;
            size_t msgLen = 0;
            // Parsed from the start each time, with 0 as the last argument, because the text grows
            // between calls. -2 means the head is not complete yet, another negative value that it
            // is malformed, and a positive one is its length.
            const int headLen = phr_parse_response(received.data(), received.size(), &minorVersion, &_httpStatus,
                                                   &msg, &msgLen, headers, &numHeaders, 0);
            if (headLen == -2)
            {
                // Bounds the memory a peer can use up by never finishing its head. The limit is
                // tested only while the head is incomplete.
                if (received.size() <= MAX_HEAD_BYTES)
                    continue;
                LOG_E(TAG, "{%p} response head longer than %zu bytes", this, MAX_HEAD_BYTES);
                break;
            }
            if (headLen < 0)
            {
                LOG_E(TAG, "HTTP parsing failure: general failure");
                break;
            }

            // The header entries point into received, so everything needed from them is read
            // before the erase below, which moves the bytes they refer to.
            for (size_t i = 0; i < numHeaders; ++i)
            {
                if (nameIs(headers[i], "Transfer-Encoding") && endsWithChunked(headers[i].value, headers[i].value_len))
                    framing = bfChunked;
            }
            // A chunked body carries its own length; a Content-Length beside it says nothing.
            if (framing != bfChunked)
            {
                const ContentLength_t length = readContentLength(headers, numHeaders, MAX_BODY_BYTES, &contentLength);
                if (length == clMalformed)
                {
                    LOG_E(TAG, "{%p} Content-Length is not a plain decimal number", this);
                    break;
                }
                if (length == clConflicting)
                {
                    LOG_E(TAG, "{%p} conflicting Content-Length values - response refused", this);
                    break;
                }
                if (length == clTooLarge)
                {
                    LOG_E(TAG, "{%p} announced body above the limit of %zu bytes", this, MAX_BODY_BYTES);
                    break;
                }
                if (length == clFound)
                    framing = bfLength;
            }
            // What came after the head in the same read is the start of the body. It stays in
            // received and is looked at in this same round, since no further bytes may be coming.
            received.erase(0, static_cast<size_t>(headLen));
            haveHead = true;
        }

        if (framing == bfNone)
        {
            complete = true;
        }
        else if (framing == bfLength)
        {
            // With a Content-Length of 10 and 5 bytes read along with the head, another read is
            // needed. If it brings 8, the 13 bytes are enough, and just the first 10 become the
            // body. A length of 0 is complete at once.
            complete = received.size() >= contentLength;
        }
        else
        {
            size_t used = 0;
            const HttpChunkedDecoder::Result_t rc = chunked.consume(received.data(), received.size(), &used, body);
            // Only the bytes the decoder took are dropped; any it left stay at the front and are
            // offered again together with the next read.
            received.erase(0, used);
            if (rc == HttpChunkedDecoder::crFailed)
            {
                LOG_E(TAG, "{%p} chunked body refused: %s", this, chunked.failure());
                break;
            }
            complete = (rc == HttpChunkedDecoder::crDone);
        }
    }

    if (!complete || !canStillRun())
        return false;
    if (framing == bfLength)
        _body.assign(reinterpret_cast<const uint8_t*>(received.data()), contentLength);
    else if (framing == bfChunked)
        _body.assign(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    return true;
}

int UrlRetriever::sslExDataIndex()
{
    // Made once per process and shared by all retrievers: index numbers are never given back, so
    // asking for one per fetch would use up more and more of them. Initialisation of a local
    // static is thread-safe.
    static const int index = SSL_get_ex_new_index(0, const_cast<char*>("UrlRetriever"), nullptr, nullptr, nullptr);
    return index;
}

int UrlRetriever::cb_certificateVerifier(int preverifyOk, X509_STORE_CTX* ctx)
{
    // The way back runs from the store context to its SSL object and from there to the retriever
    // that startTls stored. If either is missing the certificate is refused, as 0 means reject.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr)
    {
        LOG_E(TAG, "cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    UrlRetriever* retriever = static_cast<UrlRetriever*>(SSL_get_ex_data(ssl, sslExDataIndex()));
    if (retriever == nullptr)
    {
        LOG_E(TAG, "cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    return retriever->certificateVerifier(preverifyOk, ctx);
}

// OpenSSL's own verdict is not taken: its store is empty, so it would refuse every chain. The
// verdict is ours, except for the name check, which OpenSSL makes from the verification parameters
// set on the connection and reports here as an error.
int UrlRetriever::certificateVerifier(int /*preverifyOk*/, X509_STORE_CTX* ctx)
{
    // OpenSSL may call this several times in a handshake, for different certificates of the chain
    // and for separate errors. One 0 is enough to refuse the connection.
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert == nullptr)
    {
        LOG_W(TAG, "far-end did not present a certificate - denying access");
        return 0;
    }
    LOG_D(TAG, "certificateVerifier - far-end certificate:\n%s", Crypto::getCertificateDescriptor(cert).c_str());

    switch (Crypto::checkCertificateDateValidity(cert))
    {
        case Crypto::cdNotYetValid:
            LOG_E(TAG, "far-end's certificate is not yet valid - denying access");
            return 0;
        case Crypto::cdExpired:
            LOG_E(TAG, "far-end's certificate has expired - denying access");
            return 0;
        default:
            break;
    }

    // Tested before the self-signed branch, so even a pinned certificate has to name the host that
    // was dialled.
    const int error = X509_STORE_CTX_get_error(ctx);
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
    {
        LOG_E(TAG, "far-end's certificate does not name '%s' - denying access", _host.c_str());
        return 0;
    }

    // A self-issued certificate vouches only for itself: it passes when allowed and pinned, i.e.
    // listed among the CA certificates, never merely because self-signed ones are allowed.
    if (X509_self_signed(cert, 0) == 1)
    {
        if (_tlsOptions.allowSelfSignedCertificates && isPinned(cert))
            return 1;
        LOG_E(TAG, "far-end presented a self-signed certificate - denying access");
        return 0;
    }

    return verifiedByLoadedCas(cert) ? 1 : 0;
}

bool UrlRetriever::isPinned(X509* cert) const
{
    // X509_cmp compares whole certificates, so another certificate with the same subject or the
    // same key does not count as pinned.
    for (const OpenSsl::X509Cert& ca : _loadedCaCertificates)
    {
        if (X509_cmp(ca.get(), cert) == 0)
            return true;
    }
    return false;
}

// Checks one certificate against a store built for this call from the loaded CA certificates. With
// none loaded, nothing passes.
bool UrlRetriever::verifiedByLoadedCas(X509* cert)
{
    OpenSsl::X509StoreCtx storeCtx(X509_STORE_CTX_new());
    if (!storeCtx)
    {
        LOG_E(TAG, "X509_STORE_CTX_new failed - denying access");
        return false;
    }
    OpenSsl::X509Store store(X509_STORE_new());
    if (!store)
    {
        LOG_E(TAG, "X509_STORE_new failed - denying access");
        return false;
    }
    for (const OpenSsl::X509Cert& ca : _loadedCaCertificates)
    {
        if (X509_STORE_add_cert(store.get(), ca.get()) != 1)
            LOG_E(TAG, "X509_STORE_add_cert failed for ca certificate - denying access");
    }
    // The last argument, the list of untrusted helpers, is null: certificates the server sent
    // along are not used to build the chain. An intermediate CA has to be among the loaded ones.
    if (X509_STORE_CTX_init(storeCtx.get(), store.get(), cert, nullptr) != 1)
    {
        LOG_E(TAG, "X509_STORE_CTX_init failed - denying access");
        ERR_clear_error();
        return false;
    }

    // A negative result is an internal failure: nothing was shown to be trusted.
    const int rc = X509_verify_cert(storeCtx.get());
    if (rc == 1)
        return true;
    const int errorCode = X509_STORE_CTX_get_error(storeCtx.get());
    LOG_E(TAG, "X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", rc, errorCode,
          X509_verify_cert_error_string(errorCode));
    // Leaves no entries behind in this thread's error queue, which SSL_get_error reads after the
    // handshake call this runs in.
    ERR_clear_error();
    return false;
}
