"""Ports for servers a test starts on 127.0.0.1."""

import random
import socket

# Below the kernel's ephemeral range (32768 and up by default): a port picked here and given back
# before the server binds it can't be taken meanwhile by an outgoing connection or by another
# process's bind to port 0, as happens with the suite's tests running side by side.
FIRST = 20000
COUNT = 10000


def _free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port():
    """A port free for TCP and UDP on 127.0.0.1 just now."""
    pick = random.SystemRandom()
    for _ in range(500):
        port = FIRST + pick.randrange(COUNT)
        if _free(port):
            return port
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
