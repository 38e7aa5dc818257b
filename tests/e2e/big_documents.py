"""Documents far larger than any real one, gzip-compressed as a server sends
them, for the whole-program tests and scripts/bench: a channel description
whose brand name is 256 MiB, and release manifests with millions of platform
entries. Compressed in pieces, so that the decoded document is never held
whole here either.

    python3 big_documents.py DIR   writes DIR/name-bomb.json.gz,
                                   DIR/platforms-2m.json.gz and
                                   DIR/platforms-1.3m.json.gz
"""
import os
import sys
import zlib

MiB = 1024 * 1024

# One platform entry, 49 bytes. The keys look like the preferred ones for
# their first 15 bytes, so that each is compared as far as it can be.
ENTRY = b'"windows-x86_64-%07d":{"url":"./%07d.exe"},'
ENTRY_SIZE = len(ENTRY % (0, 0))
NAME_HEAD = b'{"channel":"%s","name":"'
MANY_HEAD = b'{"version":"many","platforms":{'


def gzip_pieces(pieces):
    c = zlib.compressobj(6, zlib.DEFLATED, 31)  # 31: a gzip wrapper
    out = [c.compress(p) for p in pieces]
    out.append(c.flush())
    return b"".join(out)


def name_bomb(channel="abc", size=256 * MiB):
    """info.json whose "name" is `size` bytes of "A"."""
    block = b"A" * MiB

    def pieces():
        yield NAME_HEAD % channel.encode()
        for _ in range(size // MiB):
            yield block
        yield b"A" * (size % MiB)
        yield b'"}'
    return gzip_pieces(pieces())


def many_platforms(count, first=None):
    """latest.json with `count` platform entries on one line. `first`: the
    address of one more entry, halfway through, under the key "a-setup",
    which sorts before every other key."""
    batch = 100000

    def pieces():
        yield MANY_HEAD
        for start in range(0, count, batch):
            yield b"".join(ENTRY % (i, i) for i in range(start, min(count, start + batch)))
            if first is not None and start == count // 2 // batch * batch:
                yield b'"a-setup":{"url":"%s"},' % first.encode()
        yield b'"z":null}}'
    return gzip_pieces(pieces())


def many_platforms_size(count, first=None):
    """The decoded size of many_platforms(count, first)."""
    extra = len(b'"a-setup":{"url":"%s"},' % first.encode()) if first is not None else 0
    return len(MANY_HEAD) + count * ENTRY_SIZE + extra + len(b'"z":null}}')


def main():
    out = sys.argv[1]
    for name, data in (("name-bomb.json.gz", name_bomb("bench")),
                       ("platforms-2m.json.gz", many_platforms(2000000)),
                       ("platforms-1.3m.json.gz", many_platforms(1300000, "./missing-setup.exe"))):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
