"""The video service on a real gRPC server (grpcio), with a generic handler.

    grpc_video_server.py MODE LOG

Prints its port, then serves until killed. "onStart" streams access units
1..5 (unit k: 1000 * k bytes of the value k); in MODE "end" the call then ends
with status OK, in MODE "abort" it fails with UNAVAILABLE and the message
"screen locked" before any message, and in MODE "wait" it sends unit 2 only
once asked for a key frame and keeps the stream open until "onEnd". Every call is appended to LOG as a JSON line with its metadata.
"""

import ctypes
import json
import signal
import sys
import threading
from concurrent import futures

import grpc

import glimmet_pb2


def main():
    # Goes with the test that started it, also when that one is killed.
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    mode, log = sys.argv[1], sys.argv[2]
    lock = threading.Lock()
    ended = threading.Event()
    asked = threading.Event()

    def record(method, context):
        with lock, open(log, "a") as out:
            metadata = [[k, v] for k, v in context.invocation_metadata()]
            out.write(json.dumps({"method": method, "metadata": metadata}) + "\n")

    def on_start(request, context):
        record("onStart", context)
        if mode == "abort":
            context.abort(grpc.StatusCode.UNAVAILABLE, "screen locked")
        for k in range(1, 6):
            message = glimmet_pb2.ReplyMessage()
            data = bytes([k]) * (1000 * k)
            message.payload["data"].val_bytes = data
            message.payload["len"].val_int = len(data)
            message.payload["flags"].val_int = 0
            message.payload["pts"].val_int = 0
            yield message
            if mode == "wait" and k == 1:
                asked.wait(10)
        if mode == "wait":
            ended.wait(10)

    def on_end(request, context):
        record("onEnd", context)
        ended.set()
        return glimmet_pb2.ReplyEndMessage(result=5)

    def on_idr(request, context):
        record("onRequestIDRFrame", context)
        asked.set()
        return glimmet_pb2.ReplyEndMessage(result=0)

    empty = glimmet_pb2.Empty.FromString
    end = glimmet_pb2.ReplyEndMessage.SerializeToString
    handler = grpc.method_handlers_generic_handler("GlimmetService", {
        "onStart": grpc.unary_stream_rpc_method_handler(
            on_start, request_deserializer=empty,
            response_serializer=glimmet_pb2.ReplyMessage.SerializeToString),
        "onEnd": grpc.unary_unary_rpc_method_handler(
            on_end, request_deserializer=empty, response_serializer=end),
        "onRequestIDRFrame": grpc.unary_unary_rpc_method_handler(
            on_idr, request_deserializer=empty, response_serializer=end),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(port, flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
