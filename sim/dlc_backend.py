#!/usr/bin/env python3
"""The backend's DLC endpoints: a plain HTTP/1.1 server on loopback.

It tells the three exchanges apart by the request's Content-Type:
  "application/Pyrm_CO_QuarnDlcChallengeRequest_v1+proto"       challenge (GET, no body)
  "application/Pyrm_CO_QuarnDlcDownloadRequest_v1+proto"        download (POST)
  "application/Pyrm_CO_QuarnDlcStatusFeedbackRequest_v1+proto"  feedback (POST)
reads the body by Content-Length and answers with a Content-Length on a
connection that it closes after the answer.

Bodies are proto3 messages of the package domain.backend.proto, built here
from their field tables (all fields strings):
  PyrmCTQuarnDlcChallengeResponseV1       1 morrik_challenge
  PyrmCTQuarnDlcDownloadResponseV1        1 download_container (standard Base64), 2 return_code
  PyrmCOQuarnDlcDownloadRequestV1 and PyrmCOQuarnDlcStatusFeedbackRequestV1:
      1 morrik_challenge, 2 diagnostic_id, 3 part_number, 4 morrik_id_string,
      5 quarn_vin, 6 ecu_training_counter, 7 pss_hash, 8 identity_hash

Without a script: a challenge request gets 200 and a fresh challenge of 32
lower-case hexadecimal digits, a download 200 and the default container
(the bytes "DLC-CONTAINER-0001", Base64), a feedback 204.

Control commands (one JSON object per line, see simctl.py):
  {"cmd": "script", "service": "challenge" | "download" | "feedback",
   "answers": [a, ...]}   answers for the next requests of that service, in
                          order; each an object with any of:
      "status" n               status code (default 200; feedback 204)
      "challenge" text         the challenge to send (challenge service)
      "container_hex" hex      the container's bytes, sent as Base64
      "container_text" text    field 1 of the download response as it stands
      "wrap" n                 the container's Base64 in lines of n
                               characters, each ended by CR LF
      "body_hex" hex           the body as it stands (no message built)
      "close" true             close without any answer
      "stall" true             answer nothing and keep the connection open
      "hold" true              answer only after a "release" command
      "trickle_ms" n           write the answer one octet at a time, n ms apart
      "oversize" n             a body of n octets of filler
      "truncate" true          announce the whole body, send half, close
      "no_length" true         leave out Content-Length and keep the
                               connection open after the body
  {"cmd": "requests"}          every request so far: service, method, path,
                               headers (lower-case names), body as hex and,
                               for download and feedback, the decoded fields
  {"cmd": "wait_requests", "service": s, "count": n, "timeout_ms": t}
  {"cmd": "release"}           answer every held request
"""

import argparse
import base64
import os
import threading
import time

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import simctl
import simsocket

NAME = "dlc-backend"
TYPES = {
    "application/Pyrm_CO_QuarnDlcChallengeRequest_v1+proto": "challenge",
    "application/Pyrm_CO_QuarnDlcDownloadRequest_v1+proto": "download",
    "application/Pyrm_CO_QuarnDlcStatusFeedbackRequest_v1+proto": "feedback",
}
REASONS = {200: "OK", 204: "No Content", 400: "Bad Request", 404: "Not Found", 500: "Internal Server Error"}
REQUEST_FIELDS = ["morrik_challenge", "diagnostic_id", "part_number", "morrik_id_string", "quarn_vin",
                  "ecu_training_counter", "pss_hash", "identity_hash"]
MESSAGES = {
    "PyrmCTQuarnDlcChallengeResponseV1": ["morrik_challenge"],
    "PyrmCTQuarnDlcDownloadResponseV1": ["download_container", "return_code"],
    "PyrmCOQuarnDlcDownloadRequestV1": REQUEST_FIELDS,
    "PyrmCOQuarnDlcStatusFeedbackRequestV1": REQUEST_FIELDS,
}
DEFAULT_CONTAINER = b"DLC-CONTAINER-0001"


def build_classes():
    """Message classes from the field tables: proto3, string fields numbered
    from 1 in table order."""
    pool = descriptor_pool.DescriptorPool()
    file_proto = descriptor_pb2.FileDescriptorProto(name="dlc_backend_sim.proto", package="domain.backend.proto",
                                                    syntax="proto3")
    for name, fields in MESSAGES.items():
        message = file_proto.message_type.add(name=name)
        for number, field in enumerate(fields, start=1):
            message.field.add(name=field, number=number, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                              label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    pool.Add(file_proto)
    classes = {}
    for name in MESSAGES:
        descriptor = pool.FindMessageTypeByName("domain.backend.proto." + name)
        if hasattr(message_factory, "GetMessageClass"):
            classes[name] = message_factory.GetMessageClass(descriptor)
        else:
            classes[name] = message_factory.MessageFactory(pool).GetPrototype(descriptor)
    return classes


CLASSES = build_classes()


def decode_request(service, body):
    name = "PyrmCOQuarnDlcDownloadRequestV1" if service == "download" else "PyrmCOQuarnDlcStatusFeedbackRequestV1"
    message = CLASSES[name]()
    try:
        message.ParseFromString(body)
    except Exception as error:  # a body the C++ side should never send
        return {"parse_error": str(error)}
    return {field: getattr(message, field) for field in REQUEST_FIELDS}


class Backend:
    def __init__(self):
        self.lock = threading.Condition()
        self.scripts = {"challenge": [], "download": [], "feedback": []}
        self.requests = []
        self.released = 0  # "release" commands so far

    def cmd_script(self, cmd):
        with self.lock:
            self.scripts[cmd["service"]].extend(cmd.get("answers", []))
        return {}

    def cmd_requests(self, cmd):
        with self.lock:
            return {"requests": list(self.requests)}

    def cmd_wait_requests(self, cmd):
        deadline = time.monotonic() + cmd.get("timeout_ms", 30000) / 1000.0
        with self.lock:
            while True:
                matching = [r for r in self.requests if r["service"] == cmd["service"]]
                if len(matching) >= cmd["count"]:
                    return {"requests": matching}
                left = deadline - time.monotonic()
                if left <= 0:
                    return {"ok": False, "error": "timeout", "requests": matching}
                self.lock.wait(left)

    def cmd_release(self, _cmd):
        with self.lock:
            self.released += 1
            self.lock.notify_all()
        return {}

    def serve(self, conn):
        try:
            self._serve(conn)
        except (simsocket.Closed, OSError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def body_for(self, service, answer):
        if "body_hex" in answer:
            return bytes.fromhex(answer["body_hex"])
        if "oversize" in answer:
            return b"\x0a" + b"A" * (answer["oversize"] - 1)
        if service == "challenge":
            message = CLASSES["PyrmCTQuarnDlcChallengeResponseV1"]()
            message.morrik_challenge = answer.get("challenge", os.urandom(16).hex())
            return message.SerializeToString()
        if service == "download":
            message = CLASSES["PyrmCTQuarnDlcDownloadResponseV1"]()
            if "container_text" in answer:
                message.download_container = answer["container_text"]
            else:
                container = bytes.fromhex(answer["container_hex"]) if "container_hex" in answer else DEFAULT_CONTAINER
                text = base64.b64encode(container).decode("ascii")
                wrap = answer.get("wrap")
                if wrap:
                    text = "".join(text[i:i + wrap] + "\r\n" for i in range(0, len(text), wrap))
                message.download_container = text
            message.return_code = answer.get("return_code", "0")
            return message.SerializeToString()
        return b""

    def _serve(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _version = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                return
            body += chunk
        body = body[:length]
        service = TYPES.get(headers.get("content-type"), "other")
        record = {"service": service, "method": method, "path": path, "headers": headers, "body_hex": body.hex()}
        if service in ("download", "feedback"):
            record["fields"] = decode_request(service, body)
        with self.lock:
            self.requests.append(record)
            script = self.scripts.get(service, [])
            answer = script.pop(0) if script else {}
            self.lock.notify_all()
            if answer.get("hold"):
                released = self.released
                while self.released == released:
                    self.lock.wait()
        simctl.log(NAME, "request", service, method, path, len(body))
        if answer.get("close"):
            return
        if answer.get("stall"):
            while conn.recv(4096):
                pass
            return
        status = answer.get("status", 204 if service == "feedback" else 200)
        payload = self.body_for(service, answer) if status == 200 else bytes.fromhex(answer.get("body_hex", ""))
        head = f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\n"
        if not answer.get("no_length"):
            head += f"Content-Length: {len(payload)}\r\nConnection: close\r\n"
        reply = (head + "\r\n").encode("latin-1") + payload
        if answer.get("truncate"):
            reply = reply[:len(reply) - max(1, len(payload) // 2)]
        pause = answer.get("trickle_ms")
        if pause:
            for i in range(len(reply)):
                conn.sendall(reply[i:i + 1])
                time.sleep(pause / 1000.0)
        else:
            conn.sendall(reply)
        if answer.get("no_length"):
            while conn.recv(4096):
                pass


def main():
    parser = argparse.ArgumentParser(description="DLC backend simulator")
    parser.add_argument("--listen", default="127.0.0.1:8080", help="ADDRESS:PORT on loopback")
    parser.add_argument("--control", help="control socket path")
    args = parser.parse_args()
    host, port = args.listen.rsplit(":", 1)
    if host not in ("127.0.0.1", "::1", "localhost"):
        parser.error("loopback addresses only")
    backend = Backend()
    server = simsocket.bind_tcp(host, int(port))

    def accept_loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=backend.serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    simctl.log(NAME, "listening on", args.listen)
    if args.control:
        ctl = simctl.ControlServer(args.control)
        ctl.handle_methods(backend, ("script", "requests", "wait_requests", "release"))
        ctl.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
