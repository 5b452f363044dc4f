#pragma once

#include <openssl/ssl.h>

// The socket under a TLS session, as OpenSSL's own socket BIO except that it writes with
// MSG_NOSIGNAL: a peer that has gone away costs the write an error, never a SIGPIPE, whatever
// disposition the host process gave that signal (the library leaves a host's own handler alone).
namespace TlsSocketBio
{
    // As SSL_set_fd: 1 once the session reads and writes fd (which it never closes), 0 on failure.
    int setSslFd(SSL* ssl, int fd);
}
