"""A SAMP hub and a second client for the tests, on loopback, driven line by line.

Run with HOME set to a temporary folder: the hub writes its lock file there. Reads one
command per line on standard input and answers each with one JSON line:
  start_hub                  start astropy's hub (Standard Profile only)
  connect                    register the peer client, listening for table.load.votable
                             and coord.pointAt.sky
  clients                    every other client's metadata and subscriptions
  wait MTYPE SECONDS         the next received MTYPE; a table.load.votable's file is read
                             with astropy (rows, columns, the file's permission bits)
  notify ID MTYPE JSON       send MTYPE with the JSON params to client ID
  forge URL                  call receiveNotification at URL with a wrong private key
  stop_hub                   stop the hub (it tells its clients)
  quit
"""
import json
import os
import queue
import stat
import sys
import urllib.parse
import warnings
import xmlrpc.client

warnings.simplefilter("ignore")
# Answers go to the real standard output; astropy's own messages to standard error.
ANSWERS = sys.stdout
sys.stdout = sys.stderr
from astropy.samp import SAMPHubServer, SAMPIntegratedClient  # noqa: E402
from astropy.io.votable import parse_single_table  # noqa: E402

hub = None
client = None
received = queue.Queue()


def on_notification(private_key, sender_id, mtype, params, extra):
    received.put((mtype, sender_id, params))


def on_call(private_key, sender_id, msg_id, mtype, params, extra):
    received.put((mtype, sender_id, params))
    client.reply(msg_id, {"samp.status": "samp.ok", "samp.result": {}})


def answer(obj):
    ANSWERS.write(json.dumps(obj) + "\n")
    ANSWERS.flush()


def read_table(url):
    path = urllib.parse.unquote(urllib.parse.urlparse(url).path)
    table = parse_single_table(path).to_table()
    cols = list(table.colnames)
    rows = []
    for r in table:
        rows.append({c: (None if getattr(r[c], "mask", False) is True else str(r[c])) for c in cols})
    return {"rows": len(table), "columns": cols, "cells": rows,
            "mode": oct(stat.S_IMODE(os.stat(path).st_mode)),
            "folder_mode": oct(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode))}


def main():
    global hub, client
    for line in sys.stdin:
        parts = line.strip().split(" ", 3)
        if not parts or not parts[0]:
            continue
        cmd = parts[0]
        try:
            if cmd == "start_hub":
                hub = SAMPHubServer(web_profile=False, mode="single", addr="127.0.0.1")
                hub.start()
                answer({"ok": True})
            elif cmd == "connect":
                client = SAMPIntegratedClient(name="peer", description="test peer")
                client.connect()
                for mtype in ("table.load.votable", "coord.pointAt.sky"):
                    client.bind_receive_notification(mtype, on_notification)
                    client.bind_receive_call(mtype, on_call)
                answer({"ok": True, "id": client.get_public_id()})
            elif cmd == "clients":
                out = {}
                for cid in client.get_registered_clients():
                    out[cid] = {"metadata": client.get_metadata(cid),
                                "subscriptions": client.get_subscriptions(cid)}
                answer({"ok": True, "clients": out})
            elif cmd == "wait":
                mtype, seconds = parts[1], float(parts[2])
                while True:
                    try:
                        got, sender, params = received.get(timeout=seconds)
                    except queue.Empty:
                        answer({"ok": False, "error": "nothing received"})
                        break
                    if got != mtype:
                        continue
                    out = {"ok": True, "sender": sender, "params": params}
                    if mtype == "table.load.votable":
                        out["table"] = read_table(params["url"])
                    answer(out)
                    break
            elif cmd == "notify":
                cid, mtype, params = parts[1], parts[2], json.loads(parts[3])
                client.notify(cid, {"samp.mtype": mtype, "samp.params": params})
                answer({"ok": True})
            elif cmd == "forge":
                proxy = xmlrpc.client.ServerProxy(parts[1])
                try:
                    proxy.samp.client.receiveNotification(
                        "not-the-key", "c99",
                        {"samp.mtype": "table.highlight.row", "samp.params": {"table-id": "pelorn-table-1", "row": "0"}})
                    answer({"ok": True, "fault": False})
                except xmlrpc.client.Fault as e:
                    answer({"ok": True, "fault": True, "text": e.faultString})
            elif cmd == "stop_hub":
                if client is not None and client.is_connected:
                    client.disconnect()
                hub.stop()
                answer({"ok": True})
            elif cmd == "quit":
                answer({"ok": True})
                break
            else:
                answer({"ok": False, "error": "unknown command " + cmd})
        except Exception as e:  # the test reads the failure
            answer({"ok": False, "error": "%s: %s" % (type(e).__name__, e)})
    os._exit(0)


if __name__ == "__main__":
    main()
