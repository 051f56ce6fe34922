#!/usr/bin/env python3
"""Calls one command of a running `velmora-desktop --serve` as its page does:
opens the event stream, posts the call with the run's key and prints the
answer's message ({"type":"result",...}) as one JSON line.

usage: desktop_bridge.py <port> <key> <command> <arguments as JSON>"""
import http.client
import json
import sys


def main():
    port, key, command, arguments = int(sys.argv[1]), sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    host = f"127.0.0.1:{port}"
    events = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    events.request("GET", "/__shell/events?k=" + key, headers={"Host": host})
    stream = events.getresponse()
    if stream.status != 200:
        sys.exit(f"events answered {stream.status}")

    def messages():
        while True:
            line = stream.readline()
            if not line:
                return
            line = line.decode().rstrip("\n")
            if line.startswith("data: "):
                yield json.loads(line[6:])

    incoming = messages()
    hello = next(incoming)
    call = json.dumps({"client": hello["client"], "id": 1, "cmd": command, "args": arguments})
    poster = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    poster.request("POST", "/__shell/invoke", body=call,
                   headers={"Host": host, "x-velmora-key": key, "Content-Type": "application/json"})
    posted = poster.getresponse()
    posted.read()
    if posted.status != 202:
        sys.exit(f"the call answered {posted.status}")
    for message in incoming:
        if message.get("type") == "result" and message.get("id") == 1:
            print(json.dumps(message))
            return
    sys.exit("the event stream ended without the answer")


if __name__ == "__main__":
    main()
