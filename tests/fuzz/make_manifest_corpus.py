#!/usr/bin/env python3
"""Writes the seed corpus of the manifest fuzzer and the outcome list the replay test checks.

Every seed is parsed with test mode off and product "ordane-morvel"; the outcome is "ok" or
the refusal detail. Run from any folder; files land beside this script.
"""
import copy
import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "manifest_corpus"
DIGEST = "0123456789abcdef" * 4


def file_entry(name, role, version="1.4.0", host="downloads.example.com"):
    return {"name": name, "role": role, "bytes": 52428800, "sha256": DIGEST,
            "url": f"https://{host}/releases/{version}/{name}"}


def mac(arch):
    return {"platform": "macos", "arch": arch, "minimum_os_version": "13.3", "format": "dmg",
            "installed_bytes": 209715200, "staging_bytes": 104857600,
            "files": [file_entry(f"Velmora-{arch}.dmg", "image")]}


def windows():
    return {"platform": "windows", "arch": "x64", "minimum_os_version": "10.0.17763",
            "format": "nsis", "installed_bytes": 209715200, "staging_bytes": 104857600,
            "files": [file_entry("Setup.exe", "installer"), file_entry("payload.7z", "data")]}


def sample():
    return {"schema_version": 1, "product": "ordane-morvel", "version": "1.4.0",
            "minimum_installer_version": "0.4.0",
            "packages": [mac("x86_64"), mac("arm64"), windows()]}


def text(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def changed(change):
    doc = sample()
    change(doc)
    return text(doc)


def setter(path, value):
    def change(doc):
        target = doc
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = copy.deepcopy(value)
    return change


def renamed(path, new_key):
    def change(doc):
        target = doc
        for key in path[:-1]:
            target = target[key]
        target[new_key] = target.pop(path[-1])
    return change


def beta(doc):
    doc["version"] = "1.4.0-beta.2"
    for package in doc["packages"]:
        package["files"] = [file_entry(f["name"], f["role"], "1.4.0-beta.2")
                            for f in package["files"]]


MAC_FILE = ["packages", 0, "files", 0]
WIN = ["packages", 2]
SAMPLE = text(sample())

SEEDS = [
    ("ok-sample", SAMPLE, "ok"),
    ("ok-pretty", json.dumps(sample(), indent=2).encode(), "ok"),
    ("ok-beta", changed(beta), "ok"),
    ("ok-single-arm64", changed(lambda d: d.update(packages=[mac("arm64")])), "ok"),
    ("ok-largest-size", changed(setter(["packages", 0, "installed_bytes"], 2**53 - 1)), "ok"),
    ("empty", b"", "空清单或清单超过 1 MiB"),
    ("syntax", SAMPLE[:-1], "JSON 语法、UTF-8 或字段类型错误"),
    ("utf8", SAMPLE.replace(b'"ordane-morvel"', b'"ordane-morvel\xff"'),
     "JSON 语法、UTF-8 或字段类型错误"),
    ("depth", b"[" * 17 + b"1" + b"]" * 17, "嵌套层级过深"),
    ("duplicate-key", SAMPLE.replace(b"{", b'{"version":"1.4.0",', 1), "重复字段"),
    ("top-array", b"[]", "字段缺失或存在未知字段"),
    ("missing-key", changed(renamed(["product"], "produkt")), "缺少字段 product"),
    ("schema", changed(setter(["schema_version"], 1.0)), "协议或产品不匹配"),
    ("product-type", changed(setter(["product"], 5)), "product 必须为字符串"),
    ("version-type", changed(setter(["version"], 140)), "version 必须为字符串"),
    ("version", changed(setter(["version"], "1.4")), "版本号格式错误"),
    ("pre-release", changed(setter(["version"], "1.4.0-rc.1")), "预发布版本格式错误"),
    ("minimum-installer", changed(setter(["minimum_installer_version"], "0.4.0-beta.1")),
     "最低安装器版本必须为三段数字"),
    ("packages-empty", changed(setter(["packages"], [])), "包列表为空"),
    ("package-keys", changed(setter(["packages", 1, "extra"], 1)), "字段缺失或存在未知字段"),
    ("platform-type", changed(setter(["packages", 0, "platform"], 1)), "platform 必须为字符串"),
    ("target", changed(setter(["packages", 0, "platform"], "linux")), "不支持的平台组合"),
    ("duplicate-target", changed(setter(["packages", 0, "arch"], "arm64")), "重复平台组合"),
    ("baseline", changed(setter(["packages", 0, "minimum_os_version"], "13.2")),
     "系统基线或包格式错误"),
    ("format", changed(setter(WIN + ["format"], "dmg")), "系统基线或包格式错误"),
    ("size-type", changed(setter(["packages", 0, "installed_bytes"], -5)),
     "installed_bytes 必须为正整数字节数"),
    ("size-range", changed(setter(["packages", 0, "staging_bytes"], 2**53)), "staging_bytes 越界"),
    ("files-empty", changed(setter(["packages", 0, "files"], [])), "制品列表为空"),
    ("file-keys", changed(renamed(MAC_FILE + ["sha256"], "sha")), "缺少字段 sha256"),
    ("file-type", changed(setter(MAC_FILE + ["url"], None)), "JSON 语法、UTF-8 或字段类型错误"),
    ("file-bytes", changed(setter(MAC_FILE + ["bytes"], 0)), "bytes 越界"),
    ("name", changed(setter(WIN + ["files", 1], file_entry("setup.EXE", "installer"))),
     "制品文件名、角色或扩展名无效，或名称重复"),
    ("digest", changed(setter(MAC_FILE + ["sha256"], "A" * 64)), "SHA-256 无效"),
    ("url-chars", changed(setter(MAC_FILE + ["url"], "https://h/1.4.0/a b")), "URL 含无效字符"),
    ("url-absolute", changed(setter(MAC_FILE + ["url"], "https://u@h/1.4.0/Velmora-x86_64.dmg")),
     "URL 必须为无凭据、无片段的绝对地址"),
    ("url-port", changed(setter(MAC_FILE + ["url"], "https://h:0/1.4.0/Velmora-x86_64.dmg")),
     "URL 端口无效"),
    ("url-scheme", changed(setter(MAC_FILE + ["url"], "http://h/1.4.0/Velmora-x86_64.dmg")),
     "URL 必须使用 HTTPS"),
    ("url-immutable", changed(setter(WIN + ["files", 0, "url"], "https://h/1.4.0/./Setup.exe")),
     "制品 URL 不是对应版本及文件的不可变路径"),
    ("url-query", changed(setter(WIN + ["files", 0, "url"], "https://h/1.4.0/Setup.exe?x=1")),
     "制品 URL 不是对应版本及文件的不可变路径"),
    ("main-file", changed(setter(WIN + ["files", 1], file_entry("Setup2.exe", "installer"))),
     "安装主体必须唯一"),
]


def main():
    CORPUS.mkdir(exist_ok=True)
    lines = []
    for name, body, outcome in SEEDS:
        file_name = name if name.startswith("ok-") else "refuse-" + name
        (CORPUS / file_name).write_bytes(body)
        lines.append(f"{file_name}\t{outcome}")
    (HERE / "manifest_corpus.expected").write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
