#!/usr/bin/env python3
"""Writes the seed corpus of the signature readers' fuzzer into signature_corpus/.

Each file starts with the reader byte ('r', 'd', 't', 'm', 'q', 'x'); files named ok-* must be
read, bad-* refused (the suite replays them)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "signature_corpus")


def hx(text):
    return text.encode().hex()


def resources(lines):
    return "velmora-code-resources 1\n" + "".join(line + "\n" for line in lines)


DIGEST = "a" * 64
RESOURCES = resources([
    "d 0755 - " + hx("Contents"),
    "f 0644 " + DIGEST + " " + hx("Contents/Info.plist"),
    "d 0755 - " + hx("Contents/MacOS"),
    "f 0755 " + "b" * 64 + " " + hx("Contents/MacOS/Velmora"),
    "l 0777 " + hx("../Info.plist") + " " + hx("Contents/MacOS/link"),
])


def directory(kind="bundle", time="1700000000", executable=hx("Velmora")):
    bundle = kind == "bundle"
    return ("velmora-code-directory 1\n"
            f"kind {kind}\n"
            f"identifier {hx('io.github.pellwick.installer.test-app')}\n"
            f"team {hx('H3N8W2R6TD')}\n"
            f"signing-time {time}\n"
            f"nonce {'0123456789abcdef' * 2}\n"
            f"resources {'1' * 64 if bundle else '-'}\n"
            f"info {'2' * 64 if bundle else '-'}\n"
            f"executable {executable if bundle else '-'} {'3' * 64}\n")


def blob(cd, cms):
    return cd + cms + b"VLMCSIG1" + struct.pack(">II", len(cd), len(cms))


def thin(cpu, sub, wide=True, big=False):
    order = ">" if big else "<"
    magic = 0xFEEDFACF if wide else 0xFEEDFACE
    header = struct.pack(order + "7I", magic, cpu, sub, 2, 0, 0, 0)
    if wide:
        header += struct.pack(order + "I", 0)
    return header + b"\x90" * 64


def fat(slices, wide=False):
    head = struct.pack(">2I", 0xCAFEBABF if wide else 0xCAFEBABE, len(slices))
    images, offset = [], 4096
    for cpu, sub in slices:
        image = thin(cpu, sub)
        images.append((offset, image))
        if wide:
            head += struct.pack(">2I2Q2I", cpu, sub, offset, len(image), 12, 0)
        else:
            head += struct.pack(">5I", cpu, sub, offset, len(image), 12)
        offset += 4096
    data = bytearray(head)
    for at, image in images:
        data += b"\0" * (at - len(data)) + image
    return bytes(data)


def elf(machine):
    return b"\x7fELF\x02\x01\x01" + b"\0" * 9 + struct.pack("<HH", 2, machine) + b"\0" * 44


REQUIREMENT = ('anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists '
               'and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate '
               'leaf[subject.OU] = "H3N8W2R6TD" and identifier "com.kestrana.app"')

SEEDS = {
    "ok-resources": b"r" + RESOURCES.encode(),
    "bad-resources-unsorted": b"r" + resources(["d 0755 - 62", "d 0755 - 61"]).encode(),
    "bad-resources-climbs": b"r" + resources(["d 0755 - " + hx("a/../b")]).encode(),
    "ok-directory-bundle": b"d" + directory().encode(),
    "ok-directory-executable": b"d" + directory("executable").encode(),
    "bad-directory-leading-zero": b"d" + directory(time="01").encode(),
    "bad-directory-nested-executable": b"d" + directory(executable=hx("MacOS/App")).encode(),
    "ok-trailer": b"t" + b"payload" + blob(directory().encode(), b"\x30\x82cms"),
    "bad-trailer-long": b"t" + blob(b"cd", b"cms")[:-1] + b"\xff",
    "ok-thin-x86_64": b"m" + thin(0x01000007, 3),
    "ok-thin-arm64-swapped": b"m" + thin(0x0100000C, 0, big=True),
    "ok-thin-i386": b"m" + thin(7, 3, wide=False),
    "ok-universal": b"m" + fat([(0x01000007, 3), (0x0100000C, 0)]),
    "ok-universal-64": b"m" + fat([(0x0100000C, 2), (0x01000007, 8)], wide=True),
    "ok-elf-x86_64": b"m" + elf(62),
    "bad-truncated-header": b"m" + thin(0x01000007, 3)[:20],
    "bad-absurd-slice-count": b"m" + b"\xca\xfe\xba\xbe\xff\xff\xff\xff" + b"\0" * 40,
    "ok-requirement": b"q" + REQUIREMENT.encode(),
    "bad-requirement-or": b"q" + (REQUIREMENT + ' or identifier "x"').encode(),
    "bad-executable-unanchored":
        b"x" + b"payload" + blob(directory("executable").encode(), b"\x30\x82cms"),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as out:
        out.write(data)
