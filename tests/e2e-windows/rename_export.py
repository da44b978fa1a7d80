"""Test machinery of the Windows end-to-end suite: renames the export
ReadConsoleInputExW of wine's kernel32.dll and kernelbase.dll in the suite's
chroot to ReadConsoleInputExX (same length, so the sorted export name table
stays sorted).

Why: wine 10.0 exports ReadConsoleInputExW as a stub that aborts the process
("unimplemented function KERNEL32.dll.ReadConsoleInputExW"). The Windows
claude.exe looks that function up by name at run time and reads the console
without it when the look-up fails, so after the rename its interactive mode
runs under wine. A pass with the renamed export proves nothing about how
claude.exe reads a real Windows console (ReadConsoleInputExW present); it only
lets the interactive cases run here. The chroot is the suite's own, never the
machine's wine.

rename_export.py CHROOT: patches both files in place; running it again
changes nothing."""

import struct
import sys
from pathlib import Path

OLD = b"ReadConsoleInputExW"
NEW = b"ReadConsoleInputExX"


def export_names(data):
    """(file offset, name) of each name in the PE file's export name table."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    export_rva = struct.unpack_from("<I", data, directories)[0]
    table = []
    for i in range(sections):
        at = optional + optional_size + 40 * i
        vsize, vaddr, rsize, raw = struct.unpack_from("<IIII", data, at + 8)
        table.append((vaddr, max(vsize, rsize), raw))

    def offset(rva):
        for vaddr, size, raw in table:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + raw
        raise ValueError(f"rva {rva:#x} in no section")

    exports = offset(export_rva)
    count = struct.unpack_from("<I", data, exports + 24)[0]
    names_rva = struct.unpack_from("<I", data, exports + 32)[0]
    names = offset(names_rva)
    for i in range(count):
        at = offset(struct.unpack_from("<I", data, names + 4 * i)[0])
        yield at, data[at:data.index(b"\0", at)]


def patch(path):
    data = bytearray(path.read_bytes())
    found = {name: at for at, name in export_names(bytes(data))}
    if NEW in found and OLD not in found:
        return "already renamed"
    if OLD not in found:
        sys.exit(f"rename_export: {path} exports no {OLD.decode()}")
    at = found[OLD]
    data[at:at + len(NEW)] = NEW
    path.write_bytes(bytes(data))
    return "renamed"


def main(chroot):
    folder = Path(chroot) / "usr" / "lib" / "x86_64-linux-gnu" / "wine" / "x86_64-windows"
    for name in ("kernel32.dll", "kernelbase.dll"):
        print(f"rename_export: {name}: {patch(folder / name)}")


if __name__ == "__main__":
    main(sys.argv[1])
