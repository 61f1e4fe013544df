#!/usr/bin/env python3
"""Tests of the key management backend simulator (keymgmt_backend.py): a
process with its control channel, spoken to over a raw socket the way the
vehicle speaks HTTP/1.1 to it (header, wait for 100, body, read to close)."""

import base64
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import keymgmt_backend  # noqa: E402  (the message classes)

DEADLINE = 20.0
VIN = "WVWZZZ1JZ3W386752"


def container(payload, key, chain_pem):
    """A signed container as the vehicle's container generator makes it."""
    b64 = lambda data: base64.b64encode(data).decode()  # noqa: E731
    signed = (f"GALDER-1\npayload:{b64(payload)}\ntimestamp:0\nid:\ntext:\ndata:\n"
              f"signer:{b64(chain_pem)}\n").encode()
    signature = key.sign(signed, ec.ECDSA(hashes.SHA256()))
    return signed.decode() + f"signature:{b64(signature)}\n"


class KeyMgmtBackendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.pki = os.path.join(cls.tmp.name, "pki")
        subprocess.run([sys.executable, os.path.join(HERE, "test_pki.py"), "make", "--out", cls.pki], check=True)
        base = os.path.join(cls.tmp.name, "base")
        subprocess.run([sys.executable, os.path.join(HERE, "keymgmt_backend.py"), "make-base", "--pki", cls.pki,
                        "--vin", VIN, "--out", base], check=True)
        with open(base + ".key", "rb") as f:
            cls.base_key = serialization.load_pem_private_key(f.read(), password=None)
        with open(base + ".chain.pem", "rb") as f:
            cls.base_chain = f.read()

    def setUp(self):
        self.control = os.path.join(self.tmp.name, "ctl")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "keymgmt_backend.py"), "--pki", self.pki,
                                      "--listen", f"127.0.0.1:{self.port}", "--control", self.control])
        deadline = time.monotonic() + DEADLINE
        while not os.path.exists(self.control):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)

    def tearDown(self):
        self.proc.kill()
        self.proc.wait()
        os.unlink(self.control)

    def command(self, cmd):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.control)
            s.sendall((json.dumps(cmd) + "\n").encode())
            return json.loads(s.makefile().readline())

    def request_body(self, cn=VIN + ":C003", key=None):
        key = key or ec.generate_private_key(ec.SECP256R1())
        csr = (x509.CertificateSigningRequestBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
               .sign(key, hashes.SHA256()))
        message = keymgmt_backend.Request(activation_reason=4, operationTypeId="Pyrm-X",
                                          csr_container=container(csr.public_bytes(serialization.Encoding.PEM),
                                                                  self.base_key, self.base_chain))
        message.ecu_capability.hw_version = "H42"
        message.sim_card_data.SetInParent()
        return message.SerializeToString(), key

    def exchange(self, body, wait_for_continue=True):
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            s.sendall(f"PUT /register HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                      f"Content-Length: {len(body)}\r\n\r\n".encode())
            interim = b""
            if wait_for_continue:
                while b"\r\n\r\n" not in interim:
                    chunk = s.recv(1)
                    if not chunk:
                        return interim
                    interim += chunk
                if not interim.startswith(b"HTTP/1.1 100"):
                    return interim + s.recv(65536)
            s.sendall(body)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return interim + answer
                answer += chunk

    def test_request_is_answered_with_a_chain_for_its_key_after_the_interim_100(self):
        body, key = self.request_body()
        answer = self.exchange(body)
        self.assertTrue(answer.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), answer[:80])
        self.assertIn(b"Content-Type: application/Pyrm_CT_QuarnCertificateResponse_v2+proto", answer)
        response = keymgmt_backend.CertificateResponse()
        response.ParseFromString(answer.split(b"\r\n\r\n", 2)[2])
        leaf = x509.load_pem_x509_certificate(response.certificate.encode())
        self.assertEqual(leaf.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value, VIN + ":C003")
        self.assertEqual(leaf.public_key().public_numbers(), key.public_key().public_numbers())
        self.assertEqual(response.certificate.count("BEGIN CERTIFICATE"), 2)
        record = self.command({"cmd": "requests"})["requests"][0]
        self.assertEqual((record["activation_reason"], record["operation_type_id"], record["csr_cn"]),
                         (4, "Pyrm-X", VIN + ":C003"))
        self.assertTrue(record["container_ok"] and record["has_ecu"] and record["has_sim"])
        self.assertFalse(record["body_before_continue"])

    def test_container_of_another_signer_is_answered_with_a_generic_error(self):
        other = ec.generate_private_key(ec.SECP256R1())
        message = keymgmt_backend.Request(csr_container=container(b"x", other, self.base_chain))
        answer = self.exchange(message.SerializeToString())
        self.assertIn(b"HTTP/1.1 400 Bad Request\r\n", answer)
        self.assertIn(b"application/GenericError_v2+proto", answer)
        error = keymgmt_backend.GenericError()
        error.ParseFromString(answer.split(b"\r\n\r\n")[-1])
        self.assertEqual(error.error_code, 4001)

    def test_scripted_faults(self):
        self.command({"cmd": "script", "answers": [
            {"no_continue": True, "status": 503},
            {"error": {"code": 7, "description": "denied", "transaction_id": "t-1"}, "status": 403},
            {"close": "body"},
            {"oversize": 70000},
            {"answer_octets": 1048576},
            {"malformed_status": True},
            {"reset": "body"},
        ]})
        body, _ = self.request_body()
        self.assertTrue(self.exchange(body, wait_for_continue=False).startswith(b"HTTP/1.1 503 "))
        denied = self.exchange(body)
        self.assertIn(b"HTTP/1.1 403 Forbidden", denied)
        error = keymgmt_backend.GenericError()
        error.ParseFromString(denied.split(b"\r\n\r\n")[-1])
        self.assertEqual((error.error_code, error.error_description, error.transaction_id), (7, "denied", "t-1"))
        self.assertEqual(self.exchange(body), b"HTTP/1.1 100 Continue\r\n\r\n")
        self.assertIn(b"Content-Length: 70000\r\n", self.exchange(body))
        interim = b"HTTP/1.1 100 Continue\r\n\r\n"
        whole = self.exchange(body)
        self.assertTrue(whole.startswith(interim + b"HTTP/1.1 200 OK\r\n"), whole[:80])
        self.assertEqual(len(whole) - len(interim), 1048576)
        self.assertIn(b"HTTP/1.1 OK Fine\r\n", self.exchange(body))
        with self.assertRaises(ConnectionResetError):
            self.exchange(body)


if __name__ == "__main__":
    unittest.main()
