#!/usr/bin/env python3
"""The pub/sub wire envelope as the backend side sees it.

Builds the envelope message (package domain.backend.proto, message
WireMessageV3) from its field table, independently of the project's .proto
file, and encodes or decodes it with python3-protobuf:

  mqtt_envelope.py encode --payload-hex 0102 [--format 1] [--schema S]
                          [--message-id M] [--expiration SECONDS | --ttl SECONDS]
                          [--ack] [--compression N] [--encryption N] --out FILE
  mqtt_envelope.py decode --in FILE      prints the fields as one JSON object
"""

import argparse
import json
import sys
import time

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

FIELDS = [
    # number, name, type, enum type
    (1, "payload", descriptor_pb2.FieldDescriptorProto.TYPE_BYTES, None),
    (2, "compression", descriptor_pb2.FieldDescriptorProto.TYPE_ENUM, "Compression"),
    (3, "payload_format", descriptor_pb2.FieldDescriptorProto.TYPE_ENUM, "PayloadFormat"),
    (4, "payload_schema_name", descriptor_pb2.FieldDescriptorProto.TYPE_STRING, None),
    (5, "message_id", descriptor_pb2.FieldDescriptorProto.TYPE_STRING, None),
    (6, "expiration_timestamp", descriptor_pb2.FieldDescriptorProto.TYPE_INT64, None),
    (7, "acknowledge_required", descriptor_pb2.FieldDescriptorProto.TYPE_BOOL, None),
    (8, "encryption", descriptor_pb2.FieldDescriptorProto.TYPE_ENUM, "Encryption"),
]
ENUMS = {
    "Compression": [("COMPRESSION_NONE", 0), ("COMPRESSION_GZIP", 1)],
    "PayloadFormat": [("PAYLOAD_FORMAT_PROTOBUF3", 0), ("PAYLOAD_FORMAT_GALDER_PROTOBUF3", 1)],
    "Encryption": [("ENCRYPTION_NONE", 0)],
}


def envelope_class():
    file_proto = descriptor_pb2.FileDescriptorProto(
        name="backend_side_envelope.proto", package="domain.backend.proto", syntax="proto3")
    message = file_proto.message_type.add(name="WireMessageV3")
    for enum_name, values in ENUMS.items():
        enum = message.enum_type.add(name=enum_name)
        for value_name, number in values:
            enum.value.add(name=value_name, number=number)
    for number, name, field_type, enum_name in FIELDS:
        field = message.field.add(name=name, number=number, type=field_type,
                                  label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
        if enum_name:
            field.type_name = ".domain.backend.proto.WireMessageV3." + enum_name
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file_proto)
    descriptor = pool.FindMessageTypeByName("domain.backend.proto.WireMessageV3")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


def encode(args):
    cls = envelope_class()
    msg = cls()
    msg.payload = bytes.fromhex(args.payload_hex)
    msg.payload_format = args.format
    msg.compression = args.compression
    msg.encryption = args.encryption
    msg.payload_schema_name = args.schema
    msg.message_id = args.message_id
    if args.expiration is not None:
        msg.expiration_timestamp = args.expiration
    else:
        msg.expiration_timestamp = int(time.time()) + args.ttl
    msg.acknowledge_required = args.ack
    with open(args.out, "wb") as out:
        out.write(msg.SerializeToString())


def decode(args):
    cls = envelope_class()
    with open(args.input, "rb") as source:
        data = source.read()
    msg = cls()
    msg.ParseFromString(data)
    print(json.dumps({
        "payload": msg.payload.hex(),
        "compression": msg.compression,
        "payload_format": msg.payload_format,
        "payload_schema_name": msg.payload_schema_name,
        "message_id": msg.message_id,
        "expiration_timestamp": msg.expiration_timestamp,
        "acknowledge_required": msg.acknowledge_required,
        "encryption": msg.encryption,
    }, sort_keys=True))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    enc = sub.add_parser("encode")
    enc.add_argument("--payload-hex", default="")
    enc.add_argument("--format", type=int, default=0)
    enc.add_argument("--compression", type=int, default=0)
    enc.add_argument("--encryption", type=int, default=0)
    enc.add_argument("--schema", default="")
    enc.add_argument("--message-id", default="")
    enc.add_argument("--expiration", type=int)
    enc.add_argument("--ttl", type=int, default=300)
    enc.add_argument("--ack", action="store_true")
    enc.add_argument("--out", required=True)
    dec = sub.add_parser("decode")
    dec.add_argument("--in", dest="input", required=True)
    args = parser.parse_args()
    if args.command == "encode":
        encode(args)
    else:
        decode(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
