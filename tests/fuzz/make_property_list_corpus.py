#!/usr/bin/env python3
"""Writes the seed corpus of the property-list fuzzer and the outcome list the replay test checks.

The outcome is "refused", or "dict" followed by " key=value" for each top-level key in byte
order ("-" for a value that is not a string). Run from any folder; files land beside this script.
"""
import datetime
import pathlib
import plistlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "property_list_corpus"


def info():
    return {"CFBundleIdentifier": "com.kestrana.app", "CFBundleShortVersionString": "2.1.0",
            "CFBundleVersion": "2.1.0", "CFBundleExecutable": "Velmora",
            "LSRequiresNativeExecution": True, "QXBuild": 4711, "QXScale": 1.5,
            "QXStamp": datetime.datetime(2026, 1, 2, 3, 4, 5), "QXIcon": b"\x00\x01\x02",
            "CFBundleDocumentTypes": [{"CFBundleTypeName": "Picture",
                                       "LSItemContentTypes": ["public.jpeg", "public.png"]}],
            "NSHumanReadableCopyright": "\u00a9 Kestrana \u4e2d\u6587"}


def printable(text):
    return "".join(f"\\x{ord(c):02X}" if ord(c) < 0x20 else c for c in text)


def outcome(doc):
    parts = ["dict"]
    for key in sorted(doc, key=lambda k: k.encode()):
        value = doc[key]
        parts.append(f"{printable(key)}={printable(value) if isinstance(value, str) else '-'}")
    return " ".join(parts)


def binary(objects, top=0):
    """Header, objects (bytes), four-byte offset table and references, trailer."""
    body = b"bplist00"
    table = b""
    for obj in objects:
        table += struct.pack(">I", len(body))
        body += obj
    return body + table + struct.pack(">6xBBQQQ", 4, 4, len(objects), top, len(body))


def array(*refs):
    return bytes([0xA0 | len(refs)]) + b"".join(struct.pack(">I", r) for r in refs)


def ascii_string(text):
    return bytes([0x50 | len(text)]) + text.encode()


def dict_object(*pairs):
    return (bytes([0xD0 | len(pairs)]) + b"".join(struct.pack(">I", k) for k, _ in pairs)
            + b"".join(struct.pack(">I", v) for _, v in pairs))


def chain(levels, refs_per_level=1):
    objects = [dict_object((1, 2)), ascii_string("k")]
    for i in range(levels - 1):
        objects.append(array(*([i + 3] * refs_per_level)))
    objects.append(array())
    return binary(objects)


def xml_chain(levels):
    return (b'<?xml version="1.0"?><plist version="1.0"><dict><key>k</key>' + b"<array>" * levels
            + b"</array>" * levels + b"</dict></plist>")


def main():
    seeds = {
        "ok-xml-info": (plistlib.dumps(info(), fmt=plistlib.FMT_XML), outcome(info())),
        "ok-binary-info": (plistlib.dumps(info(), fmt=plistlib.FMT_BINARY), outcome(info())),
        "ok-binary-deep-60": (chain(60), "dict k=-"),
        "ok-xml-deep-60": (xml_chain(60), "dict k=-"),
        "ok-handmade": (binary([dict_object((1, 2)), ascii_string("k"), ascii_string("v")]),
                        "dict k=v"),
        "refuse-top-array": (plistlib.dumps(["a"], fmt=plistlib.FMT_BINARY), "refused"),
        "refuse-binary-deep-100": (chain(100), "refused"),
        "refuse-xml-deep-100": (xml_chain(100), "refused"),
        "refuse-cycle": (binary([dict_object((1, 2)), ascii_string("k"), array(2)]), "refused"),
        "refuse-shared-40": (chain(40, 2), "refused"),
        "refuse-reference-outside": (binary([dict_object((1, 9)), ascii_string("k")]),
                                     "refused"),
        "refuse-truncated": (plistlib.dumps(info(), fmt=plistlib.FMT_BINARY)[:60], "refused"),
        # Found by the fuzzer: the copying string getter aborts on a NUL character, and a
        # binary string is cut short at one.
        "finding-nul-in-xml-string": (b'<?xml version="1.0"?><plist version="1.0"><dict>'
                                      b'<key>k</key><string>a\x00\x12b</string></dict></plist>',
                                      "refused"),
        "finding-nul-in-binary-string": (
            binary([dict_object((1, 2)), ascii_string("k"), ascii_string("a\x00b")]),
            "refused"),
        "refuse-json": (b'{"CFBundleIdentifier": "com.kestrana.app"}', "refused"),
    }
    CORPUS.mkdir(exist_ok=True)
    lines = []
    for name, (data, expected) in sorted(seeds.items()):
        (CORPUS / name).write_bytes(data)
        lines.append(f"{name}\t{expected}\n")
    (HERE / "property_list_corpus.expected").write_text("".join(lines), encoding="utf-8")


if __name__ == "__main__":
    main()
