#!/usr/bin/python3
"""A stand-in for the viewer program: reads the records of its standard input
and writes event lines chosen by the test.

Its one argument (the window name) is logged. The folder $FAKE_VIEWER_DIR
holds:
  args.json      the arguments it was started with (written at start)
  pid            its process id (written at start)
  records.jsonl  one line per record read: {"kind", "message", "frame", "payload", "json"}
                 ("payload" and "json" are the lengths of the two parts; "md5" the
                 payload's digest for video)
  events         lines that the test appends; each new line goes to standard
                 output as it is (with its line feed)
  mode           read at start: "ignore_close" keeps running after "close";
                 "stall" stops reading standard input after the first video
                 record; "close_input" closes standard input after the first
                 video record and runs on with its output open; "exit_leaving_child"
                 starts a process in the viewer's process group, without its pipes,
                 after the first video record (writing its id to
                 grandchild.pid) and exits; anything else behaves
A first video record is answered with {"event":"presented"}.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import threading
import time

folder = os.environ["FAKE_VIEWER_DIR"]
mode = ""
try:
    with open(os.path.join(folder, "mode")) as f:
        mode = f.read().strip()
except OSError:
    pass
with open(os.path.join(folder, "args.json"), "w") as f:
    json.dump(sys.argv[1:], f)
with open(os.path.join(folder, "pid"), "w") as f:
    f.write(str(os.getpid()))

out_lock = threading.Lock()


def emit(line):
    with out_lock:
        try:
            os.write(1, line)
        except OSError:
            pass


def read_exactly(count):
    data = b""
    while len(data) < count:
        chunk = os.read(0, count - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def reader():
    presented = False
    log = open(os.path.join(folder, "records.jsonl"), "a")
    try:
        while True:
            json_length, payload_length = struct.unpack(">II", read_exactly(8))
            message = json.loads(read_exactly(json_length))
            payload = read_exactly(payload_length)
            entry = {"kind": message.get("kind"), "message": message.get("message"),
                     "frame": message.get("frame"), "payload": len(payload),
                     "json": json_length}
            if message.get("kind") == "video":
                entry["md5"] = hashlib.md5(payload).hexdigest()
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")
            log.flush()
            if message.get("kind") == "video" and not presented:
                presented = True
                emit(b'{"event":"presented"}\n')
                if mode == "stall":
                    while True:
                        time.sleep(1)
                if mode == "close_input":
                    os.close(0)
                    while True:
                        time.sleep(1)
                if mode == "exit_leaving_child":
                    child = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
                    with open(os.path.join(folder, "grandchild.pid"), "w") as f:
                        f.write(str(child.pid))
                    os._exit(0)
            if message.get("kind") == "close" and mode != "ignore_close":
                os._exit(0)
    except EOFError:
        os._exit(0)


threading.Thread(target=reader, daemon=True).start()

events = os.path.join(folder, "events")
offset = 0
while True:
    try:
        with open(events, "rb") as f:
            f.seek(offset)
            data = f.read()
    except OSError:
        data = b""
    end = data.rfind(b"\n")
    if end >= 0:
        emit(data[: end + 1])
        offset += end + 1
    time.sleep(0.01)
