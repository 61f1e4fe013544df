#!/usr/bin/env python3
"""Checks the C++ JSON layer's answers against Python's json module.

Each line of the input file holds three tab-separated fields: the input
text in hex, "ok" or "refused" (what the C++ layer did), and in hex the
text the C++ layer wrote for the parsed value. Python must accept and refuse
the same inputs, and the written text must hold the same value.

Python's json is more lenient in a few places where the C++ layer refuses on
purpose; such inputs count as refused here too:
- a number outside the signed and unsigned 64-bit integer ranges, or a
  floating-point number that overflows to infinity, or NaN / Infinity;
- a string that holds a lone UTF-16 surrogate (it has no UTF-8 form);
- input that is not UTF-8, or starts with a byte order mark;
- nesting deeper than 128 arrays and objects.
"""
import json
import math
import sys

MAX_DEPTH = 128
MIN_INT = -(2 ** 63)
MAX_INT = 2 ** 64 - 1


class Refused(Exception):
    pass


def refuse_constant(name):
    raise Refused("constant " + name)


def check_value(value, depth=0):
    if isinstance(value, (dict, list)):
        if depth + 1 > MAX_DEPTH:
            raise Refused("too deep")
        items = value.items() if isinstance(value, dict) else enumerate(value)
        for key, item in items:
            if isinstance(key, str):
                check_string(key)
            check_value(item, depth + 1)
    elif isinstance(value, bool) or value is None:
        pass
    elif isinstance(value, int):
        if not MIN_INT <= value <= MAX_INT:
            raise Refused("integer out of range")
    elif isinstance(value, float):
        if not math.isfinite(value):
            raise Refused("number out of range")
    elif isinstance(value, str):
        check_string(value)


def check_string(text):
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused("lone surrogate")


def python_parse(data):
    try:
        text = data.decode("utf-8")
        value = json.loads(text, parse_constant=refuse_constant)
        check_value(value)
        return True, value
    except (Refused, ValueError, RecursionError):
        return False, None


def same(a, b):
    """Equal values; a boolean is no number, numbers compare by value."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def main():
    failures = []
    count = 0
    with open(sys.argv[1], encoding="ascii") as lines:
        for line in lines:
            hex_input, status, hex_output = line.rstrip("\n").split("\t")
            data = bytes.fromhex(hex_input)
            count += 1
            accepted, value = python_parse(data)
            if accepted != (status == "ok"):
                failures.append("%r: C++ %s, Python %s" % (data[:120], status, "ok" if accepted else "refused"))
                continue
            if not accepted:
                continue
            written = bytes.fromhex(hex_output)
            ok, again = python_parse(written)
            if not ok or not same(value, again):
                failures.append("%r: C++ wrote %r" % (data[:120], written[:120]))
    for failure in failures:
        print(failure)
    print("%d inputs, %d disagreements" % (count, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
