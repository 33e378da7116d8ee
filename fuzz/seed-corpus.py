#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/corpus/NAME/) from the tests' own inputs: the string
literals of the tests that feed each decoder, and, for the binary wires, the messages those tests build.
Run from anywhere; it replaces the corpus directories it writes, and only once every source it reads was
found. With --check it writes nothing and fails, naming the file, when a source it reads is missing: CI
runs it so that a moved test breaks the build rather than the next rewrite."""
import hashlib
import os
import re
import shutil
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

if sys.argv[1:] not in ([], ["--check"]):
    sys.exit("usage: seed-corpus.py [--check]")
CHECK = sys.argv[1:] == ["--check"]
CORPORA = []  # (name, items), written at the end

LITERAL = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
ESCAPE = re.compile(r'\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|x[0-9a-fA-F]{1,2}|[0-7]{1,3}|.)', re.S)
SIMPLE = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "'": "'", "?": "?", "a": "\a", "b": "\b",
          "f": "\f", "v": "\v"}


def unescape(body):
    def one(m):
        e = m.group(1)
        if e[0] in "uU":
            return chr(int(e[1:], 16))
        if e[0] == "x":
            return chr(int(e[1:], 16))
        if e[0] in "01234567":
            return chr(int(e, 8))
        return SIMPLE.get(e, e)
    return ESCAPE.sub(one, body)


def literals(*files):
    """The string literals of the files, adjacent literals joined, as bytes."""
    out = []
    for f in files:
        path = os.path.join(ROOT, f)
        if not os.path.isfile(path):
            sys.exit(f"seed-corpus.py: {f} is missing; if it moved, name it where it is now")
        text = open(path, encoding="utf-8").read()
        text = re.sub(r"^\s*#\s*include.*$", "", text, flags=re.M)
        text = re.sub(r"//[^\n\"]*$", "", text, flags=re.M)
        pending, last_end = None, -1
        for m in LITERAL.finditer(text):
            value = m.group(2) if m.group(2) is not None else unescape(m.group(3))
            if pending is not None and text[last_end:m.start()].strip() == "":
                pending += value
            else:
                if pending is not None:
                    out.append(pending)
                pending = value
            last_end = m.end()
        if pending is not None:
            out.append(pending)
    return [s.encode("utf-8", "surrogatepass") for s in out]


def corpus(name, items):
    CORPORA.append((name, items))


def write(name, items, limit=200):
    d = os.path.join(CORPUS, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    seen = set()
    for item in items:
        if item in seen or len(item) > 4096:
            continue
        seen.add(item)
        with open(os.path.join(d, hashlib.sha1(item).hexdigest()[:16]), "wb") as f:
            f.write(item)
        if len(seen) >= limit:
            break


def jsonish(items):
    return [s for s in items if s.strip()[:1] in (b"{", b"[")]


def be32(n):
    return struct.pack(">I", n)


def be64(n):
    return struct.pack(">Q", n)


def lp(b):
    if isinstance(b, str):
        b = b.encode()
    return be32(len(b)) + b


def frame32(body):
    return be32(len(body)) + body


# IPC frames: envelope bodies, alone and framed one after another.
envelopes = jsonish(literals("tests/ipc/frame_test.cpp", "tests/ipc/codec_test.cpp"))
hello = b'{"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}}'
corpus("frame", envelopes + [frame32(e) for e in envelopes] + [frame32(hello) + frame32(envelopes[0])] +
       [be32(16777217), be32(3) + b"[1]"])

# Plain texts the fast parser takes and texts just outside what it takes.
corpus("json_plain", jsonish(literals("tests/platform/json_test.cpp", "tests/ipc/msg_test.cpp",
                                      "tests/ipc/frame_test.cpp")) +
       [b'{"a":1,"b":[true,false,null],"c":"x"}', b' [ -0 , 123456789012345678 ] ', b'1234567890123456789',
        b'{"a":"\\u00e9"}', b'{"a":1,"a":2}', b'[1.5e3]', b'"\xc3\xa9"', b'{"k":"v"} x', b'01'])

corpus("msg", jsonish(literals("tests/ipc/msg_test.cpp", "tests/ipc/frame_test.cpp")))

corpus("home_records", jsonish(literals("tests/store/info_test.cpp", "tests/store/roster_test.cpp",
                                        "tests/store/subnet_test.cpp", "tests/store/peeraddrs_test.cpp",
                                        "tests/store/attachment_test.cpp", "tests/net/registry_test.cpp")))

toml = [s for s in literals("tests/runtime/manifest_test.cpp", "tests/runtime/tomldecode_test.cpp")
        if b"=" in s or b"[" in s]
mock = (b'[adapter]\nname="mock"\nversion="1"\nmin_kiv_core_version="1"\n\n[session.psyche_resume]\n'
        b"command='cmd /C echo MERGED: kept-from-A kept-from-B'\n")
corpus("manifest", [mock] + [mock + s for s in toml if not s.startswith(b"[adapter]")] + toml)

keys = b"\na=1\nb={a}\n=E\n sp =S\nx{y=XY\nblank=\nv=x \"y\" z\ne="
corpus("template", [s + keys for s in literals("tests/runtime/template_test.cpp")])

# Seed proof: the Offer and Proofs bodies of the tests, and the reserved kinds.
nonce, mac = b"\x11" * 32, b"\x22" * 32
corpus("seedproof", [
    bytes([0]) + b"\x01" * 32,
    bytes([1]) + b"\x02" * 32,
    bytes([2]) + nonce + be32(0),
    bytes([2]) + nonce + be32(2) + lp("lab") + lp("home"),
    bytes([3]) + be32(0),
    bytes([3]) + be32(1) + be64(7) + mac,
    bytes([3]) + be32(2) + be64(7) + mac + be64(6) + mac,
    bytes([2]) + nonce + b"\xff\xff\xff\xff",
])

corpus("sync_ndjson", [s for s in literals("tests/net/sync_test.cpp") if b'"kind"' in s] + [
    b'{"kind":"request","sync_id":"s","refs":["a-x"],"have_tips":{"a-x":"' + b"0" * 40 + b'"}}\n'
    b'{"kind":"chunk","sync_id":"s","offset":0,"data_b64":"QQ=="}\n'
    b'{"kind":"done","sync_id":"s","total":1,"refs":["a-x"]}\n',
])

# Pairing: the bodies of every message kind as the wire tests build them, alone and framed.
tag, seed = b"\xab" * 32, b"\x11" * 20
addr = b'{"id":"' + b"c" * 64 + b'","addrs":[{"Ip":"127.0.0.1:7"}]}'
member = lp("aa") + lp("lab-1") + lp("mid") + lp(addr) + lp("1700000000") + be64(3)
bare = lp("bb") + lp("") + lp("") + lp("") + lp("0") + be64(0)
bodies = [
    bytes([1]) + lp("lab") + be64(42),
    bytes([1]) + lp("lab") + be64(42) + lp("box") + lp("m1"),
    bytes([2]) + be64(7),
    bytes([3]) + lp(b"\x05" * 32),
    bytes([4]) + lp(b"\x06" * 32) + tag,
    bytes([5]) + tag,
    bytes([6, 1]),
    bytes([6, 0]),
    bytes([7]) + seed + be64(9) + be32(2) + member + bare + be32(1) + lp("cc") + lp("st"),
    bytes([7]) + seed + be64(9),
    bytes([0, 2]) + be64(17),
]
corpus("pairing_wire", bodies + [frame32(b) for b in bodies] + [b"".join(frame32(b) for b in bodies[:4])])

corpus("provenance", [s for s in literals("tests/store/provenance_test.cpp") if b"kiv:" in s or b":" in s])

if not CHECK:
    for name, items in CORPORA:
        write(name, items)
