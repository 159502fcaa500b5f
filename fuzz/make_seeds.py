#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into corpus/<target>/.

Each seed is small and made here from readable text, so the corpus can be
rebuilt and reviewed; rerun after changing this script:  python3 fuzz/make_seeds.py
"""
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# ---- zip_reader ------------------------------------------------------------

def zip_bytes(entries, method=zipfile.ZIP_DEFLATED, stream=False):
    buffer = io.BytesIO()
    target = buffer
    if stream:
        # A one-way output makes zipfile write data descriptors (flag bit 3).
        class OneWay(io.RawIOBase):
            def writable(self):
                return True

            def write(self, b):
                return buffer.write(b)
        target = OneWay()
    with zipfile.ZipFile(target, "w", compression=method) as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = method
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
            archive.writestr(info, data)
    return buffer.getvalue()


CRC_TABLE = [0] * 256
for i in range(256):
    c = i
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    CRC_TABLE[i] = c


def zipcrypto_stored(name, data, password, check_byte=None):
    """One stored entry with traditional zip encryption (python cannot write it)."""
    keys = [0x12345678, 0x23456789, 0x34567890]

    def update(c):
        keys[0] = CRC_TABLE[(keys[0] ^ c) & 0xFF] ^ (keys[0] >> 8)
        keys[1] = (keys[1] + (keys[0] & 0xFF)) & 0xFFFFFFFF
        keys[1] = (keys[1] * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = CRC_TABLE[(keys[2] ^ (keys[1] >> 24)) & 0xFF] ^ (keys[2] >> 8)

    def encrypt(plain):
        out = bytearray()
        for c in plain:
            t = (keys[2] | 2) & 0xFFFF
            out.append(c ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            update(c)
        return bytes(out)

    for c in password.encode():
        update(c)
    crc = zlib.crc32(data)
    header = bytes(range(11)) + bytes([(crc >> 24) & 0xFF if check_byte is None else check_byte])
    payload = encrypt(header + data)
    raw = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 1, 0, 0, 0, crc, len(payload), len(data), len(raw), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 1, 0, 0, 0, crc, len(payload), len(data),
                          len(raw), 0, 0, 0, 0, 0, 0)
    body = local + raw + payload
    directory = central + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(directory), len(body), 0)
    return body + directory + end


def zip_seeds():
    text = b"launcher files\n" * 8
    write("zip_reader", "stored.zip", zip_bytes([("a.txt", b"hello"), ("dir/", b"")], zipfile.ZIP_STORED))
    write("zip_reader", "deflated.zip", zip_bytes([("launcher.exe", text), ("data/b.bin", bytes(range(64)))]))
    write("zip_reader", "bzip2.zip", zip_bytes([("a.txt", text)], zipfile.ZIP_BZIP2))
    write("zip_reader", "lzma.zip", zip_bytes([("a.txt", text)], zipfile.ZIP_LZMA))
    write("zip_reader", "descriptor.zip", zip_bytes([("a.txt", text), ("b/", b"")], stream=True))
    write("zip_reader", "encrypted.zip", zipcrypto_stored("secret.txt", b"for the right password", "secret"))
    write("zip_reader", "commented.zip", zip_bytes([], zipfile.ZIP_STORED)[:-2] + b"\x05\x00hello")


# ---- update_manifest -------------------------------------------------------

def manifest_seeds():
    full = {
        "installer_uri": "https://download.example/launcher/release/ravo_installer_1.2.3.4.zip",
        "installer_sha256_hash": "0" * 64,
        "version": "1.2.3.4",
        "mandatory_version": "1.0.0.0",
        "vc_runtime": "14.40.33810",
        "windows_version": "10.0.17134",
        "update_groups": "10,60",
        "delay_until": 1700000000,
        "rollback_time": 1800000000,
        "optional": True,
        "post_install_executable": "launcher.exe",
        "patcher": {"uri": "https://download.example/patcher/tidewell_2.0.0.1.zip",
                    "sha256_hash": "f" * 64, "version": "2.0.0.1"},
    }
    write("update_manifest", "full.json", json.dumps(full, indent=1))
    write("update_manifest", "minimal.json", '{"version": "1.0.0.1"}')
    write("update_manifest", "wrong_types.json", '{"version": 5, "optional": "yes", "patcher": [1], "delay_until": "x"}')
    write("update_manifest", "comments.json", '// staged\n{"version": "1.0.0.2", /* late */ "update_groups": "100,1,7"}')


# ---- crc_map ----------------------------------------------------------------
# The first byte picks the road: bit 0 stamps the map, bit 1 checks CRCs.

def crc_map_seeds():
    lines = "launcher.exe\t%x\r\nbin/data.pak\t0\r\n" % zlib.crc32(b"MZ launcher")
    write("crc_map", "stamped_presence", "\x01" + lines)
    write("crc_map", "stamped_full", "\x03" + lines)
    write("crc_map", "unstamped", "\x02" + lines)
    write("crc_map", "odd_lines", "\x01" + "..\\up\t1\r\nnotab\r\n/abs\t2\r\nx\t-1\r\nx\t123456789\r\n")


# ---- settings_file -----------------------------------------------------------

def settings_seeds():
    write("settings_file", "styled.json", '{\n   "locale" : "en-US"\n}\n')
    write("settings_file", "number.json", '{ "locale": 5, "version": true }')
    write("settings_file", "array.json", '["en-US"]')
    write("settings_file", "nested.json", '{ "locale": { "tag": "fr" }, /* note */ "version": null }')
    write("settings_file", "empty_locale.json", '{"locale": ""}')


# ---- registry_file ---------------------------------------------------------

def registry_seeds():
    typed = {
        "HKLM\\Software\\KX\\RAVO Launcher": {
            "InstallPath": {"type": "REG_SZ", "data": "/opt/ravo"},
            "Installed": {"type": "REG_DWORD", "data": 1},
            "Empty": {"type": "REG_SZ"},
        },
        "HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows NT/CurrentVersion": {
            "CurrentBuildNumber": {"type": "REG_SZ", "data": "19045"},
        },
    }
    write("registry_file", "typed.json", json.dumps(typed, indent=1))
    write("registry_file", "odd_types.json",
          '{"HKLM\\\\Software\\\\X": {"A": {"type": "REG_BINARY", "data": [1]}, "B": {"type": "REG_DWORD", "data": -1},'
          ' "C": {"type": "REG_SZ", "data": 7}, "D": 3}}')
    write("registry_file", "empty_key.json", '{"HKLM\\\\Software\\\\KX\\\\RAVO Launcher": {}}')


# ---- command_line ----------------------------------------------------------

def command_line_seeds():
    lines = {
        "quoted_path": '"C:\\Program Files\\RAVO\\Tidewell.exe" --update-url=https://download.example/m.json -x',
        "escapes": 'prog a\\\\"b c" "d""e" f\\"g "" \\\\\\"h',
        "tabs": 'prog\targ\t"two words"\t--update-url=',
        "unicode": 'Tidewell.exe -AUTH_PASSWORD=\u00e9\u4e2d "\U0001F600"',
    }
    for name, text in lines.items():
        write("command_line", name, text.encode("utf-16-le"))
    write("command_line", "lone_surrogate", "prog ".encode("utf-16-le") + b"\x00\xd8a\x00")


# ---- window_frames ---------------------------------------------------------
# A request header is 64 bytes: magic, kind (1 post, 2 send, 3 is-hung),
# flags, time-out, infinite, message, window (0 here: the harness aims it),
# wParam, lParam, copy-data tag, copy-data size, has-copy-data.

def header(kind, msg, wparam=0, lparam=0, flags=0, timeout=1000, infinite=0, tag=0, size=0, has=0):
    return struct.pack("<IIIIIIQQqQII", 0x4D575652, kind, flags, timeout, infinite, msg, 0, wparam, lparam, tag,
                       size, has)


def packets(*items):
    return b"".join(struct.pack("<H", len(p)) + p for p in items)


def window_seeds():
    WM_NULL, WM_GETTEXTLENGTH, WM_COPYDATA, WM_USER = 0x0000, 0x000E, 0x004A, 0x0400
    write("window_frames", "post_user", packets(header(1, WM_USER + 7, 1, 2)))
    write("window_frames", "send_null", packets(header(2, WM_NULL, flags=2)))
    write("window_frames", "send_text_length", packets(header(2, WM_GETTEXTLENGTH, infinite=1)))
    write("window_frames", "is_hung", packets(header(3, 0)))
    data = b"launcher says hello"
    write("window_frames", "copydata", packets(header(2, WM_COPYDATA, tag=0x12481025, size=len(data), has=1), data))
    write("window_frames", "copydata_short", packets(header(2, WM_COPYDATA, size=64, has=1), data))


# ---- vault_container ---------------------------------------------------------
# The container: a zip of stored entries, each the AES-256-ECB cipher text of
# a 4-byte little-endian length and the text, its first five bytes masked.

VAULT_KEY = b"0123456789abcdef0123456789ABCDEF"


def vault_record(text):
    plain = struct.pack("<I", len(text)) + text
    return subprocess.run(["openssl", "enc", "-aes-256-ecb", "-nosalt", "-K", VAULT_KEY.hex()], input=plain,
                          stdout=subprocess.PIPE, check=True).stdout


def masked(archive):
    return b"bvx2\x01" + archive[5:]


def vault_seeds():
    entries = [("patcher_configpatcher", vault_record(b'{"shared": {"configCacheExpiry": 300}}')),
               ("patcher_configpatcherts", vault_record(b"1700000300")),
               ("a", vault_record(b"")),
               ("k", b"\x00" * 16)]
    write("vault_container", "masked", masked(zip_bytes(entries, zipfile.ZIP_STORED)))
    write("vault_container", "unmasked", zip_bytes(entries[:2], zipfile.ZIP_STORED))
    write("vault_container", "empty_archive", masked(zip_bytes([], zipfile.ZIP_STORED)))
    write("vault_container", "mask_only", b"bvx2\x01")
    write("vault_container", "deflated_entry", masked(zip_bytes([("a", vault_record(b"text"))])))


# ---- guaranteed_telemetry ----------------------------------------------------

def telemetry_seeds():
    event = {"eventId": "e-1", "eventName": "patcher:launcher_installed", "sequenceNumber": 7,
             "occurredOn": 1700000000123, "eventData": '{"drm":"Steam"}', "priority": 2, "queueId": "q1"}
    write("guaranteed_telemetry", "two_events.json", json.dumps([event, dict(event, eventId="e-2", priority=1)]))
    write("guaranteed_telemetry", "empty.json", "[]")
    write("guaranteed_telemetry", "odd_numbers.json",
          '[{"eventId":"b","eventName":"n","sequenceNumber":7.9,"occurredOn":-2,"eventData":"x","priority":true,'
          '"queueId":""}]')
    write("guaranteed_telemetry", "damaged.json", json.dumps([event])[:-3])
    write("guaranteed_telemetry", "object.json", json.dumps(event))


# ---- local_package -----------------------------------------------------------
# The program folder holds "pkg.zip" with the bytes b"local package".

def local_package_seeds():
    digest = hashlib.sha256(b"local package").hexdigest()
    write("local_package", "matching.json",
          json.dumps({"file": "pkg.zip", "sha256_hash": digest, "version": "1.2.3.4", "vc_runtime": "14.40"}))
    write("local_package", "outside.json", json.dumps({"file": "../pkg.zip", "sha256_hash": digest, "version": "1.2.3.4"}))
    write("local_package", "bad_version.json", json.dumps({"file": "pkg.zip", "sha256_hash": digest, "version": "1.2-x"}))
    write("local_package", "types.json", '{"file": 5, "version": true, "sha256_hash": null, "vc_runtime": [1]}')
    write("local_package", "comments.json", '/* local */ {"file": "pkg.zip", "version": "1.0.0.1-beta"}')


# ---- app_config --------------------------------------------------------------
# The first byte picks the roads: bit 0 the service's answer, bit 1 the local file.

def app_config_seeds():
    answer = {"settings": {"launcher": {"patcher": {"features": {"x": True}},
                                        "common": {"shared": {"configCacheExpiry": 60,
                                                              "prod": {"sampleRate": 0.5}}}}}}
    local = {"launcher": {"common": {"legacyConfig": [{"relativePath": "game.exe"}]}, "app": {"a": 1},
                          "patcher": {"features": None}}}
    write("app_config", "answer", b"\x01" + json.dumps(answer).encode())
    write("app_config", "local", b"\x02" + json.dumps(local).encode())
    write("app_config", "both", b"\x03" + json.dumps(dict(answer, **local)).encode())
    write("app_config", "wrong_types", b"\x03" + b'{"settings": {"launcher": []}, "launcher": {"patcher": 5}}')


# ---- json_answers ------------------------------------------------------------

def json_answers_seeds():
    write("json_answers", "discovery.json", json.dumps(
        [{"service": "telemetry", "url": "https://telemetry.example/v1", "version": 2},
         {"service": "sso", "url": "https://sso.example", "headers": {"X-Key": "k"}}]))
    write("json_answers", "sign_on.json", json.dumps(
        {"accessToken": "a.b.c", "refreshToken": "r", "expiresIn": 3600, "account": {"id": "1", "accessToken": "x"},
         "flags": [True, None, 1.5, -7, 18446744073709551615]}))
    write("json_answers", "telemetry.json", '{"accepted": 3, "rejected": []}')
    write("json_answers", "store.json", json.dumps([{"sku": "a", "price": {"amount": 499, "currency": "EUR"}}]))
    write("json_answers", "not_json.txt", "<html>502 Bad Gateway</html>")


# ---- task_record -------------------------------------------------------------

def task_record_seeds():
    task = {"name": "Fuzzed Task", "registrationInfo": {"author": "RAVO Launcher"},
            "principal": {"logonType": 3, "runLevel": 1},
            "settings": {"allowDemandStart": True, "disallowStartIfOnBatteries": False, "startWhenAvailable": True,
                         "priority": 4, "idleSettings": {"waitTimeout": "PT1M"}},
            "triggers": [{"type": "time", "id": "Start RAVO Launcher", "startBoundary": "2024-03-01T15:04:05",
                          "endBoundary": "2024-07-28T10:04:05"}],
            "actions": [{"type": "exec", "path": "/opt/ravo/Tidewell.exe", "workingDirectory": "/opt/ravo",
                         "arguments": '"Tarvi Launcher" -- -AUTH_PASSWORD=x'}],
            "registration": {"logonType": 3, "userId": "", "sddl": ""}}
    write("task_record", "registered.json", json.dumps(task, indent=2))
    write("task_record", "minimal.json", json.dumps({k: task[k] for k in ("registrationInfo", "principal", "settings",
                                                                          "triggers", "actions", "registration")}))
    write("task_record", "wrong_types.json", json.dumps(dict(task, triggers={"id": 1}, actions="x")))


# ---- window_records --------------------------------------------------------
# The record of window 7 of process 4242, the one the harness reads back.

def record(**fields):
    base = {"hwnd": str(4242 << 32 | 7), "pid": 4242, "tid": 1, "class": [ord(c) for c in "ravotidewell"],
            "title": [ord(c) for c in "Tarvi"], "created": 1}
    base.update(fields)
    return json.dumps({k: v for k, v in base.items() if v is not None})


def window_record_seeds():
    write("window_records", "record", record())
    write("window_records", "wide_title", record(title=[0x41, 0xD83D, 0xDE00, 0xFFFF, 0]))
    write("window_records", "other_pid", record(pid=4243))
    write("window_records", "no_created", record(created=None))
    write("window_records", "text_units", record(title="Tarvi"))


def main():
    shutil.rmtree(ROOT, ignore_errors=True)
    for make in (zip_seeds, manifest_seeds, crc_map_seeds, settings_seeds, registry_seeds, command_line_seeds,
                 window_seeds, window_record_seeds, vault_seeds, telemetry_seeds, local_package_seeds,
                 app_config_seeds, json_answers_seeds, task_record_seeds):
        make()
    return 0


if __name__ == "__main__":
    sys.exit(main())
