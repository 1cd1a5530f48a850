"""Loopback ports for the servers that Python tests start as programs."""
import random
import socket


def _free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return None
        return s.getsockname()[1]


def free_server_port():
    """A loopback port that was free a moment ago, for a server a test starts.

    It lies below the range the kernel hands out as the local port of every
    outgoing connection (and of a bind to port 0): a port from that range can
    be taken by any client on the machine between this call and the server's
    bind, and the server then fails with "Address already in use"."""
    first = 10000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_first = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_first = 32768
    if ephemeral_first - first >= 1000:
        pick = random.SystemRandom()
        for _ in range(100):
            port = _free(pick.randrange(first, ephemeral_first))
            if port:
                return port
    return _free(0)
