#!/usr/bin/env python3
"""A test PKI made with python3-cryptography (ECDSA P-256, SHA-256).

  test_pki.py make --out DIR
      root        CA, the trust anchor ("QUARN" root bundle)
      inter       CA below root
      leaf        end entity below inter, CN "WVWZZZ1JZ3W386752", 2 years left
      expired     like leaf, expired yesterday
      notyet      like leaf, valid from tomorrow
      short       like leaf, 100 days left
      far         like leaf, not after 99991231235959Z
      noca        end entity below inter without the CA flag, and
      undernoca   an end entity that noca signed
      wrongkey    names inter as issuer, signed by another key
      nosign      CA below root whose key usage lacks certificate signing, and
      undernosign an end entity that nosign signed
      base        the ECU base certificate below inter (signs containers)
      otherroot   an unrelated CA
    Each NAME gives NAME.pem (certificate) and NAME.key (PKCS#8 PEM key);
    NAME.chain.pem is the certificate followed by its issuers up to, not
    including, root.

  test_pki.py sign-csr --dir DIR --csr FILE --out FILE [--issuer inter]
                       [--days N] [--start-days D] [--cn NAME]
      a certificate for the request's key and subject (or CN NAME), from
      now + D days for N days, followed by the issuer chain up to root.
"""

import argparse
import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

VIN = "WVWZZZ1JZ3W386752"
NOW = datetime.datetime.utcnow().replace(microsecond=0)
DAY = datetime.timedelta(days=1)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def certificate(subject_cn, public_key, issuer_cn, signing_key, ca, start, end, cert_sign=None):
    builder = (x509.CertificateBuilder().subject_name(name(subject_cn)).issuer_name(name(issuer_cn))
               .public_key(public_key).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if cert_sign is None:
        cert_sign = ca
    builder = builder.add_extension(x509.KeyUsage(
        digital_signature=True, content_commitment=False, key_encipherment=False, data_encipherment=False,
        key_agreement=False, key_cert_sign=cert_sign, crl_sign=cert_sign, encipher_only=False,
        decipher_only=False), critical=True)
    return builder.sign(signing_key, hashes.SHA256())


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def write(out, stem, cert, key, chain=()):
    with open(os.path.join(out, stem + ".pem"), "wb") as f:
        f.write(pem(cert))
    if key is not None:
        with open(os.path.join(out, stem + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    with open(os.path.join(out, stem + ".chain.pem"), "wb") as f:
        f.write(pem(cert) + b"".join(pem(c) for c in chain))


def make(out):
    os.makedirs(out, exist_ok=True)
    root_key = new_key()
    root = certificate("Test Product PKI Root", root_key.public_key(), "Test Product PKI Root", root_key, True,
                       NOW - 10 * DAY, NOW + 7000 * DAY)
    write(out, "root", root, root_key)
    inter_key = new_key()
    inter = certificate("Test Vehicle CA", inter_key.public_key(), "Test Product PKI Root", root_key, True,
                        NOW - 10 * DAY, NOW + 6000 * DAY)
    write(out, "inter", inter, inter_key)

    def leaf(stem, start, end, cn=VIN):
        key = new_key()
        write(out, stem, certificate(cn, key.public_key(), "Test Vehicle CA", inter_key, False, start, end),
              key, [inter])

    leaf("leaf", NOW - DAY, NOW + 730 * DAY)
    leaf("expired", NOW - 30 * DAY, NOW - DAY)
    leaf("notyet", NOW + DAY, NOW + 730 * DAY)
    leaf("short", NOW - DAY, NOW + 100 * DAY)
    leaf("far", NOW - DAY, datetime.datetime(9999, 12, 31, 23, 59, 59))
    leaf("base", NOW - DAY, NOW + 3000 * DAY, cn="ECU Base Certificate")

    noca_key = new_key()
    noca = certificate("Not A CA", noca_key.public_key(), "Test Vehicle CA", inter_key, False, NOW - DAY,
                       NOW + 730 * DAY, cert_sign=True)
    write(out, "noca", noca, noca_key, [inter])
    under_key = new_key()
    write(out, "undernoca", certificate(VIN, under_key.public_key(), "Not A CA", noca_key, False, NOW - DAY,
                                        NOW + 730 * DAY), under_key, [noca, inter])

    nosign_key = new_key()
    nosign = certificate("No Cert Sign CA", nosign_key.public_key(), "Test Product PKI Root", root_key, True,
                         NOW - DAY, NOW + 730 * DAY, cert_sign=False)
    write(out, "nosign", nosign, nosign_key)
    under_key = new_key()
    write(out, "undernosign", certificate(VIN, under_key.public_key(), "No Cert Sign CA", nosign_key, False,
                                          NOW - DAY, NOW + 365 * DAY * 2), under_key, [nosign])

    wrong_key = new_key()
    key = new_key()
    write(out, "wrongkey", certificate(VIN, key.public_key(), "Test Vehicle CA", wrong_key, False, NOW - DAY,
                                       NOW + 730 * DAY), key, [inter])

    other_key = new_key()
    write(out, "otherroot", certificate("Other Root", other_key.public_key(), "Other Root", other_key, True,
                                        NOW - DAY, NOW + 7000 * DAY), other_key)


def sign_csr(args):
    def load(stem):
        with open(os.path.join(args.dir, stem + ".pem"), "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        with open(os.path.join(args.dir, stem + ".key"), "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        return cert, key

    with open(args.csr, "rb") as f:
        csr = x509.load_pem_x509_csr(f.read())
    issuer, issuer_key = load(args.issuer)
    cn = args.cn or csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
    start = NOW + args.start_days * DAY - DAY
    cert = certificate(cn, csr.public_key(), issuer.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                       issuer_key, False, start, start + args.days * DAY)
    chain = [issuer] if args.issuer != "root" else []
    with open(args.out, "wb") as f:
        f.write(pem(cert) + b"".join(pem(c) for c in chain))


def main():
    parser = argparse.ArgumentParser(description="test PKI")
    sub = parser.add_subparsers(dest="command", required=True)
    make_parser = sub.add_parser("make")
    make_parser.add_argument("--out", required=True)
    sign_parser = sub.add_parser("sign-csr")
    sign_parser.add_argument("--dir", required=True)
    sign_parser.add_argument("--csr", required=True)
    sign_parser.add_argument("--out", required=True)
    sign_parser.add_argument("--issuer", default="inter")
    sign_parser.add_argument("--days", type=int, default=730)
    sign_parser.add_argument("--start-days", type=int, default=0)
    sign_parser.add_argument("--cn")
    args = parser.parse_args()
    if args.command == "make":
        make(args.out)
    else:
        sign_csr(args)


if __name__ == "__main__":
    main()
