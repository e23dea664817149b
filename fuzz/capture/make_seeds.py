#!/usr/bin/env python3
"""Seeds for fuzz_drive: the replies a drive gives to the harness's commands, in order,
for discs made from an ISO image (a genisoimage or xorriso image; without one a small
synthetic volume is used): a CD that reads raw, a writable DVD+RW, and an empty drive.

    python3 fuzz/capture/make_seeds.py OUTDIR [IMAGE.iso]
"""
import os
import struct
import sys

GOOD, CHECK = 0, 1


def reply(data=b"", outcome=GOOD, sense=None, resid=0xFFFF):
    out = struct.pack("<BHH", outcome, len(data), resid)
    if outcome == CHECK:
        out += sense
    return out + data


def sense(key, asc, ascq=0):
    s = bytearray(18)
    s[0], s[2], s[7], s[12], s[13] = 0x70, key, 10, asc, ascq
    return bytes(s)


def check(key, asc, ascq=0):
    return reply(outcome=CHECK, sense=sense(key, asc, ascq))


def msf(lba):
    f = lba + 150
    return bytes([f // 4500, f // 75 % 60, f % 75])


def toc(blocks, as_msf):
    def entry(track, lba):
        return bytes([0, 0x14, track, 0]) + (b"\0" + msf(lba) if as_msf else struct.pack(">I", lba))
    body = bytes([1, 1]) + entry(1, 0) + entry(0xAA, blocks)
    return struct.pack(">H", len(body)) + body


def full_toc(blocks):
    def d(point, pm):
        return bytes([1, 0x14, 0, point, 0, 0, 0, 0]) + pm
    body = bytes([1, 1]) + d(0xA0, bytes([1, 0, 0])) + d(0xA1, bytes([1, 0, 0])) + \
        d(0xA2, msf(blocks)) + d(1, msf(0))
    return struct.pack(">H", len(body)) + body


def configuration(current, features):
    body = b""
    for code, data in features:
        body += struct.pack(">HBB", code, 1, len(data)) + data
    head = struct.pack(">IHH", len(body) + 4, 0, current)
    return head + body


def profiles(current):
    lst = b"".join(struct.pack(">HBB", p, 1 if p == current else 0, 0) for p in (0x08, 0x10, 0x1A))
    return configuration(current, [(0, lst)])


def speed(blocks):
    """GET PERFORMANCE, one write-speed descriptor: end, read and write speed."""
    return struct.pack(">IIIIII", 20, 0, 0, blocks, 11080, 5540)


def raw_sector(user, lba):
    return b"\0" + b"\xff" * 10 + b"\0" + msf(lba) + b"\x01" + user + bytes(288)


def disc(image, profile, writable):
    blocks = len(image) // 2048
    inquiry = bytes([5, 0x80, 2, 2, 31, 0, 0, 0]) + b"SIMULATEOptical Drive   1.00"
    features = [(0x10, bytes([0, 0, 8, 0, 0, 1, 0, 0]))]
    if profile == 0x08:
        features += [(0x1D, b""), (0x1E, bytes(4))]
    if writable:
        features += [(0x20, bytes(8))]
    capacity = struct.pack(">II", blocks - 1, 2048)
    info = bytearray(34)
    info[1], info[2], info[3], info[4], info[5], info[6] = 32, 0x0E, 1, 1, 1, 1
    track = bytearray(36)
    track[1], track[2], track[3], track[6] = 34, 1, 1, 1
    track[24:28] = struct.pack(">I", blocks)
    s16 = image[16 * 2048:18 * 2048]
    out = reply(inquiry) + reply() + reply(capacity) + reply(bytes(info))
    out += b"\x01" + reply(toc(blocks, False)) + reply(toc(blocks, True))
    out += reply(bytes([0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0]))
    out += reply(full_toc(blocks))
    out += b"\x02" + reply(full_toc(blocks))
    out += reply(bytes(track)) + reply(bytes(track))
    out += struct.pack("<H", 0x1E) + reply(configuration(profile, features))
    out += reply(configuration(profile, features)) + reply(profiles(profile))
    out += reply(s16)
    out += reply(raw_sector(s16[:2048], 16) + raw_sector(s16[2048:], 17)) if profile == 0x08 \
        else check(5, 0x64)
    if writable:
        out += reply(bytes([1, 0, 0, 0, 0, 0, 0, 0])) + reply(speed(blocks)) + reply() + reply()
    else:
        out += check(5, 0x20) * 3 + check(5, 0x24)
    # The disc layout reader: ready, capacity, CD reading, then the full table of contents
    # or the disc and track information, and the track's information.
    out += reply() + reply(capacity) + reply(configuration(profile, features))
    if profile == 0x08:
        out += reply(full_toc(blocks))
    else:
        out += reply(profiles(profile)) + reply(bytes(info)) + reply(bytes(track))
    out += reply(bytes(track))
    # The raw disc reader: transfer, open, three reads of one sector, a write.
    out += b"\x01" + reply(capacity) + reply(configuration(profile, features)) + reply(profiles(profile))
    if writable:
        out += reply(configuration(profile, features))
    for lba in (0, 16, blocks - 1):
        out += struct.pack("<IHH", lba, 0, 2352)
        user = image[lba * 2048:(lba + 1) * 2048]
        out += reply(raw_sector(user, lba)) if profile == 0x08 else reply(user)
    out += bytes([3 if writable else 0]) + struct.pack("<I", 100)
    if writable:
        out += reply(speed(blocks)) + reply() + reply()
    return out


def empty_drive():
    out = reply(bytes([5, 0x80, 2, 2, 31, 0, 0, 0]) + b"SIMULATEOptical Drive   1.00")
    return out + check(2, 0x3A) * 40


def synthetic_iso(blocks=300):
    image = bytearray(blocks * 2048)
    pvd = 16 * 2048
    image[pvd:pvd + 6] = b"\x01CD001"
    image[pvd + 80:pvd + 84] = struct.pack("<I", blocks)
    image[pvd + 2048:pvd + 2054] = b"\xffCD001"
    return bytes(image)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    image = open(sys.argv[2], "rb").read() if len(sys.argv) > 2 else synthetic_iso()
    seeds = {"cd": disc(image, 0x08, False), "dvdrw": disc(image, 0x1A, True),
             "empty": empty_drive()}
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
