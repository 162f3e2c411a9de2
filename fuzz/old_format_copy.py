#!/usr/bin/env python3
"""Writes old-format copies of class files: major version 49, every
StackMapTable attribute removed, so that the library takes the path of class
files that the virtual machine verifies by type inference.
Usage: old_format_copy.py DIR NAME...  (writes DIR/old49-NAME)"""
import struct
import sys


def pool_end(data):
    count = struct.unpack_from(">H", data, 8)[0]
    texts, at, i = {}, 10, 1
    while i < count:
        tag = data[at]
        at += 1
        if tag == 1:
            length = struct.unpack_from(">H", data, at)[0]
            texts[i] = data[at + 2:at + 2 + length]
            at += 2 + length
        elif tag in (7, 8, 16, 19, 20):
            at += 2
        elif tag == 15:
            at += 3
        elif tag in (5, 6):
            at += 8
            i += 1
        else:
            at += 4
        i += 1
    return at, texts


def strip_code(body, texts):
    # max_stack, max_locals, code_length, code, exception table, attributes
    code_length = struct.unpack_from(">I", body, 4)[0]
    at = 8 + code_length
    handlers = struct.unpack_from(">H", body, at)[0]
    at += 2 + 8 * handlers
    out = bytearray(body[:at])
    count = struct.unpack_from(">H", body, at)[0]
    at += 2
    kept = []
    for _ in range(count):
        name, length = struct.unpack_from(">HI", body, at)
        if texts.get(name) != b"StackMapTable":
            kept.append(body[at:at + 6 + length])
        at += 6 + length
    out += struct.pack(">H", len(kept)) + b"".join(kept)
    return bytes(out)


def attributes(data, at, texts, rewrite):
    count = struct.unpack_from(">H", data, at)[0]
    out = bytearray(data[at:at + 2])
    at += 2
    for _ in range(count):
        name, length = struct.unpack_from(">HI", data, at)
        body = data[at + 6:at + 6 + length]
        if rewrite and texts.get(name) == b"Code":
            body = strip_code(body, texts)
        out += struct.pack(">HI", name, len(body)) + body
        at += 6 + length
    return bytes(out), at


def old_format(data):
    at, texts = pool_end(data)
    out = bytearray(data[:at])
    out[6:8] = struct.pack(">H", 49)
    interfaces = struct.unpack_from(">H", data, at + 6)[0]
    end = at + 8 + 2 * interfaces
    out += data[at:end]
    at = end
    for rewrite in (False, True):  # fields, then methods
        count = struct.unpack_from(">H", data, at)[0]
        out += data[at:at + 2]
        at += 2
        for _ in range(count):
            out += data[at:at + 6]
            block, at = attributes(data, at + 6, texts, rewrite)
            out += block
    out += data[at:]
    return bytes(out)


def main():
    directory = sys.argv[1]
    for name in sys.argv[2:]:
        with open(f"{directory}/{name}", "rb") as f:
            data = f.read()
        with open(f"{directory}/old49-{name}", "wb") as f:
            f.write(old_format(data))


if __name__ == "__main__":
    main()
