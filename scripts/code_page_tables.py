#!/usr/bin/env python3
"""Writes platform/code_page_windows_tables.cpp: what the Windows code page
service (MultiByteToWideChar without flags) answers for the code pages of the
export files' encoding names, as data for the posix backend and for the test
that holds both backends to it.

It builds platform/posix/code_page_tables_gen.c with mingw-w64, runs it under
Wine (or pass --dump-dir with the files bytes.txt and pairs.txt that the
program printed on Windows), and compares the pairs of the double-byte code
pages with glibc iconv's decoding under the names that code_page.cpp gives
them (BASE below), keeping only the pairs where the two differ.

  python3 scripts/code_page_tables.py            # rewrites the table file
  python3 scripts/code_page_tables.py --check    # exit 1 when it would change
"""

import argparse
import ctypes
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "platform", "code_page_windows_tables.cpp")
GEN = os.path.join(ROOT, "platform", "posix", "code_page_tables_gen.c")

# Eight-bit code pages: every byte decodes alone.
SINGLE = [437, 708, 720, 737, 775, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866,
          869, 874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 10000, 10004,
          10005, 10006, 10007, 10010, 10017, 10021, 10029, 10079, 10081, 10082, 20127,
          20866, 21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599,
          28603, 28605]
# Double-byte code pages whose single bytes come from the tables; those of
# BASE also have their pairs here, as differences from the iconv decoding of
# the named code set (the name code_page.cpp uses for them).
DOUBLE = [932, 936, 949, 950, 1361, 10001, 10002, 10003, 10008, 20932, 20949]
BASE = {1361: "JOHAB", 10001: "CP932", 10002: "BIG5", 10003: "EUC-KR", 10008: "EUC-CN",
        20932: "EUC-JP", 20949: "EUC-KR"}


def windows_dumps(dump_dir):
    if dump_dir:
        return (open(os.path.join(dump_dir, "bytes.txt")).read(),
                open(os.path.join(dump_dir, "pairs.txt")).read())
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "gen.exe")
        subprocess.check_call(["x86_64-w64-mingw32-gcc-posix", "-O1", "-static", "-o", exe, GEN])
        env = dict(os.environ, WINEPREFIX=os.path.join(tmp, "prefix"), WINEDEBUG="-all")
        run = lambda mode, pages: subprocess.check_output(
            ["wine", exe, mode] + [str(p) for p in pages], env=env, stderr=subprocess.DEVNULL,
            universal_newlines=True)
        out = run("bytes", SINGLE + DOUBLE), run("pairs", sorted(BASE))
        subprocess.call(["wineserver", "-k"], env=env)
        return out


def parse(text, kind):
    table = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) < 3 or f[1] != kind:
            continue
        table[(int(f[0]), int(f[2], 16))] = [int(u, 16) for u in f[3:]]
    return table


class Iconv:
    def __init__(self):
        self.libc = ctypes.CDLL(None)
        self.libc.iconv_open.restype = ctypes.c_void_p
        self.libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.libc.iconv.restype = ctypes.c_size_t
        self.libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
        self.libc.iconv_close.argtypes = [ctypes.c_void_p]

    def decode(self, name, data):
        """The UTF-16 units of `data`, or None when iconv refuses it whole."""
        cd = self.libc.iconv_open(b"UTF-16LE", name.encode())
        if cd in (None, ctypes.c_void_p(-1).value):
            sys.exit("iconv lacks " + name)
        try:
            inbuf = ctypes.create_string_buffer(data, len(data))
            outbuf = ctypes.create_string_buffer(32)
            inp = ctypes.c_char_p(ctypes.addressof(inbuf))
            outp = ctypes.c_char_p(ctypes.addressof(outbuf))
            inleft, outleft = ctypes.c_size_t(len(data)), ctypes.c_size_t(32)
            r = self.libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft), ctypes.byref(outp),
                                ctypes.byref(outleft))
            if r == ctypes.c_size_t(-1).value or inleft.value != 0:
                return None
            raw = outbuf.raw[:32 - outleft.value]
            return [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw) - 1, 2)] or None
        finally:
            self.libc.iconv_close(cd)


def rows(items, per_line):
    return "\n".join("    " + " ".join(items[i:i + per_line]) for i in range(0, len(items), per_line))


def generate(bytes_text, pairs_text):
    singles = parse(bytes_text, "D")
    pairs = parse(pairs_text, "P")
    iconv = Iconv()
    high, low, leads, runs = [], [], [], []
    for cp in SINGLE + DOUBLE:
        units = [singles[(cp, b)] for b in range(256)]
        if any(len(u) != 1 for u in units):
            sys.exit("code page %d: a byte without exactly one character" % cp)
        cells = ["0x%04x," % u[0] for u in units[0x80:]]
        high.append("    {%d, {\n%s\n    }}," % (cp, rows(cells, 16).replace("    ", "        ")))
        low += ["{%d,0x%02x,0x%04x}," % (cp, b, units[b][0]) for b in range(0x80)
                if units[b][0] != b]
    for cp in sorted(BASE):
        lead_bytes = sorted({lt >> 8 for (c, lt) in pairs if c == cp})
        start = lead_bytes[0]
        for i, b in enumerate(lead_bytes):
            if i + 1 == len(lead_bytes) or lead_bytes[i + 1] != b + 1:
                leads.append("{%d,0x%02x,0x%02x}," % (cp, start, b))
                start = lead_bytes[i + 1] if i + 1 < len(lead_bytes) else None
        # A pair without a character decodes as its lead byte alone does.
        unmapped = singles[(cp, lead_bytes[0])][0]
        cp_runs = []  # [lead, from, to, unit]; unit 0: the unmapped character
        for lead in lead_bytes:
            for trail in range(1, 256):
                windows = pairs[(cp, lead << 8 | trail)]
                posix = iconv.decode(BASE[cp], bytes([lead, trail])) or [unmapped]
                if windows == posix:
                    continue
                if len(windows) != 1:
                    sys.exit("code page %d: pair %02x%02x gives %r" % (cp, lead, trail, windows))
                unit = 0 if windows == [unmapped] else windows[0]
                last = cp_runs[-1] if cp_runs else None
                if (last and last[0] == lead and last[2] == trail - 1 and
                        unit == (0 if last[3] == 0 else last[3] + trail - last[1])):
                    last[2] = trail
                else:
                    cp_runs.append([lead, trail, trail, unit])
        runs += ["{%d,0x%02x,0x%02x,0x%02x,0x%04x}," % ((cp,) + tuple(r)) for r in cp_runs]
    return TEMPLATE.format(high="\n".join(high), low=rows(low, 6),
                           leads=rows(leads, 6), runs=rows(runs, 4))


TEMPLATE = """\
// What Windows' code page service (MultiByteToWideChar without flags)
// answers, for the code pages of export files' encoding names. Generated by
// scripts/code_page_tables.py from the output of
// platform/posix/code_page_tables_gen.c; do not edit by hand.

#include "platform/code_page_windows_tables.h"

namespace tvn {{
namespace platform {{

const WindowsHighBytes kWindowsHighBytes[] = {{
{high}
}};
const size_t kWindowsHighBytesCount = sizeof kWindowsHighBytes / sizeof kWindowsHighBytes[0];

const WindowsLowByte kWindowsLowBytes[] = {{
{low}
}};
const size_t kWindowsLowByteCount = sizeof kWindowsLowBytes / sizeof kWindowsLowBytes[0];

const WindowsLeadRange kWindowsLeadRanges[] = {{
{leads}
}};
const size_t kWindowsLeadRangeCount = sizeof kWindowsLeadRanges / sizeof kWindowsLeadRanges[0];

const WindowsPairRun kWindowsPairRuns[] = {{
{runs}
}};
const size_t kWindowsPairRunCount = sizeof kWindowsPairRuns / sizeof kWindowsPairRuns[0];

}}  // namespace platform
}}  // namespace tvn
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dump-dir", help="folder with bytes.txt and pairs.txt from Windows")
    parser.add_argument("--check", action="store_true", help="only compare with the file")
    args = parser.parse_args()
    text = generate(*windows_dumps(args.dump_dir))
    if args.check:
        current = open(OUT).read() if os.path.exists(OUT) else ""
        if current != text:
            sys.exit(OUT + " differs from what Windows answers")
        return
    with open(OUT, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
