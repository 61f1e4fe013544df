#!/usr/bin/env python3
"""Reference of the query engine's JSON filter, written from its rules with
the standard library only (json, re, urllib, plain sorting and slicing). It
shares no code with the C++ it checks.

  query_reference.py fixture N     prints N fixture records as a JSON array
  query_reference.py check FILE    FILE holds {"fixture": [...], "cases": [
                                   {"uri", "data", "paging", "status"}, ...]};
                                   prints "OK" or the differences
"""
import copy
import json
import re
import sys
import urllib.parse

IDENTITY = ("id", "name", "uri")
KEYWORDS = ("$fields", "$sortby", "$offset", "$limit", "$expand", "$q")
LIMIT_DEFAULT = 25
LIMIT_MAX = 100
EPSILON = 2.220446049250313e-16
UUID_FORM = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


def uuid_of(n):
    return "%08x-%04x-4%03x-8%03x-%012x" % ((n * 2654435761) & 0xFFFFFFFF, n & 0xFFFF, n % 0xFFF, (n * 7) % 0xFFF, n)


def fixture(count):
    colors = ["red", "blue", "Green", "gr\u00fcn", "x.y", "50%25", "a&b=c"]
    records = []
    for i in range(count):
        rid = uuid_of(i)
        owner = uuid_of(1000 + i % 10)
        record = {
            "id": rid, "name": "rec%d" % (i % 37), "uri": "/svc/res/" + rid,
            "count": i % 17, "ratio": (i % 23) / 8.0, "flag": i % 3 == 0,
            "color": colors[i % len(colors)],
            "tags": [colors[i % len(colors)], "t%d" % (i % 5)][: i % 3],
            "owner": {"id": owner, "name": "owner%d" % (i % 10), "uri": "/svc/owners/" + owner, "level": i % 4,
                      "boss": {"id": uuid_of(2000 + i % 3), "name": "boss", "uri": "/svc/b/x", "rank": i % 3}},
            "refs": [{"id": uuid_of(3000 + i + k), "name": "ref%d" % k, "uri": "/svc/refs/x", "weight": k}
                     for k in range(i % 3)],
        }
        kind = i % 5
        if kind == 0:
            record["mixed"] = i
        elif kind == 1:
            record["mixed"] = str(i)
        elif kind == 2:
            record["mixed"] = None
        elif kind == 3:
            record["mixed"] = i / 2.0
        if i % 7 == 0:
            record["nullable"] = None
        elif i % 7 == 1:
            record["nullable"] = "v%d" % i
        records.append(record)
    return records


# --- text forms -----------------------------------------------------------

def to_text(value):
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value.is_integer() and abs(value) < 1e15:
            return str(int(value))
        return repr(value)
    return value


# --- search ---------------------------------------------------------------

def alternatives(query):
    return [a.strip() for a in query.split(",") if a.strip()]


def glob(alternative, text):
    pattern = ".*".join(re.escape(piece) for piece in re.split("%+", alternative))
    return text != "" and re.fullmatch(pattern, text, re.S) is not None


def any_match(value, depth, alts):
    if depth >= 2:
        return False
    if isinstance(value, dict):
        return any(any_match(value[k], depth + 1, alts) for k in sorted(value, key=lambda k: k.encode()))
    if isinstance(value, list):
        return any(any_match(e, depth if isinstance(e, dict) else depth + 1, alts) for e in value)
    if value is None:
        return False
    return any(glob(a, to_text(value)) for a in alts)


def text_match(text, alts, wild):
    if wild:
        return any(glob(a, text) for a in alts)
    return text in alts


def to_float(text):
    try:
        return float(text)
    except ValueError:
        return 0.0


def attribute_match(value, depth, alts, wild):
    if depth >= 2:
        return False
    if isinstance(value, dict):
        ident = value.get("id")
        text = "" if ident is None else to_text(ident)
        return text != "" and text_match(text, alts, wild)
    if isinstance(value, list):
        return any(attribute_match(e, depth + 1, alts, wild) for e in value)
    if value is None:
        return False
    if isinstance(value, float) and not wild:
        return any(abs(value - to_float(a)) <= EPSILON for a in alts)
    return text_match(to_text(value), alts, wild)


# --- sorting --------------------------------------------------------------

def sort_key(value, depth=0):
    if depth > 2:
        return (0,)
    if value is None:
        return (0,)
    if isinstance(value, (bool, int, float)):
        return (1, value)
    if isinstance(value, str):
        return (2, value.encode())
    if isinstance(value, list):
        return (3, len(value), tuple(sort_key(e, depth + 1) for e in value))
    ident = value.get("id")
    return (4, ("" if ident is None else to_text(ident)).encode())


def sort_records(records, fields):
    for name, descending in reversed(fields):
        records.sort(key=lambda r: (0,) if name not in r else (1, sort_key(r[name])), reverse=descending)
    return records


# --- paging ---------------------------------------------------------------

def make_paging(offset, limit):
    """(type, number offset, uuid offset, limit) of the "$offset"/"$limit" texts."""
    kind, number, uuid_offset = 2, 0, ""
    if offset:
        if UUID_FORM.match(offset):
            kind, uuid_offset = 1, offset
        else:
            number = int(offset)
        if not limit:
            return kind, number, uuid_offset, LIMIT_DEFAULT
    value = int(limit)
    if value == 0:
        kind = 0
    value = max(-LIMIT_MAX, min(LIMIT_MAX, value))
    return kind, number, uuid_offset, value


def page(entries, paging, id_of):
    kind, number, uuid_offset, limit = paging
    count = len(entries)
    if kind == 0:
        return []
    if kind == 1:
        start = next((i for i, e in enumerate(entries) if id_of(e) == uuid_offset), 0)
    else:
        if number == -1:
            start = count - 1
        elif number < -1 or number >= count:
            return []
        else:
            start = number
    if limit >= 0:
        return entries[start:start + min(limit, count - start)]
    if -limit < start + 1:
        return entries[start + 1 + limit:start + 1]
    return entries[:start + 1]


def record_id(record):
    return to_text(record["id"]) if "id" in record else ""


def check_offset(offset, total):
    status = 0
    if total == 0:
        return 0
    if offset >= total or offset < -total:
        status = 2
    if offset < -1:
        status = 1
    return status


def paging_info(path, params, kind, first_id, offset, limit, total):
    info = {}
    if kind == 0:
        return {"total": total}, None
    if first_id:
        info["offsetId"] = first_id
    info["offset"], info["limit"] = offset, limit
    last = total - 1
    o = last if offset == -1 else offset
    n = abs(limit)
    prev = nxt = None
    if o < 0:
        prev, nxt = (limit, 0), (limit, 0)
    elif limit >= 0:
        prev = (o, 0) if o - limit < 0 and o > 0 else ((limit, o - limit) if o - limit >= 0 else None)
        nxt = (limit, o + limit) if o + limit <= last else None
    else:
        nxt = ((o - last, last) if o < last else None) if o + n > last else (limit, o + n)
        prev = (limit, o - n) if o - n >= 0 else None
    status = check_offset(o, total)
    if status != 0:
        prev = nxt = None
    if limit == 0:
        pages = 1
    else:
        pages = -(-total // n)
        if status == 0 and (prev or nxt):
            if o >= 0:
                d = o if limit >= 0 else last - o
            else:
                d = abs(last - o) if limit >= 0 else -o - 1
            r = d % n
            s = (total - r) % n
            if r > 0 and s > 0 and r + s <= n:
                pages += 1
    info["total"], info["totalPages"] = total, pages
    tail = [(k, v) for k, v in params if k not in ("$offset", "$limit")]
    for key, link in (("previous", prev), ("next", nxt)):
        if link:
            info[key] = (path, [("$limit", str(link[0])), ("$offset", str(link[1]))] + tail)
    return info, status


# --- fields and expansion -------------------------------------------------

SELECTOR = re.compile(r"([^,(]+)(\(\$offset:([0-9A-Fa-f-]+),\$limit:([0-9-]+)\))?")


def apply_fields(record, text):
    kept = {name: None for name in IDENTITY}
    for match in SELECTOR.finditer(text):
        name = match.group(1)
        if name not in kept:
            kept[name] = make_paging(match.group(3), match.group(4)) if match.group(2) else None
    result = {}
    for name, value in record.items():
        if name not in kept:
            continue
        if kept[name] is not None and isinstance(value, list):
            objects = bool(value) and isinstance(value[0], dict)
            value = page(value, kept[name], lambda e: record_id(e) if objects and isinstance(e, dict) else "")
        result[name] = value
    return result


def expand_object(obj, level):
    for name in list(obj):
        if level < 0:
            if name not in IDENTITY:
                del obj[name]
        elif isinstance(obj[name], dict):
            expand_object(obj[name], level - 1)
        elif isinstance(obj[name], list) and obj[name] and isinstance(obj[name][0], dict):
            for element in obj[name]:
                expand_object(element, level - 1)


def expand_properties(obj, names):
    for name in list(obj):
        level = 0 if name in names else -1
        if isinstance(obj[name], dict):
            expand_object(obj[name], level)
        elif isinstance(obj[name], list) and obj[name] and isinstance(obj[name][0], dict):
            for element in obj[name]:
                expand_object(element, level)


# --- the filter -----------------------------------------------------------

def run(records, uri):
    parts = urllib.parse.urlsplit(uri)
    params = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    segments = [s for s in parts.path.split("/") if s]
    path = "/" + "/".join(segments[:2])
    first = {}
    for key, value in params:
        first.setdefault(key, value)
    records = copy.deepcopy(records)
    element = len(segments) == 3
    paging, status = None, 0
    if not element:
        attrs = [(k, alternatives(v), "%" in v) for k, v in params if k not in KEYWORDS]
        texts = [alternatives(v) for k, v in params if k == "$q"]
        records = [r for r in records
                   if all(k in r and attribute_match(r[k], 0, alts, wild) for k, alts, wild in attrs)
                   and all(any(any_match(r[m], 0, alts) for m in r) for alts in texts)]
        sortby = first.get("$sortby", "id")
        fields = [(f[1:], True) if f.startswith("-") else (f, False) for f in sortby.split(",")]
        if sortby.endswith(","):
            fields = fields[:-1]
        sort_records(records, fields)
        criterion = None
        if "$offset" in first or "$limit" in first:
            criterion = make_paging(first.get("$offset", ""), first.get("$limit", ""))
        elif len(records) > LIMIT_DEFAULT:
            criterion = (2, 0, "", LIMIT_DEFAULT)
        if criterion:
            count = len(records)
            offset = 0
            if count:
                if criterion[0] == 0:
                    records = []
                else:
                    records = page(records, criterion, record_id)
                    offset = criterion[1]
            first_id = record_id(records[0]) if records else ""
            paging, status = paging_info(path, params, criterion[0], first_id, offset, criterion[3], count)
    if "$fields" in first:
        records = [apply_fields(r, first["$fields"]) for r in records]
    if "$expand" in first:
        text = first["$expand"]
        if re.fullmatch(r"-?[0-9]+", text.strip()):
            level = int(text)
            for r in records:
                expand_object(r, level if level <= 3 else 0)
        else:
            names = [n.strip() for n in text.split(",") if n.strip()]
            for r in records:
                expand_properties(r, names)
    return records, paging, status or 0


def normalise_paging(paging):
    if paging is None:
        return None
    result = dict(paging)
    for key in ("previous", "next"):
        if key in result and isinstance(result[key], str):
            parts = urllib.parse.urlsplit(result[key])
            result[key] = (parts.path, urllib.parse.parse_qsl(parts.query, keep_blank_values=True,
                                                              strict_parsing=True))
    return result


def check(path):
    with open(path, encoding="utf-8") as f:
        given = json.load(f)
    # The records as generated: JSON text written back by the C++ side loses
    # the difference between 1.0 and 1, which numeric search looks at.
    records = fixture(len(given["fixture"]))
    problems = []
    if json.loads(json.dumps(records)) != given["fixture"]:
        problems.append("the fixture came back changed")
    for case in given["cases"]:
        data, paging, status = run(records, case["uri"])
        got_paging = normalise_paging(case["paging"])
        if paging is not None:
            paging = {k: (v[0], [tuple(p) for p in v[1]]) if k in ("previous", "next") else v
                      for k, v in paging.items()}
        if got_paging is not None:
            got_paging = {k: (v[0], [tuple(p) for p in v[1]]) if k in ("previous", "next") else v
                          for k, v in got_paging.items()}
        if data != case["data"]:
            ids = [r.get("id") for r in data]
            got_ids = [r.get("id") for r in case["data"]]
            detail = "ids differ" if ids != got_ids else "records differ"
            for want, got in zip(data, case["data"]):
                if want != got:
                    detail += ": want %s got %s" % (json.dumps(want, sort_keys=True), json.dumps(got, sort_keys=True))
                    break
            problems.append("%s: %s (want %d records, got %d)" % (case["uri"], detail, len(data), len(case["data"])))
        if paging != got_paging:
            problems.append("%s: paging want %s got %s" % (case["uri"], paging, got_paging))
        if status != case["status"]:
            problems.append("%s: status want %d got %d" % (case["uri"], status, case["status"]))
    print("\n".join(problems) if problems else "OK")


if __name__ == "__main__":
    if sys.argv[1] == "fixture":
        print(json.dumps(fixture(int(sys.argv[2]))))
    else:
        check(sys.argv[2])
