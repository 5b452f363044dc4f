#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ByteArray.h"
#include "Crypto.h"
#include "CryptoTls.h"
#include "SecurityTestSupport.h"
#include "TlsTestCertificates.h"

extern char** environ;

using namespace SecurityTest;

namespace
{
    typedef std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> CtxPtr;
    typedef std::unique_ptr<X509, decltype(&X509_free)> TlsCertPtr;

    TlsCertPtr certOf(const std::string& pemFile)
    {
        return TlsCertPtr(Crypto::certificateFromPem(readFile(pemFile).c_str()), &X509_free);
    }

    CtxPtr makeCtx(const SSL_METHOD* method)
    {
        return CtxPtr(Crypto::createSslCtx(method), &SSL_CTX_free);
    }

    // A listening TCP socket on 127.0.0.1 with a port of the kernel's choosing.
    int listenOnLoopback(int* port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        {
            if (fd >= 0)
                close(fd);
            return -1;
        }
        *port = ntohs(sa.sin_port);
        return fd;
    }

    int connectToLoopback(int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        {
            close(fd);
            return -1;
        }
        return fd;
    }

    void setIoTimeouts(int fd)
    {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }

    // "openssl s_server" answering one connection; the port is read from its "ACCEPT" line.
    class OpensslServer
    {
    public:
        explicit OpensslServer(const std::vector<std::string>& args)
        {
            // Its standard input stays open: at end of input the tool drops the connection at once.
            int in[2];
            int out[2];
            if (pipe(in) != 0)
                return;
            if (pipe(out) != 0)
            {
                close(in[0]);
                close(in[1]);
                return;
            }
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addclose(&fa, in[1]);
            posix_spawn_file_actions_addclose(&fa, out[0]);
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (posix_spawnp(&_pid, "openssl", &fa, nullptr, argv.data(), environ) != 0)
                _pid = -1;
            posix_spawn_file_actions_destroy(&fa);
            close(in[0]);
            close(out[1]);
            _in = in[1];
            _out = out[0];

            std::string text;
            while (_pid > 0 && _port == 0)
            {
                pollfd p{_out, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0)
                    break;
                char buf[256];
                ssize_t n = read(_out, buf, sizeof(buf));
                if (n <= 0)
                    break;
                text.append(buf, static_cast<size_t>(n));
                size_t pos = text.find("ACCEPT ");
                size_t colon = (pos != std::string::npos) ? text.find(':', pos) : std::string::npos;
                if (colon != std::string::npos && text.find('\n', colon) != std::string::npos)
                    _port = atoi(text.c_str() + colon + 1);
            }
        }

        ~OpensslServer()
        {
            if (_pid > 0)
            {
                kill(_pid, SIGTERM);
                waitpid(_pid, nullptr, 0);
            }
            if (_out >= 0)
                close(_out);
            if (_in >= 0)
                close(_in);
        }

        int port() const { return _port; }

    private:
        pid_t _pid = -1;
        int _in = -1;
        int _out = -1;
        int _port = 0;
    };

    class CryptoTlsTest : public ::testing::Test
    {
    protected:
        static void SetUpTestSuite()
        {
            // A far end that hangs up first must not end the test process.
            signal(SIGPIPE, SIG_IGN);
            initializeCrypto();
            std::vector<std::string> none;
            Crypto::setCaBundles(&none);

            _root = TlsTest::make({"Trust Root", nullptr, true}).release();
            _inter = TlsTest::make({"Trust Intermediate", _root, true}).release();
            _leaf = TlsTest::make({"leaf", _inter}).release();
            _expired = TlsTest::make({"expired", _inter, false, -10L * 86400L, -86400L}).release();
            _future = TlsTest::make({"future", _inter, false, 86400L, 10L * 86400L}).release();
            _selfSigned = TlsTest::make({"self"}).release();
            _rogueRoot = TlsTest::make({"Rogue Root", nullptr, true}).release();
            _rogueLeaf = TlsTest::make({"rogue leaf", _rogueRoot}).release();
            _childOfLeaf = TlsTest::make({"child of a leaf", _leaf}).release();

            // The TLS chain comes from the openssl tool, as a deployment would make it.
            _dir = new TempDir();
            const std::string d = "cd " + _dir->path() + " && ";
            const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
            const std::string cmds[] = {
                d + "openssl req -x509" + ec + "-subj '/CN=Tool Root' -days 30 "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                    "-keyout root.key -out root.pem",
                d + "printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
                    "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid\\n' > inter.ext",
                d + "openssl req" + ec + "-subj '/CN=Tool Intermediate' -keyout inter.key -out inter.csr",
                d + "openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 "
                    "-extfile inter.ext -out inter.pem",
                d + "printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
                    "extendedKeyUsage=serverAuth,clientAuth\\nsubjectAltName=IP:127.0.0.1\\n' > leaf.ext",
                d + "openssl req" + ec + "-subj '/CN=127.0.0.1' -keyout leaf.key -out leaf.csr",
                d + "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 30 "
                    "-extfile leaf.ext -out leaf.pem",
                d + "openssl req -x509" + ec + "-subj '/CN=Unrelated Root' -days 30 -keyout other.key -out other.pem",
                d + "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -passout pass:pw -out leaf.p12",
                // A leaf of the unrelated root, which plays a public CA of the platform's bundle.
                d + "openssl req" + ec + "-subj '/CN=public leaf' -keyout public.key -out public.csr",
                d + "openssl x509 -req -in public.csr -CA other.pem -CAkey other.key -set_serial 4 -days 30 "
                    "-extfile leaf.ext -out public.pem",
            };
            for (const std::string& c : cmds)
                ASSERT_EQ(0, run(c)) << c;
            _toolLeafPem = readFile(_dir->file("leaf.pem"));
            _toolLeafKey = readFile(_dir->file("leaf.key"));
            _toolChainPem = _toolLeafPem + readFile(_dir->file("inter.pem")) + readFile(_dir->file("root.pem"));
        }

        static void TearDownTestSuite()
        {
            for (TlsTest::Cert* c : {_root, _inter, _leaf, _expired, _future, _selfSigned, _rogueRoot, _rogueLeaf,
                                     _childOfLeaf})
                delete c;
            delete _dir;
        }

        static TlsTest::Cert* _root;
        static TlsTest::Cert* _inter;
        static TlsTest::Cert* _leaf;
        static TlsTest::Cert* _expired;
        static TlsTest::Cert* _future;
        static TlsTest::Cert* _selfSigned;
        static TlsTest::Cert* _rogueRoot;
        static TlsTest::Cert* _rogueLeaf;
        static TlsTest::Cert* _childOfLeaf;
        static TempDir* _dir;
        static std::string _toolLeafPem;
        static std::string _toolLeafKey;
        static std::string _toolChainPem;
    };

    TlsTest::Cert* CryptoTlsTest::_root = nullptr;
    TlsTest::Cert* CryptoTlsTest::_inter = nullptr;
    TlsTest::Cert* CryptoTlsTest::_leaf = nullptr;
    TlsTest::Cert* CryptoTlsTest::_expired = nullptr;
    TlsTest::Cert* CryptoTlsTest::_future = nullptr;
    TlsTest::Cert* CryptoTlsTest::_selfSigned = nullptr;
    TlsTest::Cert* CryptoTlsTest::_rogueRoot = nullptr;
    TlsTest::Cert* CryptoTlsTest::_rogueLeaf = nullptr;
    TlsTest::Cert* CryptoTlsTest::_childOfLeaf = nullptr;
    TempDir* CryptoTlsTest::_dir = nullptr;
    std::string CryptoTlsTest::_toolLeafPem;
    std::string CryptoTlsTest::_toolLeafKey;
    std::string CryptoTlsTest::_toolChainPem;
}

TEST_F(CryptoTlsTest, VerificationByCollection)
{
    struct Case
    {
        const char* name;
        TlsTest::Cert* cert;
        Crypto::X509Collection_t configured;
        Crypto::X509Collection_t presented;
        bool allowSelfSigned;
        bool verified;
        const char* errorCode;      // in the error text when refused
    };
    const Case cases[] = {
        {"chain to configured root and intermediate", _leaf, {_root->cert, _inter->cert}, {}, false, true, nullptr},
        {"intermediate presented by the far end", _leaf, {_root->cert}, {_inter->cert}, false, true, nullptr},
        {"no path to a configured root", _leaf, {_root->cert}, {}, false, false, "errorCode=20"},
        {"expired but otherwise good", _expired, {_root->cert, _inter->cert}, {}, false, true, nullptr},
        {"not yet valid", _future, {_root->cert, _inter->cert}, {}, false, false, "errorCode=9"},
        {"self-signed far end refused", _selfSigned, {_root->cert}, {}, false, false, "errorCode=18"},
        {"self-signed far end allowed", _selfSigned, {_root->cert}, {}, true, true, nullptr},
        {"self-signed certificate configured", _selfSigned, {_selfSigned->cert}, {}, false, true, nullptr},
        {"far end presents its own root", _rogueLeaf, {_root->cert}, {_rogueRoot->cert}, false, false,
         "errorCode=19"},
        {"far end presents its own root, self-signed allowed", _rogueLeaf, {_root->cert}, {_rogueRoot->cert}, true,
         true, nullptr},
        {"leaf acting as a CA", _childOfLeaf, {_root->cert, _inter->cert}, {_leaf->cert}, false, false, nullptr},
        {"leaf acting as a CA, self-signed allowed", _childOfLeaf, {_root->cert, _inter->cert}, {_leaf->cert}, true,
         false, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string err;
        bool ok = Crypto::isCertVerifiedByCollection(c.cert->cert, &c.configured, &err, nullptr, nullptr,
                                                     &c.presented, c.allowSelfSigned);
        EXPECT_EQ(ok, c.verified) << err;
        if (!c.verified)
        {
            EXPECT_EQ(err.compare(0, 26, "X509_verify_cert returned "), 0) << err;
            if (c.errorCode != nullptr)
            {
                EXPECT_NE(err.find(c.errorCode), std::string::npos) << err;
            }
        }
    }
}

// A configured collection is the whole of what a check trusts; the platform's roots (here a bundle
// holding the unrelated root) count only where no collection is configured.
TEST_F(CryptoTlsTest, ConfiguredCollectionAloneIsTrusted)
{
    Crypto::deinitialize();
    initializeCrypto();
    std::vector<std::string> platform{_dir->file("other.pem")};
    Crypto::setCaBundles(&platform);

    TlsCertPtr toolRoot = certOf(_dir->file("root.pem"));
    TlsCertPtr toolInter = certOf(_dir->file("inter.pem"));
    TlsCertPtr toolLeaf = certOf(_dir->file("leaf.pem"));
    TlsCertPtr publicLeaf = certOf(_dir->file("public.pem"));
    ASSERT_TRUE(toolRoot && toolInter && toolLeaf && publicLeaf);

    struct Case
    {
        const char* name;
        Crypto::X509Collection_t configured;
        X509* cert;
        bool verified;
    };
    const Case cases[] = {
        {"configured chain admits its leaf", {toolRoot.get(), toolInter.get()}, toolLeaf.get(), true},
        {"configured chain refuses a public CA's leaf", {toolRoot.get(), toolInter.get()}, publicLeaf.get(), false},
        {"configured root alone refuses a public CA's leaf", {toolRoot.get()}, publicLeaf.get(), false},
        {"nothing configured: the platform's roots admit", {}, publicLeaf.get(), true},
        {"nothing configured: others are refused", {}, toolLeaf.get(), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_EQ(c.verified, Crypto::isCertVerifiedByCollection(c.cert, &c.configured, &err, nullptr, nullptr)) << err;

        // The same through a store and stack built once and kept, as a server does for its peers.
        X509_STORE* store = nullptr;
        STACK_OF(X509)* stack = nullptr;
        ASSERT_TRUE(Crypto::getVerificationStoreForCollection(&c.configured, nullptr, &store, &stack));
        EXPECT_EQ(c.verified, Crypto::isCertVerifiedByCollection(c.cert, nullptr, &err, store, stack)) << err;
        X509_STORE_free(store);
        sk_X509_free(stack);
    }

    std::vector<std::string> none;
    Crypto::setCaBundles(&none);
}

TEST_F(CryptoTlsTest, ProvidedStoreAndStackAreUsedAndKept)
{
    Crypto::X509Collection_t configured{_root->cert, _inter->cert, _selfSigned->cert};
    X509_STORE* store = nullptr;
    STACK_OF(X509)* stack = nullptr;
    ASSERT_TRUE(Crypto::getVerificationStoreForCollection(&configured, nullptr, &store, &stack));
    EXPECT_EQ(sk_X509_num(stack), 0) << "CA and self-issued certificates are trusted, not intermediates";

    Crypto::X509Collection_t presented{_rogueRoot->cert};
    for (int round = 0; round < 2; round++)
    {
        std::string err;
        EXPECT_TRUE(Crypto::isCertVerifiedByCollection(_leaf->cert, nullptr, &err, store, stack)) << err;
        EXPECT_FALSE(Crypto::isCertVerifiedByCollection(_rogueLeaf->cert, nullptr, &err, store, stack, &presented));
    }
    EXPECT_EQ(sk_X509_num(stack), 0) << "presented certificates never join the caller's stack";

    Crypto::X509Collection_t leafOnly{_leaf->cert};
    X509_STORE* store2 = nullptr;
    STACK_OF(X509)* stack2 = nullptr;
    ASSERT_TRUE(Crypto::getVerificationStoreForCollection(&leafOnly, nullptr, &store2, &stack2));
    EXPECT_EQ(sk_X509_num(stack2), 1) << "a configured end-entity certificate is only an intermediate";

    EXPECT_FALSE(Crypto::getVerificationStoreForCollection(nullptr, nullptr, &store2, &stack2));
    X509_STORE_free(store);
    sk_X509_free(stack);
    X509_STORE_free(store2);
    sk_X509_free(stack2);
}

TEST_F(CryptoTlsTest, VerifyCallbackOverridesOnlyFormAndTime)
{
    struct Case { int error; bool allowSelfSigned; int expected; };
    const Case cases[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED, false, 1},
        {X509_V_ERR_CRL_NOT_YET_VALID, false, 1},
        {X509_V_ERR_CRL_HAS_EXPIRED, false, 1},
        {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, false, 1},
        {X509_V_ERR_NO_EXPLICIT_POLICY, false, 1},
        {X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY, false, 1},
        {X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA, false, 1},
        {X509_V_ERR_CA_CERT_MISSING_KEY_USAGE, false, 1},
        {X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3, false, 1},
        {X509_V_ERR_CERT_NOT_YET_VALID, false, 0},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false, 0},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, false, 0},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false, 0},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, true, 1},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, false, 0},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, true, 1},
        {X509_V_ERR_PATH_LENGTH_EXCEEDED, true, 0},
        {X509_V_ERR_INVALID_PURPOSE, true, 0},
        {X509_V_ERR_INVALID_NON_CA, true, 0},
        {X509_V_ERR_INVALID_CA, true, 0},
        {X509_V_ERR_EC_KEY_EXPLICIT_PARAMS, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.error) + (c.allowSelfSigned ? " with self-signed allowed" : ""));
        X509_STORE* store = X509_STORE_new();
        Crypto::setStoreAllowsSelfSigned(store, c.allowSelfSigned);
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, _leaf->cert, nullptr), 1);
        X509_STORE_CTX_set_error(ctx, c.error);
        EXPECT_EQ(Crypto::x509_verification_callback(0, ctx), c.expected);
        EXPECT_EQ(Crypto::x509_verification_callback(1, ctx), 1) << "OpenSSL's acceptance stands";
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
}

TEST_F(CryptoTlsTest, ContextsNeverGoBelowTls12)
{
    for (const SSL_METHOD* m : {TLS_method(), TLS_server_method(), TLS_client_method()})
    {
        CtxPtr ctx = makeCtx(m);
        ASSERT_TRUE(ctx);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), 0) << "no upper limit";
    }
    EXPECT_EQ(Crypto::createSslCtx(nullptr), nullptr);
}

TEST_F(CryptoTlsTest, CertificateLoadingIntoContexts)
{
    struct Case { const char* name; std::string cert; std::string key; bool ok; int extraChain; const char* error; };
    const Case cases[] = {
        {"three-certificate chain", _toolChainPem, _toolLeafKey, true, 2, nullptr},
        {"single certificate", _toolLeafPem, _toolLeafKey, true, 0, nullptr},
        {"certificate without key", _toolLeafPem, "", true, 0, nullptr},
        {"key of another certificate", _toolLeafPem, _leaf->keyPem, false, 0, nullptr},
        {"garbage certificate", "not a certificate", _toolLeafKey, false, 0, "PEM_read_bio_X509() failed"},
        {"garbage key", _toolLeafPem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false, 0,
         "PEM_read_bio_PrivateKey() failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CtxPtr ctx = makeCtx(TLS_server_method());
        std::string err;
        EXPECT_EQ(Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), c.cert.c_str(), c.key.c_str(), err), c.ok) << err;
        if (c.ok)
        {
            STACK_OF(X509)* extra = nullptr;
            SSL_CTX_get_extra_chain_certs_only(ctx.get(), &extra);
            EXPECT_EQ(extra ? sk_X509_num(extra) : 0, c.extraChain);
        }
        else
        {
            EXPECT_FALSE(err.empty());
            if (c.error != nullptr)
            {
                EXPECT_EQ(err, c.error);
            }
        }
        ERR_clear_error();
    }

    std::vector<uint8_t> p12 = readBinaryFile(_dir->file("leaf.p12"));
    ByteArray ba(p12.data(), p12.size());
    struct P12Case { const char* name; const ByteArray* bytes; const char* password; const char* error; };
    ByteArray garbage(reinterpret_cast<const uint8_t*>("garbage"), 7);
    const P12Case p12Cases[] = {
        {"right password", &ba, "pw", nullptr},
        {"wrong password", &ba, "wrong", "PKCS12_parse() failed"},
        {"not PKCS#12", &garbage, "pw", "d2i_PKCS12_bio() failed"},
    };
    for (const P12Case& c : p12Cases)
    {
        SCOPED_TRACE(c.name);
        CtxPtr ctx = makeCtx(TLS_server_method());
        std::string err;
        EXPECT_EQ(Crypto::loadTlsCtxCertificateP12FromByteArray(ctx.get(), *c.bytes, c.password, err), c.error == nullptr);
        if (c.error != nullptr)
        {
            EXPECT_EQ(err, c.error);
        }
        ERR_clear_error();
    }
}

// Our server context with the chain in its certificate text, checked by "openssl s_client".
TEST_F(CryptoTlsTest, ServerChainPassesTheToolsVerification)
{
    struct Case { const char* name; std::string certText; const char* caFile; bool verified; };
    const Case cases[] = {
        {"full chain, tool trusts our root", _toolChainPem, "root.pem", true},
        {"leaf alone, no path for the tool", _toolLeafPem, "root.pem", false},
        {"full chain, tool trusts another root", _toolChainPem, "other.pem", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CtxPtr ctx = makeCtx(TLS_server_method());
        std::string err;
        ASSERT_TRUE(Crypto::loadTlsCtxCertificateFromBuffers(ctx.get(), c.certText.c_str(), _toolLeafKey.c_str(), err))
            << err;

        int port = 0;
        int lfd = listenOnLoopback(&port);
        ASSERT_GE(lfd, 0);
        int acceptRc = 0;
        std::thread server([&] {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1)
                return;
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                return;
            setIoTimeouts(fd);
            SSL* ssl = SSL_new(ctx.get());
            SSL_set_fd(ssl, fd);
            acceptRc = SSL_accept(ssl);
            if (acceptRc == 1)
                SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
        });

        std::string out;
        int rc = run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                         _dir->file(c.caFile) + " -verify_return_error < /dev/null",
                     &out);
        server.join();
        close(lfd);
        ERR_clear_error();

        if (c.verified)
        {
            EXPECT_EQ(rc, 0) << out;
            EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
            EXPECT_EQ(acceptRc, 1);
        }
        else
        {
            EXPECT_NE(rc, 0) << out;
            EXPECT_NE(acceptRc, 1);
        }
    }
}

// Our client context, trusting the roots of the configured bundle, against "openssl s_server".
TEST_F(CryptoTlsTest, ClientWithBundleRootsConnectsToTheTool)
{
    struct Case { const char* name; const char* bundle; bool connects; };
    const Case cases[] = {
        {"bundle holds the server's root", "root.pem", true},
        {"bundle holds another root", "other.pem", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Crypto::deinitialize();
        initializeCrypto();
        std::vector<std::string> bundles{_dir->file(c.bundle)};
        Crypto::setCaBundles(&bundles);

        OpensslServer server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", _dir->file("leaf.pem"),
                              "-key", _dir->file("leaf.key"), "-cert_chain", _dir->file("inter.pem"), "-naccept",
                              "1"});
        ASSERT_GT(server.port(), 0);

        CtxPtr ctx = makeCtx(TLS_client_method());
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, Crypto::x509_verification_callback);
        Crypto::appendCachedCaCertificates(SSL_CTX_get_cert_store(ctx.get()));

        int fd = connectToLoopback(server.port());
        ASSERT_GE(fd, 0);
        setIoTimeouts(fd);
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        int rc = SSL_connect(ssl);
        EXPECT_EQ(rc == 1, c.connects) << "verify result " << SSL_get_verify_result(ssl) << " " << ERR_error_string(ERR_peek_error(), nullptr);
        if (rc == 1)
        {
            EXPECT_EQ(SSL_get_verify_result(ssl), X509_V_OK);
            EXPECT_GE(SSL_version(ssl), TLS1_2_VERSION);
            SSL_shutdown(ssl);
        }
        else
        {
            EXPECT_NE(SSL_get_verify_result(ssl), X509_V_OK) << "refused for its certificate, not for the link";
        }
        SSL_free(ssl);
        close(fd);
        ERR_clear_error();
    }
}
