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
      lenzero     CA below root whose pathLenConstraint is 0, which signed
      belowlenzero  a CA, which signed
      toolong     an end entity (its chain: belowlenzero, lenzero)
      critical    CA below root with a critical extension of an unknown OID,
      undercritical an end entity that it signed
      constrained CA below root that permits only names below O=Test Vehicles:
      inside      an end entity "O=Test Vehicles, CN=VIN" that it signed, and
      outside     one "CN=VIN" that it signed
      sha1ca      CA below root signed with ECDSA with SHA-1 (made by openssl),
      undersha1   an end entity that it signed (with SHA-256)
      notcaroot   a self-signed certificate without the CA flag, and
      undernotcaroot  an end entity that it signed (a chain of one)
      leapfar     like leaf, not after 99960229235959Z (29 February)
      leaproot    CA like root, not after 99960229235959Z, and
      underleaproot an end entity that it signed (a chain of one)
      policyca    CA below root with a critical policyConstraints
                  (inhibitPolicyMapping 0), and
      underpolicyca an end entity that it signed
      anypolicyca CA below root with a critical inhibitAnyPolicy (0), and
      underanypolicyca an end entity that it signed
      policyunknownca CA below root with a critical policyConstraints and a
                  critical extension of the unknown OID 1.2.3.4.5, and
      underpolicyunknownca an end entity that it signed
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
import subprocess
import tempfile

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


def certificate(subject_cn, public_key, issuer_cn, signing_key, ca, start, end, cert_sign=None, path_length=None,
                extensions=(), subject=None):
    """extensions: (extension, critical) pairs added after the usual two;
    subject: a whole x509.Name in place of the common name alone."""
    builder = (x509.CertificateBuilder().subject_name(subject or name(subject_cn)).issuer_name(name(issuer_cn))
               .public_key(public_key).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=path_length), critical=True))
    if cert_sign is None:
        cert_sign = ca
    builder = builder.add_extension(x509.KeyUsage(
        digital_signature=True, content_commitment=False, key_encipherment=False, data_encipherment=False,
        key_agreement=False, key_cert_sign=cert_sign, crl_sign=cert_sign, encipher_only=False,
        decipher_only=False), critical=True)
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical=critical)
    return builder.sign(signing_key, hashes.SHA256())


def sha1_ca(subject_cn, key, issuer_pem, issuer_key, days):
    """A CA certificate for the key from now for days, signed by the issuer
    with ECDSA and SHA-1, which this library no longer signs with: openssl
    does."""
    with tempfile.TemporaryDirectory() as work:
        def path(stem):
            return os.path.join(work, stem)
        csr = (x509.CertificateSigningRequestBuilder().subject_name(name(subject_cn))
               .sign(key, hashes.SHA256()))
        with open(path("ca.csr"), "wb") as f:
            f.write(csr.public_bytes(serialization.Encoding.PEM))
        with open(path("issuer.pem"), "wb") as f:
            f.write(issuer_pem)
        with open(path("issuer.key"), "wb") as f:
            f.write(issuer_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))
        with open(path("ext"), "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\n"
                    "keyUsage=critical,digitalSignature,keyCertSign,cRLSign\n")
        subprocess.run(["openssl", "x509", "-req", "-in", path("ca.csr"), "-CA", path("issuer.pem"),
                        "-CAkey", path("issuer.key"), "-set_serial", str(x509.random_serial_number()),
                        "-days", str(days), "-sha1", "-extfile", path("ext"),
                        "-out", path("ca.pem")], check=True, capture_output=True)
        with open(path("ca.pem"), "rb") as f:
            return x509.load_pem_x509_certificate(f.read())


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

    # Chains that every signature holds up, refused for a path rule each.
    def below(stem, issuer_cn, issuer_key, chain, **options):
        key = new_key()
        cert = certificate(options.pop("cn", VIN), key.public_key(), issuer_cn, issuer_key, options.pop("ca", False),
                           NOW - DAY, NOW + 730 * DAY, **options)
        write(out, stem, cert, key, chain)
        return cert, key

    lenzero, lenzero_key = below("lenzero", "Test Product PKI Root", root_key, [], cn="Path Length Zero CA", ca=True,
                                 path_length=0)
    belowlenzero, belowlenzero_key = below("belowlenzero", "Path Length Zero CA", lenzero_key, [lenzero],
                                           cn="Below Length Zero CA", ca=True)
    below("toolong", "Below Length Zero CA", belowlenzero_key, [belowlenzero, lenzero])

    unknown = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.55555.7.1"), b"\x05\x00")
    critical, critical_key = below("critical", "Test Product PKI Root", root_key, [], cn="Critical Extension CA",
                                   ca=True, extensions=[(unknown, True)])
    below("undercritical", "Critical Extension CA", critical_key, [critical])

    vehicles = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test Vehicles")])
    constraints = x509.NameConstraints(permitted_subtrees=[x509.DirectoryName(vehicles)], excluded_subtrees=None)
    constrained, constrained_key = below("constrained", "Test Product PKI Root", root_key, [],
                                         cn="Name Constrained CA", ca=True, extensions=[(constraints, True)])
    below("inside", "Name Constrained CA", constrained_key, [constrained],
          subject=x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test Vehicles"),
                             x509.NameAttribute(NameOID.COMMON_NAME, VIN)]))
    below("outside", "Name Constrained CA", constrained_key, [constrained])

    sha1_key = new_key()
    sha1 = sha1_ca("SHA-1 Signed CA", sha1_key, pem(root), root_key, 730)
    write(out, "sha1ca", sha1, sha1_key)
    below("undersha1", "SHA-1 Signed CA", sha1_key, [sha1])

    notca_key = new_key()
    write(out, "notcaroot", certificate("Not A CA Root", notca_key.public_key(), "Not A CA Root", notca_key, False,
                                        NOW - DAY, NOW + 7000 * DAY, cert_sign=True), notca_key)
    below("undernotcaroot", "Not A CA Root", notca_key, [])

    # Ends past the X.509 library's last year, on a day that only a leap
    # year has.
    leap_end = datetime.datetime(9996, 2, 29, 23, 59, 59)
    leaf("leapfar", NOW - DAY, leap_end)
    leap_key = new_key()
    write(out, "leaproot", certificate("Test Leap Day Root", leap_key.public_key(), "Test Leap Day Root", leap_key,
                                       True, NOW - 10 * DAY, leap_end), leap_key)
    below("underleaproot", "Test Leap Day Root", leap_key, [])

    # Policy constraints that a conforming CA marks critical (RFC 5280).
    policy = x509.PolicyConstraints(require_explicit_policy=None, inhibit_policy_mapping=0)
    policy_ca, policy_key = below("policyca", "Test Product PKI Root", root_key, [], cn="Policy Constraints CA",
                                  ca=True, extensions=[(policy, True)])
    below("underpolicyca", "Policy Constraints CA", policy_key, [policy_ca])
    any_policy_ca, any_policy_key = below("anypolicyca", "Test Product PKI Root", root_key, [],
                                          cn="Inhibit Any Policy CA", ca=True,
                                          extensions=[(x509.InhibitAnyPolicy(0), True)])
    below("underanypolicyca", "Inhibit Any Policy CA", any_policy_key, [any_policy_ca])
    other = x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.4.5"), b"\x05\x00")
    mixed_ca, mixed_key = below("policyunknownca", "Test Product PKI Root", root_key, [],
                                cn="Policy And Unknown CA", ca=True, extensions=[(policy, True), (other, True)])
    below("underpolicyunknownca", "Policy And Unknown CA", mixed_key, [mixed_ca])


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
