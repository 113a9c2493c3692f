#!/usr/bin/python3
"""A grpcio client of the phone's video server, for tests and benchmarks.

  glimmet_client.py SOCKET unary METHOD
      prints {"result": N} (or {"code": NAME} on failure)
  glimmet_client.py SOCKET stream [--count N] [--out FILE] [--idr-at K]
                                  [--write-at K PATH TEXT [--write-delay S]] [--end-at K] [--cancel-at K]
                                  [--end-after-restart K] [--pause K S [--end-in-pause S]]
      reads the stream; prints one JSON line per message and a last line
      {"status": CODE}; --out collects the "data" bytes; after message K it asks
      for a key frame, writes TEXT to PATH (S seconds later with --write-delay),
      calls onEnd or cancels the call; --end-after-restart calls onEnd K
      messages after the second codec configuration (the capture's restart)
      and prints {"end_result": N, "restart_at": INDEX}. --pause stops reading after message K
      for S seconds, with a small fixed stream window so that the server's
      writes soon wait; --end-in-pause calls onEnd on a connection of its own S
      seconds into the pause, prints {"end_result": N, "answered_s": T} and
      ends the pause.
  glimmet_client.py SOCKET stall
      starts a stream (without a deadline) and never reads it; prints
      {"streaming": true} once the response headers came (the server sends them
      with its first message), then waits until its standard input closes.
"""
import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.environ.get("GLIMMET_PB2_DIR", os.path.dirname(os.path.abspath(__file__))))
import grpc  # noqa: E402
import glimmet_pb2 as pb  # noqa: E402


CODEC_DATA = 8  # the flag of a buffer that holds the codec configuration


def nal_types(data):
    types = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(data):
            return types
        types.append(data[i + 3] & 0x1F)
        i += 3


def unary(channel, method):
    call = channel.unary_unary("/GlimmetService/" + method, request_serializer=pb.Empty.SerializeToString,
                               response_deserializer=pb.ReplyEndMessage.FromString)
    return call(pb.Empty(), timeout=10).result


def write_file(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def pause(socket, seconds, end_after):
    """Reads nothing for `seconds`; with `end_after`, onEnd from another
    connection that many seconds in, and the pause ends once it is answered."""
    answered = threading.Event()

    def end():
        other = grpc.insecure_channel("unix-abstract:" + socket)
        sent = time.monotonic()
        try:
            result = unary(other, "onEnd")
        except grpc.RpcError as e:
            result = e.code().name
        print(json.dumps({"end_result": result, "answered_s": round(time.monotonic() - sent, 3)}), flush=True)
        other.close()
        answered.set()

    timer = threading.Timer(end_after, end) if end_after is not None else None
    if timer:
        timer.start()
    answered.wait(seconds)
    if timer:
        timer.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("socket")
    sub = parser.add_subparsers(dest="command", required=True)
    u = sub.add_parser("unary")
    u.add_argument("method")
    s = sub.add_parser("stream")
    s.add_argument("--count", type=int, default=0)
    s.add_argument("--out")
    s.add_argument("--idr-at", type=int, default=-1)
    s.add_argument("--write-at", nargs=3, metavar=("K", "PATH", "TEXT"))
    s.add_argument("--write-delay", type=float, default=0)
    s.add_argument("--pause", nargs=2, type=float, metavar=("K", "S"))
    s.add_argument("--end-in-pause", type=float)
    s.add_argument("--end-at", type=int, default=-1)
    s.add_argument("--cancel-at", type=int, default=-1)
    s.add_argument("--end-after-restart", type=int)
    s.add_argument("--quiet", action="store_true")
    s.add_argument("--log", help="one line per message: received_us size flags")
    sub.add_parser("stall")
    args = parser.parse_args()

    # A fixed stream window (no growth by bandwidth probing), so that the
    # server's writes wait soon once the client stops reading.
    small_window = [("grpc.http2.bdp_probe", 0), ("grpc.http2.lookahead_bytes", 65536)]
    pausing = args.command == "stream" and args.pause
    channel = grpc.insecure_channel("unix-abstract:" + args.socket,
                                    options=small_window if pausing or args.command == "stall" else None)
    if args.command == "unary":
        try:
            print(json.dumps({"result": unary(channel, args.method)}))
        except grpc.RpcError as e:
            print(json.dumps({"code": e.code().name}))
        return

    start = channel.unary_stream("/GlimmetService/onStart", request_serializer=pb.Empty.SerializeToString,
                                 response_deserializer=pb.ReplyMessage.FromString)
    if args.command == "stall":
        call = start(pb.Empty())
        call.initial_metadata()
        print(json.dumps({"streaming": True}), flush=True)
        sys.stdin.read()
        call.cancel()
        channel.close()
        return
    call = start(pb.Empty(), timeout=60)
    out = open(args.out, "wb") if args.out else None
    log = open(args.log, "w") if args.log else None
    index = 0
    configurations = 0
    restart_at = None
    status = "OK"
    try:
        for message in call:
            payload = message.payload
            data = payload["data"].val_bytes
            if out:
                out.write(data)
            if log:
                log.write("%d %d %d\n" % (time.time_ns() // 1000, len(data), payload["flags"].val_int))
            record = {
                "index": index,
                "keys": sorted(payload.keys()),
                "kinds": {k: payload[k].WhichOneof("values") for k in payload.keys()},
                "fields": [f.name for f, _ in message.ListFields()],
                "size": len(data),
                "len": payload["len"].val_int,
                "flags": payload["flags"].val_int,
                "pts": payload["pts"].val_int,
                "received_us": time.time_ns() // 1000,
                "nals": nal_types(data),
            }
            if not args.quiet:
                print(json.dumps(record), flush=True)
            if index == args.idr_at:
                sent_ms = time.time_ns() // 1000000
                result = unary(channel, "onRequestIDRFrame")
                ack_ms = time.time_ns() // 1000000
                print(json.dumps({"idr_result": result, "after": index, "sent_ms": sent_ms, "ack_ms": ack_ms}),
                      flush=True)
            if args.write_at and index == int(args.write_at[0]):
                if args.write_delay:
                    threading.Timer(args.write_delay, write_file, (args.write_at[1], args.write_at[2])).start()
                else:
                    write_file(args.write_at[1], args.write_at[2])
            if pausing and index == int(args.pause[0]):
                pause(args.socket, args.pause[1], args.end_in_pause)
            if payload["flags"].val_int & CODEC_DATA:
                configurations += 1
                if configurations == 2:
                    restart_at = index
            restarted = args.end_after_restart is not None and restart_at is not None
            if index == args.end_at or (restarted and index == restart_at + args.end_after_restart):
                # From another thread, as a second client of the same server would.
                result = {}
                t = threading.Thread(target=lambda: result.update(r=unary(channel, "onEnd")))
                t.start()
                t.join()
                ended = {"end_result": result.get("r")}
                if restarted:
                    ended["restart_at"] = restart_at
                print(json.dumps(ended), flush=True)
            if index == args.cancel_at:
                call.cancel()
            index += 1
            if args.count and index >= args.count:
                call.cancel()
                status = "CANCELLED"
                break
    except grpc.RpcError as e:
        status = e.code().name
    if out:
        out.close()
    if log:
        log.close()
    print(json.dumps({"status": status, "messages": index}), flush=True)


if __name__ == "__main__":
    main()
