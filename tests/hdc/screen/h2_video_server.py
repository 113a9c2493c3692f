"""A scriptable HTTP/2 server standing in for the phone's video server.

    h2_video_server.py SCENARIO LOG [ARG]

Listens on 127.0.0.1, prints its port on a line of its own, then serves one
connection after another with the scenario named SCENARIO (one function below
per scenario, called once per connection with the connection's number). Every
connection and every complete request (path, header list in order, body in
hex) is appended to LOG as a JSON line, flushed before the request is answered.
Unary calls ("onEnd", "onRequestIDRFrame") are answered as the real server
does unless the scenario says otherwise.
"""

import ctypes
import json
import signal
import socket
import sys
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

import glimmet_pb2

GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]
OK_TRAILERS = [("grpc-status", "0")]
MAX_MESSAGE = 8 * 1024 * 1024


def grpc_message(body, flag=0, length=None):
    if length is None:
        length = len(body)
    return bytes([flag]) + length.to_bytes(4, "big") + body


def reply(payload):
    """A ReplyMessage from {key: (member, value)}."""
    message = glimmet_pb2.ReplyMessage()
    for key, (member, value) in payload.items():
        setattr(message.payload[key], member, value)
    return message.SerializeToString()


def frame(data):
    """A stream message as the real server builds it."""
    return grpc_message(reply({
        "data": ("val_bytes", data), "len": ("val_int", len(data)),
        "flags": ("val_int", 8), "pts": ("val_int", int(time.time() * 1000))}))


def unit(number, size=64):
    """Access unit `number`: recognisable bytes."""
    return bytes([number % 256]) * size


class Peer:
    def __init__(self, sock, log, number):
        self.sock = sock
        self.log = log
        self.number = number
        config = h2.config.H2Configuration(client_side=False, header_encoding=None)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.requests = {}  # stream id -> {"path", "headers", "body"}
        self.done = []      # complete requests, oldest first
        self.unary_status = {}  # path -> status to answer instead of 200
        self.closed = False
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def write(self, entry):
        with open(self.log, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def pump(self, timeout=None):
        """Handles what the client sent within `timeout`; False once it closed."""
        if self.closed:
            return False
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                headers = [[k.decode(), v.decode()] for k, v in event.headers]
                path = dict(headers)[":path"]
                self.requests[event.stream_id] = {"path": path, "headers": headers, "body": b""}
            elif isinstance(event, h2.events.DataReceived):
                self.requests[event.stream_id]["body"] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                request = self.requests[event.stream_id]
                self.write({"event": "request", "path": request["path"],
                            "headers": request["headers"], "body": request["body"].hex()})
                request["id"] = event.stream_id
                self.done.append(request)
                if not request["path"].endswith("/onStart"):
                    self.answer_unary(event.stream_id, request["path"])
        self.flush()
        return True

    def answer_unary(self, stream_id, path):
        status = self.unary_status.get(path, 200)
        if status is None:
            return
        if status != 200:
            self.conn.send_headers(stream_id, [(":status", str(status))], end_stream=True)
            return
        self.conn.send_headers(stream_id, GRPC_HEADERS)
        self.conn.send_data(stream_id, grpc_message(glimmet_pb2.ReplyEndMessage(result=0).SerializeToString()))
        self.conn.send_headers(stream_id, OK_TRAILERS, end_stream=True)

    def wait_request(self, path, timeout=None):
        """The stream id of the next complete request for `path`; None after `timeout` s."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            for request in self.done:
                if request["path"] == path and not request.get("taken"):
                    request["taken"] = True
                    return request["id"]
            left = None
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
            if not self.pump(left):
                raise SystemExit(0)

    def start(self):
        return self.wait_request("/GlimmetService/onStart")

    def send(self, stream_id, data, end=False):
        """DATA frames as large as flow control and the frame size allow."""
        while True:
            window = min(self.conn.local_flow_control_window(stream_id),
                         self.conn.max_outbound_frame_size)
            if window == 0 and data:
                if not self.pump():
                    raise SystemExit(0)
                continue
            chunk, data = data[:window], data[window:]
            self.conn.send_data(stream_id, chunk, end_stream=end and not data)
            self.flush()
            if not data:
                return

    def frames(self, stream_id, pieces, pause=0.02):
        """Each piece in a DATA frame and a TCP write of its own."""
        for piece in pieces:
            self.conn.send_data(stream_id, piece)
            self.flush()
            time.sleep(pause)

    def headers(self, stream_id, headers=GRPC_HEADERS, end=False):
        self.conn.send_headers(stream_id, headers, end_stream=end)
        self.flush()

    def trailers(self, stream_id, trailers=OK_TRAILERS):
        self.conn.send_headers(stream_id, trailers, end_stream=True)
        self.flush()

    def serve(self):
        """Answers unary calls until the client goes."""
        while self.pump():
            pass


# Scenarios: fn(peer, arg). The first request's headers and body are logged by `start`.

def stream(peer, arg):
    """Access units 1..N (N = arg, default 3), then the stream stays open."""
    sid = peer.start()
    peer.headers(sid)
    for number in range(1, int(arg or 3) + 1):
        peer.send(sid, frame(unit(number)))


def burst(peer, arg):
    """Access units 1..N (N = arg) in one DATA frame, then the stream stays open."""
    sid = peer.start()
    peer.headers(sid)
    peer.frames(sid, [b"".join(frame(unit(number)) for number in range(1, int(arg) + 1))])


def status(peer, arg):
    sid = peer.start()
    peer.headers(sid, [(":status", arg)], end=True)


def late_headers(peer, arg):
    """Response headers only after `arg` seconds."""
    sid = peer.start()
    time.sleep(float(arg))
    peer.headers(sid)
    peer.send(sid, frame(unit(1)))


def no_headers(peer, arg):
    peer.start()


def end_ok(peer, arg):
    """Headers, no message, trailers with status 0 (and a grpc-message = arg)."""
    sid = peer.start()
    peer.headers(sid)
    trailers = OK_TRAILERS + ([("grpc-message", arg.encode("utf-8"))] if arg else [])
    peer.trailers(sid, trailers)


def trailers_only(peer, arg):
    """One HEADERS frame that ends the stream, as gRPC answers an early failure."""
    sid = peer.start()
    peer.headers(sid, GRPC_HEADERS + [("grpc-status", "14"), ("grpc-message", arg)], end=True)


def fillers(count):
    """`count` copies of one 4,000-byte field: HPACK sends each copy after the
    first as an index of a byte or two."""
    return [("x-filler", "f" * 4000)] * count


def big_trailers(peer, arg):
    """Unit 1, then trailers with a grpc-message and `arg` copies of a large field."""
    sid = peer.start()
    peer.headers(sid)
    peer.send(sid, frame(unit(1)))
    peer.trailers(sid, OK_TRAILERS + [("grpc-message", "capture stopped")] + fillers(int(arg)))


def big_trailers_only(peer, arg):
    """A trailers-only answer with `arg` copies of a large field."""
    sid = peer.start()
    peer.headers(sid, GRPC_HEADERS + [("grpc-status", "14"), ("grpc-message", "screen locked")]
                 + fillers(int(arg)), end=True)


def reset(peer, arg):
    """A frame, then RST_STREAM with the error code `arg`."""
    sid = peer.start()
    peer.headers(sid)
    peer.send(sid, frame(unit(1)))
    peer.conn.reset_stream(sid, int(arg))
    peer.flush()


def goaway(peer, arg):
    """A frame, GOAWAY with the error code `arg` (the stream stays), then the
    server stops writing and reads until the client goes."""
    sid = peer.start()
    peer.headers(sid)
    peer.send(sid, frame(unit(1)))
    peer.conn.close_connection(error_code=int(arg), last_stream_id=sid)
    peer.flush()
    peer.sock.shutdown(socket.SHUT_WR)
    while peer.sock.recv(65536):
        pass
    peer.closed = True


def compressed(peer, arg):
    sid = peer.start()
    peer.headers(sid)
    peer.send(sid, grpc_message(reply({"data": ("val_bytes", b"x")}), flag=1))


def announce(peer, arg):
    """Only the 5-byte header of a message of `arg` bytes; the body never comes."""
    sid = peer.start()
    peer.headers(sid)
    peer.send(sid, grpc_message(b"", length=int(arg)))


def largest(peer, arg):
    """A message of exactly 8 MiB, then access unit 2."""
    sid = peer.start()
    peer.headers(sid)
    size = MAX_MESSAGE - 64
    while True:
        body = reply({"data": ("val_bytes", unit(7, size)), "len": ("val_int", size)})
        if len(body) == MAX_MESSAGE:
            break
        size += MAX_MESSAGE - len(body)
    peer.send(sid, grpc_message(body))
    peer.send(sid, frame(unit(2)))


def payloads(peer, arg):
    """Messages with odd payloads, each followed by nothing else; see the test's table."""
    sid = peer.start()
    peer.headers(sid)
    cases = {
        "len_equal": {"data": ("val_bytes", b"abc"), "len": ("val_int", 3)},
        "len_differs": {"data": ("val_bytes", b"abc"), "len": ("val_int", 4)},
        "len_negative": {"data": ("val_bytes", b"abc"), "len": ("val_int", -3)},
        "len_double": {"data": ("val_bytes", b"abc"), "len": ("val_double", 4.0)},
        "len_string": {"data": ("val_bytes", b"abc"), "len": ("val_string", "4")},
        "data_only": {"data": ("val_bytes", b"abc")},
        "no_data": {"len": ("val_int", 0)},
        "data_string": {"data": ("val_string", "abc")},
        "data_empty": {"data": ("val_bytes", b""), "len": ("val_int", 0)},
    }
    if arg == "not_protobuf":
        peer.send(sid, grpc_message(b"\xff\xff\xff"))
    elif arg == "bad_utf8":
        # Field 1 (string "data") holding bytes that are not UTF-8.
        peer.send(sid, grpc_message(b"\x0a\x02\xc3\x28"))
    else:
        peer.send(sid, grpc_message(reply(cases[arg])))


def framing(peer, arg):
    """Unit 1 split over three DATA frames; units 2, 3 and 4 packed into one."""
    sid = peer.start()
    peer.headers(sid)
    first = frame(unit(1, 1000))
    peer.frames(sid, [first[:3], first[3:500], first[500:]])
    peer.frames(sid, [frame(unit(2)) + frame(unit(3, 10)) + frame(unit(4, 300))])
    # A header split from its message, and a message split in its header.
    fifth, sixth = frame(unit(5)), frame(unit(6))
    peer.frames(sid, [fifth[:5], fifth[5:] + sixth[:2], sixth[2:]])


def keyframes(peer, arg):
    """Unit 1; unit 2 once a key frame is asked for; unit 3 after the next
    request or `arg` seconds."""
    sid = peer.start()
    peer.headers(sid)
    peer.send(sid, frame(unit(1)))
    peer.wait_request("/GlimmetService/onRequestIDRFrame")
    peer.send(sid, frame(unit(2)))
    peer.wait_request("/GlimmetService/onRequestIDRFrame", float(arg))
    peer.send(sid, frame(unit(3)))


def idr_refused(peer, arg):
    """Key-frame requests answered with 404; the stream goes on."""
    peer.unary_status["/GlimmetService/onRequestIDRFrame"] = 404
    sid = peer.start()
    peer.headers(sid)
    peer.send(sid, frame(unit(1)))
    peer.wait_request("/GlimmetService/onRequestIDRFrame")
    peer.send(sid, frame(unit(2)))


def unary_silent(peer, arg):
    """Frames flow; "onEnd" is never answered."""
    peer.unary_status["/GlimmetService/onEnd"] = None
    sid = peer.start()
    peer.headers(sid)
    peer.send(sid, frame(unit(1)))


def first_fails(peer, arg):
    """Connections before number `arg` answer 503; from then on a stream of units."""
    if peer.number < int(arg):
        status(peer, "503")
    else:
        stream(peer, "2")


def frame_then_reset(peer, arg):
    reset(peer, "2")


SCENARIOS = {name: fn for name, fn in globals().items() if callable(fn) and fn.__module__ == "__main__"}


def main():
    # Goes with the test that started it, also when that one is killed.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    name, log = sys.argv[1], sys.argv[2]
    arg = sys.argv[3] if len(sys.argv) > 3 else ""
    scenario = SCENARIOS[name]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    number = 0
    while True:
        sock, _ = listener.accept()
        number += 1
        with open(log, "a") as out:
            out.write(json.dumps({"event": "connection", "number": number}) + "\n")
        peer = Peer(sock, log, number)
        try:
            scenario(peer, arg)
            peer.serve()
        except (SystemExit, OSError, h2.exceptions.ProtocolError):
            pass
        try:
            sock.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()
