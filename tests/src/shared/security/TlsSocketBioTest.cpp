#include "TlsSocketBio.h"

#include "OpenSslHolders.h"

#include "ScopedThread.h"
#include "TlsTestCertificates.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

namespace
{
    // SIGPIPE as a process gets it by default for the length of a test: a write that raised it would
    // end the test program.
    class DefaultSigpipe
    {
    public:
        DefaultSigpipe()
        {
            struct sigaction dfl;
            memset(&dfl, 0, sizeof(dfl));
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            sigaction(SIGPIPE, &dfl, &_before);
        }
        ~DefaultSigpipe() { sigaction(SIGPIPE, &_before, nullptr); }

    private:
        struct sigaction _before;
    };
}

// A session over the socket shakes hands, carries data both ways and names its descriptor; once the
// peer has gone, writes fail with an error while SIGPIPE is at its default (a raised signal would have
// ended this program).
TEST(TlsSocketBio, CarriesASessionAndAWriteToAGonePeerFailsWithoutSigpipe)
{
    std::unique_ptr<TlsTest::Cert> identity = TlsTest::make({"tls-socket"});
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));

    OpenSsl::SslCtx serverCtx(SSL_CTX_new(TLS_server_method()));
    OpenSsl::SslCtx clientCtx(SSL_CTX_new(TLS_client_method()));
    ASSERT_NE(nullptr, serverCtx);
    ASSERT_NE(nullptr, clientCtx);
    ASSERT_EQ(1, SSL_CTX_use_certificate(serverCtx.get(), identity->cert));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey(serverCtx.get(), identity->key));
    OpenSsl::Ssl server(SSL_new(serverCtx.get()));
    OpenSsl::Ssl client(SSL_new(clientCtx.get()));
    ASSERT_EQ(1, TlsSocketBio::setSslFd(server.get(), fds[0]));
    ASSERT_EQ(1, TlsSocketBio::setSslFd(client.get(), fds[1]));
    EXPECT_EQ(fds[1], SSL_get_fd(client.get()));

    int accepted = 0;
    // A client that failed on the way leaves the server's end waiting to read: the shutdown ends it.
    ScopedThread serverSide([&] {
        accepted = SSL_accept(server.get());
        char buf[16] = {};
        if (accepted == 1 && SSL_read(server.get(), buf, 5) == 5 && memcmp(buf, "hello", 5) == 0)
            SSL_write(server.get(), "world", 5);
    }, [&] { shutdown(fds[1], SHUT_RDWR); });
    ASSERT_EQ(1, SSL_connect(client.get()));
    ASSERT_EQ(5, SSL_write(client.get(), "hello", 5));
    char reply[16] = {};
    EXPECT_EQ(5, SSL_read(client.get(), reply, 5));
    serverSide.join();
    EXPECT_EQ(1, accepted);
    EXPECT_EQ(0, memcmp(reply, "world", 5));

    // The peer goes without a word; the socket stays open (the session never closes it).
    server.reset();
    close(fds[0]);
    {
        DefaultSigpipe dfl;
        char block[4096] = {};
        int rc = 1;
        for (int i = 0; i < 8 && rc > 0; i++)
            rc = SSL_write(client.get(), block, sizeof(block));
        EXPECT_LE(rc, 0);
        EXPECT_EQ(SSL_ERROR_SYSCALL, SSL_get_error(client.get(), rc));
    }
    EXPECT_NE(-1, fcntl(fds[1], F_GETFD)) << "the session left its socket open";
    client.reset();
    close(fds[1]);
}
