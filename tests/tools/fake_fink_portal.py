#!/usr/bin/env python3
"""A stand-in for the broker's LSST portal on loopback, for the Data Transfer job's tests.

It speaks the Dash exchange of the portal's Data Transfer form: GET /download sets the
session cookie, GET /_dash-dependencies lists the callbacks, POST /_dash-update-component
answers the submission and the batch-log polls. Every request is appended to a JSON-lines
log (method, path, cookie, content type, body) so the test can check what was sent.

Usage: fake_fink_portal.py CONFIG_JSON LOG_FILE
Prints "PORT=<n>" once it listens; runs until killed.

Config keys (all optional):
  topic, batch_id          what the submission answers
  dependencies             JSON to answer /_dash-dependencies with (default: a realistic list)
  dependencies_raw         raw text instead
  submit_status            HTTP status of the submission answer (default 200)
  submit_response          JSON of the submission answer (default: Dash's multi-output form)
  logs                     batch-log texts, one per poll (the last one repeats); an entry
                           that is an object {"status": n, "raw": text} is sent as it is
  delays                   {path or "poll": seconds} to wait before answering
"""

import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG = json.loads(sys.argv[1])
LOG_FILE = sys.argv[2]
LOCK = threading.Lock()
POLLS = [0]
COOKIE = "fink_session=3f9a1c"

TOPIC = CONFIG.get("topic", "ftransfer_lsst_2026-12-15_123456")
BATCH_ID = CONFIG.get("batch_id", 4242)

DEFAULT_DEPENDENCIES = [
    {
        "output": "gauge_alert_number.sections",
        "inputs": [{"id": "date-range-picker", "property": "value"}],
        "state": [],
        "clientside_function": None,
    },
    {"output": "code_block.code", "inputs": [{"id": "topic_name", "property": "children"}], "state": []},
    {
        "output": "..submit_datatransfer.disabled...notification-container.sendNotifications"
        "...batch_id.children...topic_name.children..",
        "inputs": [{"id": "submit_datatransfer", "property": "n_clicks"}],
        "state": [{"id": "date-range-picker", "property": "value"}],
        "clientside_function": None,
        "prevent_initial_call": True,
    },
    {
        "output": "batch_log.children",
        "inputs": [{"id": "batch_id", "property": "children"}, {"id": "interval-component", "property": "n_intervals"}],
        "state": [],
    },
]


def default_submit_response():
    return {
        "multi": True,
        "response": {
            "submit_datatransfer": {"disabled": True},
            "notification-container": {
                "sendNotifications": [
                    {"title": "Submitted successfully", "message": f"Your topic name is: {TOPIC}.", "color": "green"}
                ]
            },
            "batch_id": {"children": BATCH_ID},
            "topic_name": {"children": TOPIC},
        },
    }


def log_answer(text):
    div = {"props": {"children": text, "style": {"whiteSpace": "pre-wrap"}}, "type": "Div",
           "namespace": "dash_html_components"}
    return {"multi": True, "response": {"batch_log": {"children": div}}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "cookie": self.headers.get("Cookie", ""),
            "content_type": self.headers.get("Content-Type", ""),
            "body": body,
        }
        with LOCK:
            with open(LOG_FILE, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def delay(self, key):
        seconds = CONFIG.get("delays", {}).get(key)
        if seconds:
            time.sleep(seconds)

    def send(self, status, text, content_type="application/json", cookie=None):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        if cookie:
            self.send_header("Set-Cookie", cookie + "; Path=/; HttpOnly")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.record(None)
        self.delay(self.path)
        if self.path == "/download":
            self.send(200, "<html><body>Fink Data Transfer</body></html>", "text/html", cookie=COOKIE)
        elif self.path == "/_dash-dependencies":
            if "dependencies_raw" in CONFIG:
                self.send(200, CONFIG["dependencies_raw"])
            else:
                self.send(200, json.dumps(CONFIG.get("dependencies", DEFAULT_DEPENDENCIES)))
        else:
            self.send(404, "not found", "text/plain")

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
        try:
            body = json.loads(raw, object_pairs_hook=lambda pairs: {"__order__": [k for k, _ in pairs], **dict(pairs)})
        except ValueError:
            body = {"__raw__": raw}
        self.record(body)
        if self.path != "/_dash-update-component":
            self.send(404, "not found", "text/plain")
            return
        if body.get("output") == "batch_log.children":
            self.delay("poll")
            with LOCK:
                index = POLLS[0]
                POLLS[0] += 1
            logs = CONFIG.get("logs", [f"Batch ID: {BATCH_ID}\nStarting...\nData available at topic: {TOPIC}\nEnd."])
            entry = logs[min(index, len(logs) - 1)]
            if isinstance(entry, dict):
                self.send(entry.get("status", 200), entry.get("raw", ""), "text/html")
            else:
                self.send(200, json.dumps(log_answer(entry)))
            return
        self.delay("submit")
        status = CONFIG.get("submit_status", 200)
        if status >= 400:
            self.send(status, "<html><title>500 Internal Server Error</title></html>", "text/html")
            return
        self.send(status, json.dumps(CONFIG.get("submit_response", default_submit_response())))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT={server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
