"""Forwards TCP connections on 127.0.0.1 to an abstract Unix socket, as the
device tool's port forward does for the phone's video server.

    abstract_forward.py NAME

Prints the local port on a line of its own, then forwards until killed.
"""

import ctypes
import signal
import socket
import sys
import threading


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for sock in (source, target):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    # Goes with the test that started it, also when that one is killed.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    name = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        phone = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            phone.connect("\0" + name)
        except OSError:
            client.close()
            continue
        for source, target in ((client, phone), (phone, client)):
            threading.Thread(target=pump, args=(source, target), daemon=True).start()


if __name__ == "__main__":
    main()
