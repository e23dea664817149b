#!/usr/bin/env python3
"""Writes seed inputs for fuzz_control and fuzz_layout:  make_seeds.py CONTROL_DIR LAYOUT_DIR.

Layouts name /tmp/tvxfuzz/data.bin, which the targets write at start."""
import os
import struct
import sys

DATA = b"/tmp/tvxfuzz/data.bin"
DESCRIPTOR = b"/tmp/tvxfuzz/disc.cue"
ISO = b"/tmp/tvxfuzz/disc.iso"
BIN = b"/tmp/tvxfuzz/disc.bin"

# Flags and templates per mode and stored size (sync, header, subheader, user, edc).
DESCRIBE = {
    (15, 2352): ((-1, -1, -1, 1, -1), b"\0\0\0\0", b"\0" * 8),
    (1, 2352): ((1, 1, -1, 1, 1), b"\0\0\0\0", b"\0" * 8),
    (1, 2048): ((-1, -1, -1, 1, -1), b"\0\0\0\1", b"\0" * 8),
    (2, 2352): ((1, 1, 1, 1, 1), b"\0\0\0\0", b"\0" * 8),
    (2, 2336): ((-1, -1, 1, 1, 1), b"\0\0\0\2", b"\0" * 8),
    (2, 2048): ((-1, -1, -1, 1, -1), b"\0\0\0\2", b"\0\0\x08\0\0\0\x08\0"),
    (2, 2324): ((-1, -1, -1, 1, -1), b"\0\0\0\2", b"\0\0\x28\0\0\0\x28\0"),
}


def entry(session, adr_control, point, frames, mode=15, length=0, offset=0, size=0):
    pmin, psec, pframe = frames // 4500, frames // 75 % 60, frames % 75
    flags, header, sub = DESCRIBE.get((mode, min(size, 2352)), ((-1,) * 5, b"\0" * 4, b"\0" * 8))
    return (struct.pack("<11BB", session, adr_control, 0, point, 0, 0, 0, 0, pmin, psec, pframe,
                        mode)
            + struct.pack("<IQII", length, offset, size, min(size, 2352))
            + struct.pack("<5i", *flags) + header + sub + struct.pack("<i", 0))


def layout(entries):
    names = DATA + b"\0" + DESCRIPTOR + b"\0"
    table = b"".join(entries)
    length = 64 + len(names) + len(table)
    head = struct.pack("<5I", length, 64, len(entries), 64 + len(names), 64 + len(DATA) + 1)
    return head + b"\0" * 44 + names + table


def track(session, point, mode, frames, length, offset, size):
    return entry(session, 0x10 if mode == 15 else 0x14, point, frames, mode, length, offset, size)


LAYOUTS = {
    "mode1": layout([entry(1, 0x14, 0xA0, 0), entry(1, 0x14, 0xA1, 0),
                     track(1, 1, 1, 150, 8, 0, 2048), entry(1, 0x14, 0xA2, 158)]),
    "raw": layout([track(1, 1, 1, 150, 4, 0, 2352), entry(1, 0x14, 0xA2, 154)]),
    "mixed": layout([track(1, 1, 2, 150, 2, 0, 2336), track(1, 2, 2, 152, 2, 4672, 2324),
                     track(1, 3, 15, 156, 2, 9320, 2352), entry(1, 0x14, 0xA2, 158)]),
    "sessions": layout([track(1, 1, 1, 150, 4, 0, 2048), entry(1, 0x14, 0xA2, 154),
                        track(2, 2, 2, 6904, 4, 8192, 2048), entry(2, 0x14, 0xA2, 6908)]),
    "subchannel": layout([track(1, 1, 1, 150, 3, 0, 2448), entry(1, 0x14, 0xA2, 153)]),
}


def control(code_index, output_length, payload, caller32=0):
    return bytes([code_index, output_length & 0xFF, output_length >> 8, caller32]) + payload


def name_mount(drive, name, password=None):
    body = name + b"\0" + (password + b"\0" if password is not None else b"") + b"\0\0\0"
    return struct.pack("<IIB", 9 + len(body), drive, 0) + body


def layout_mount(drive, lay):
    return struct.pack("<IIB", 9 + len(lay) + 3, drive, 1) + lay + b"\0\0\0"


def pass_through(target, cdb, data_length, caller32=False):
    if caller32:
        rec = struct.pack("<HBBBBBBBxxxIIII", 44, 0, 0, target, 0, len(cdb), 32, 1, data_length,
                          10, 76 if data_length else 0, 44) + cdb.ljust(16, b"\0")
    else:
        rec = struct.pack("<HBBBBBBBxxxIIQIxxxx", 56, 0, 0, target, 0, len(cdb), 32, 1,
                          data_length, 10, 88 if data_length else 0, 56)
        rec = rec[:36] + cdb.ljust(16, b"\0")
    return rec + b"\0" * (32 + data_length)


def main():
    control_dir, layout_dir = sys.argv[1], sys.argv[2]
    os.makedirs(control_dir, exist_ok=True)
    os.makedirs(layout_dir, exist_ok=True)
    for name, lay in LAYOUTS.items():
        open(os.path.join(layout_dir, name), "wb").write(lay)
    read10 = bytes([0x28, 0, 0, 0, 0, 16, 0, 0, 2, 0])
    readcd = bytes([0xBE, 0, 0, 0, 0, 0, 0, 0, 2, 0xF8, 0, 0])
    seeds = {
        "list": control(0, 1024, b""),
        "count3": control(1, 4, struct.pack("<I", 3)),
        "count0": control(1, 4, struct.pack("<I", 0)),
        "query": control(2, 1024, struct.pack("<I", 0)),
        "mount_iso": control(3, 0, name_mount(0, ISO)),
        "mount_bin": control(3, 0, name_mount(1, BIN, b"pw")),
        "unmount": control(4, 0, struct.pack("<I", 0)),
        "letter": control(5, 0, struct.pack("<IIBBHI", 16, 0, 0, ord("K"), 0, 0)),
        "inquiry": control(6, 4096, b""),
        "caps": control(7, 24, b""),
        "rescan": control(8, 0, b""),
        "pt_read10": control(9, 88 + 4096, pass_through(0, read10, 4096)),
        "pt_readcd32": control(9, 76 + 4704, pass_through(1, readcd, 4704, True), 1),
        "ptd_read10": control(10, 88, pass_through(0, read10, 4096)[:88]),
        "property": control(11, 64, struct.pack("<II", 1, 0)),
    }
    for name, lay in LAYOUTS.items():
        seeds["mount_" + name] = control(3, 0, layout_mount(0, lay))
    for name, seed in seeds.items():
        open(os.path.join(control_dir, name), "wb").write(seed)


if __name__ == "__main__":
    main()
