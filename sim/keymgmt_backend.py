#!/usr/bin/env python3
"""The backend's key management endpoint: registration and pairing.

A plain HTTP/1.1 server on loopback. For each connection it reads the
request header, answers the interim "100 Continue" that the client's
"Expect: 100-continue" asks for, reads the body by its Content-Length,
decodes the registration request, unwraps the signed container around the
certificate signing request, issues a certificate for the request's key
below the test PKI's vehicle CA and answers with the certificate response;
then it closes the connection (the client reads to the close).

Messages (protobuf, proto3, package domain.backend.proto), built here from
their field tables:
  PyrmCOQuarnRegisterAndPairingRequestV1
     1 activation_reason int32, 2 csr_container string,
     3 ecu_capability EcuCapabilityType {1 diagnostic_address, 2 hw_version,
       3 part_number, 4 sw_version}, 4 sim_card_data SimCardData {1 iccid,
       2 imei, 3 imsi, 4 euiccid, 5 msisdn}, 5 operationTypeId string
  PyrmCTQuarnCertificateResponseV2
     1 certificate string, 2 msisdn string,
     3 signed_vehicle_transaction_type_list bytes,
     4 signed_vehicle_transaction_activation_type_list bytes
  GenericErrorV2  1 error_code int32, 2 error_description, 3 transaction_id

The signed container (text lines ending in LF):
  GALDER-1 / payload:<b64> / timestamp:<n> / id:<b64> / text:<b64> /
  data:<b64> / signer:<b64 of the signer's PEM chain> /
  signature:<b64 of the ECDSA P-256 SHA-256 DER signature over every octet
  before this line>
The signature is checked with the signer's key and the signer's chain up to
the test PKI's root; the payload is the PEM request, whose own signature is
checked too. A container or request that fails is answered 400 with a
GenericError.

Without a script every request is answered 200 with a certificate for the
request's subject (valid 730 days), followed by the vehicle CA.

Control commands (one JSON object per line, see simctl.py):
  {"cmd": "script", "answers": [a, ...]}  answers for the next requests, in
      order; each an object with any of:
        "status" n            final status (default 200; 400 with "error")
        "error" {"code": n, "description": s, "transaction_id": s}
                              answer a GenericError (content type
                              application/GenericError_v2+proto)
        "no_continue" true    send no 100; answer at once after the header
        "close" "header" | "body"
                              close without an answer after the header (no
                              100) or after the body
        "reset" "body"        after the body, abort the connection (TCP
                              reset, no answer): the client's read fails
        "trickle_ms" n        write the final answer one octet at a time
        "oversize" n          a 200 body of n octets of filler
        "answer_octets" n     a 200 answer of n octets in all (status line,
                              header and a body of filler)
        "content_type" s      the final answer's content type
        "body_hex" hex        the final body as given
        "cn" s                the certificate's common name
        "days" n, "start_days" n   validity of the certificate
        "malformed_status" true    a final status line without a number
        "stall" true          answer nothing, keep the connection open
  Answers that only shape the certificate (cn, days, start_days, trickle_ms)
  give way to a 400 GenericError when the request is refused.
  {"cmd": "requests"}         every request so far: path, headers (lower-case
                              names), body_before_continue, and the decoded
                              fields (activation_reason, operation_type_id,
                              ecu, sim, csr_cn, container_ok, error)
  {"cmd": "wait_requests", "count": n, "timeout_ms": t}

  keymgmt_backend.py make-base --pki DIR --vin VIN --out STEM
      [--cn NAME]
      a base certificate for the vehicle below the vehicle CA, common name
      VIN + ":BASE" (or NAME): STEM.key (PKCS#8 PEM) and STEM.chain.pem
"""

import argparse
import base64
import datetime
import os
import socket
import struct
import threading
import time

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

import simctl
import simsocket
import test_pki

NAME = "keymgmt-backend"
REQUEST_TYPE = "application/Pyrm_CO_QuarnRegisterAndPairingRequest_v1+proto"
RESPONSE_TYPE = "application/Pyrm_CT_QuarnCertificateResponse_v2+proto"
ERROR_TYPE = "application/GenericError_v2+proto"
BODY_LIMIT = 1 << 20
CERTIFICATE_KEYS = {"cn", "days", "start_days", "trickle_ms"}
REASONS = {100: "Continue", 200: "OK", 400: "Bad Request", 403: "Forbidden", 500: "Internal Server Error",
           503: "Service Unavailable"}

F = descriptor_pb2.FieldDescriptorProto


def _messages():
    """The three message classes, from the field tables above."""
    proto = descriptor_pb2.FileDescriptorProto(name="keymgmt_sim.proto", package="domain.backend.proto",
                                               syntax="proto3")

    def message(parent, name, fields):
        msg = parent.add(name=name)
        for number, field_name, kind, type_name in fields:
            field = msg.field.add(name=field_name, number=number, label=F.LABEL_OPTIONAL, type=kind)
            if type_name:
                field.type_name = type_name
        return msg

    request = message(proto.message_type, "PyrmCOQuarnRegisterAndPairingRequestV1", [
        (1, "activation_reason", F.TYPE_INT32, None),
        (2, "csr_container", F.TYPE_STRING, None),
        (3, "ecu_capability", F.TYPE_MESSAGE,
         ".domain.backend.proto.PyrmCOQuarnRegisterAndPairingRequestV1.EcuCapabilityType"),
        (4, "sim_card_data", F.TYPE_MESSAGE,
         ".domain.backend.proto.PyrmCOQuarnRegisterAndPairingRequestV1.SimCardData"),
        (5, "operationTypeId", F.TYPE_STRING, None),
    ])
    message(request.nested_type, "EcuCapabilityType", [
        (1, "diagnostic_address", F.TYPE_STRING, None), (2, "hw_version", F.TYPE_STRING, None),
        (3, "part_number", F.TYPE_STRING, None), (4, "sw_version", F.TYPE_STRING, None)])
    message(request.nested_type, "SimCardData", [
        (1, "iccid", F.TYPE_STRING, None), (2, "imei", F.TYPE_STRING, None), (3, "imsi", F.TYPE_STRING, None),
        (4, "euiccid", F.TYPE_STRING, None), (5, "msisdn", F.TYPE_STRING, None)])
    message(proto.message_type, "PyrmCTQuarnCertificateResponseV2", [
        (1, "certificate", F.TYPE_STRING, None), (2, "msisdn", F.TYPE_STRING, None),
        (3, "signed_vehicle_transaction_type_list", F.TYPE_BYTES, None),
        (4, "signed_vehicle_transaction_activation_type_list", F.TYPE_BYTES, None)])
    message(proto.message_type, "GenericErrorV2", [
        (1, "error_code", F.TYPE_INT32, None), (2, "error_description", F.TYPE_STRING, None),
        (3, "transaction_id", F.TYPE_STRING, None)])
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    factory = message_factory.MessageFactory(pool)

    def cls(name):
        return factory.GetPrototype(pool.FindMessageTypeByName("domain.backend.proto." + name))

    return (cls("PyrmCOQuarnRegisterAndPairingRequestV1"), cls("PyrmCTQuarnCertificateResponseV2"),
            cls("GenericErrorV2"))


Request, CertificateResponse, GenericError = _messages()


class Refused(Exception):
    pass


def load_cert(path):
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def load_pem_chain(text):
    end = b"-----END CERTIFICATE-----"
    chain = []
    for part in text.split(end)[:-1]:
        chain.append(x509.load_pem_x509_certificate(part.strip() + b"\n" + end + b"\n"))
    if not chain:
        raise Refused("no signer")
    return chain


def verify_by(cert, issuer):
    if cert.issuer != issuer.subject:
        raise Refused("issuer name mismatch")
    issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))


def unwrap(container, root):
    """The payload of a signed container whose signer chains up to root."""
    lines = container.split("\n")
    if len(lines) < 8 or lines[0] != "GALDER-1" or not lines[7].startswith("signature:"):
        raise Refused("not a container")
    fields = {}
    for line in lines[1:8]:
        key, sep, value = line.partition(":")
        if not sep:
            raise Refused("bad line")
        fields[key] = value
    signed_part = "\n".join(lines[:7]).encode("latin-1") + b"\n"
    signature = base64.b64decode(fields["signature"], validate=True)
    chain = load_pem_chain(base64.b64decode(fields["signer"], validate=True))
    try:
        chain[0].public_key().verify(signature, signed_part, ec.ECDSA(hashes.SHA256()))
        for cert, issuer in zip(chain, chain[1:] + [root]):
            verify_by(cert, issuer)
    except InvalidSignature:
        raise Refused("signature does not verify")
    now = datetime.datetime.utcnow()
    for cert in chain:
        if not cert.not_valid_before <= now <= cert.not_valid_after:
            raise Refused("signer not valid now")
    return base64.b64decode(fields["payload"], validate=True)


class Backend:
    def __init__(self, pki):
        self.pki = pki
        self.root = load_cert(os.path.join(pki, "root.pem"))
        self.inter = load_cert(os.path.join(pki, "inter.pem"))
        self.inter_key = load_key(os.path.join(pki, "inter.key"))
        self.lock = threading.Lock()
        self.log = simsocket.RequestLog(self.lock)
        self.script = []

    def cmd_script(self, cmd):
        with self.lock:
            self.script.extend(cmd.get("answers", []))
        return {}

    def serve(self, conn):
        try:
            self._serve(conn)
        except (simsocket.Closed, OSError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _serve(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
            if len(data) > 65536:
                return
        # The next scripted answer goes to the next request, not to a
        # connection that only probed the port and closed.
        with self.lock:
            answer = self.script.pop(0) if self.script else {}
        head, early = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _version = lines[0].split(" ", 2)
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        record = {"method": method, "path": path, "headers": headers, "body_before_continue": len(early) > 0}
        if answer.get("close") == "header":
            self.log.add(record)
            simctl.log(NAME, "closed after the header")
            return
        if answer.get("no_continue"):
            self.log.add(record)
            self.answer(conn, answer, b"")
            return
        if headers.get("expect", "").lower() == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        length = int(headers.get("content-length", "0"))
        if length > BODY_LIMIT:
            raise ValueError("body too long")
        body = early
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return
            body += chunk
        body = body[:length]
        record["body_hex"] = body.hex()
        certificate = b""
        try:
            certificate = self.handle(body, record, answer)
        except Refused as refusal:
            record["error"] = str(refusal)
            refusal_answer = {"status": 400, "error": {"code": 4001, "description": str(refusal)}}
        except Exception as exc:  # an undecodable body is the client's fault
            record["error"] = f"{type(exc).__name__}: {exc}"
            refusal_answer = {"status": 400, "error": {"code": 4000, "description": "bad request"}}
        # A scripted answer of its own is sent whatever the request held;
        # one that only shapes the certificate gives way to the refusal.
        if "error" in record and not set(answer) - CERTIFICATE_KEYS:
            answer = refusal_answer
        self.log.add(record)
        simctl.log(NAME, "request", path, len(body), record.get("error", "ok"))
        if answer.get("close") == "body":
            return
        if answer.get("reset") == "body":
            # A zero linger time makes the close a reset, not an orderly end.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return
        self.answer(conn, answer, certificate)

    def handle(self, body, record, answer):
        request = Request()
        request.ParseFromString(body)
        record["activation_reason"] = request.activation_reason
        record["operation_type_id"] = getattr(request, "operationTypeId")
        ecu = request.ecu_capability
        record["ecu"] = {"diagnostic_address": ecu.diagnostic_address, "hw_version": ecu.hw_version,
                         "sw_version": ecu.sw_version, "part_number": ecu.part_number}
        sim = request.sim_card_data
        record["sim"] = [sim.iccid, sim.imei, sim.imsi, sim.euiccid, sim.msisdn]
        record["has_ecu"] = request.HasField("ecu_capability")
        record["has_sim"] = request.HasField("sim_card_data")
        csr_pem = unwrap(request.csr_container, self.root)
        record["container_ok"] = True
        csr = x509.load_pem_x509_csr(csr_pem)
        if not csr.is_signature_valid:
            raise Refused("request signature does not verify")
        cn = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
        record["csr_cn"] = cn
        start = test_pki.NOW + answer.get("start_days", 0) * test_pki.DAY - test_pki.DAY
        cert = test_pki.certificate(answer.get("cn", cn), csr.public_key(), "Test Vehicle CA", self.inter_key, False,
                                    start, start + answer.get("days", 730) * test_pki.DAY)
        return test_pki.pem(cert) + test_pki.pem(self.inter)

    @staticmethod
    def head(status, kind, length, answer):
        status_line = "HTTP/1.1 OK Fine" if answer.get("malformed_status") else \
            f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}"
        return (f"{status_line}\r\nContent-Type: {kind}\r\n"
                f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode("latin-1")

    def answer(self, conn, answer, certificate):
        if answer.get("stall"):
            while conn.recv(4096):
                pass
            return
        error = answer.get("error")
        status = answer.get("status", 400 if error else 200)
        if "body_hex" in answer:
            payload = bytes.fromhex(answer["body_hex"])
            kind = answer.get("content_type", RESPONSE_TYPE)
        elif error:
            message = GenericError(error_code=error.get("code", 0), error_description=error.get("description", ""),
                                   transaction_id=error.get("transaction_id", ""))
            payload = message.SerializeToString()
            kind = answer.get("content_type", ERROR_TYPE)
        elif "oversize" in answer:
            payload = b"\x0a" * answer["oversize"]
            kind = answer.get("content_type", RESPONSE_TYPE)
        elif "answer_octets" in answer:
            kind = answer.get("content_type", RESPONSE_TYPE)
            length = 0
            for _ in range(3):  # the length's own digits count too
                length = answer["answer_octets"] - len(self.head(status, kind, length, answer))
            payload = b"\x0a" * length
        else:
            message = CertificateResponse(certificate=certificate.decode("ascii"),
                                          signed_vehicle_transaction_type_list=b"\x01types",
                                          signed_vehicle_transaction_activation_type_list=b"\x02activation")
            payload = message.SerializeToString()
            kind = answer.get("content_type", RESPONSE_TYPE)
        reply = self.head(status, kind, len(payload), answer) + payload
        pause = answer.get("trickle_ms")
        if pause:
            for i in range(len(reply)):
                conn.sendall(reply[i:i + 1])
                time.sleep(pause / 1000.0)
        else:
            conn.sendall(reply)
        simsocket.shutdown(conn)


def make_base(args):
    inter = load_cert(os.path.join(args.pki, "inter.pem"))
    inter_key = load_key(os.path.join(args.pki, "inter.key"))
    key = test_pki.new_key()
    cert = test_pki.certificate(args.cn or args.vin + ":BASE", key.public_key(), "Test Vehicle CA", inter_key, False,
                                test_pki.NOW - test_pki.DAY, test_pki.NOW + 3000 * test_pki.DAY)
    with open(args.out + ".key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(args.out + ".chain.pem", "wb") as f:
        f.write(test_pki.pem(cert) + test_pki.pem(inter))


def main():
    parser = argparse.ArgumentParser(description="key management backend simulator")
    sub = parser.add_subparsers(dest="command")
    base = sub.add_parser("make-base")
    base.add_argument("--pki", required=True)
    base.add_argument("--vin", required=True)
    base.add_argument("--cn", help="another common name")
    base.add_argument("--out", required=True)
    parser.add_argument("--listen", default="127.0.0.1:8443", help="ADDRESS:PORT on loopback")
    parser.add_argument("--pki", help="directory made by test_pki.py make")
    parser.add_argument("--control", help="control socket path")
    args = parser.parse_args()
    if args.command == "make-base":
        make_base(args)
        return
    if not args.pki:
        parser.error("--pki is required")
    host, port = args.listen.rsplit(":", 1)
    host = host.strip("[]")
    if host not in ("127.0.0.1", "::1", "localhost"):
        parser.error("loopback addresses only")
    backend = Backend(args.pki)
    listener = simsocket.Listener.tcp(host, int(port),
                                      lambda conn: threading.Thread(target=backend.serve, args=(conn,),
                                                                    daemon=True).start())
    listener.start()
    simctl.log(NAME, "listening on", host, listener.port)
    if args.control:
        ctl = simctl.ControlServer(args.control)
        ctl.handle_methods(backend, ("script",))
        ctl.handle_methods(backend.log, ("requests", "wait_requests"))
        ctl.start()
    threading.Event().wait()


if __name__ == "__main__":
    main()
