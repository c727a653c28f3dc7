"""Reads what a Windows program says of itself: its version resource and its
manifest, straight from the resource section of the file.

    resources(data)     {(type, name): bytes} of every resource
    version_info(data)  the version resource's fixed part and strings
    manifest(data)      the manifest's bytes (resource 1 of type 24)
"""

import dataclasses
import struct

RT_VERSION = 16
RT_MANIFEST = 24


class NotAProgram(ValueError):
    pass


def _sections(data: bytes) -> tuple[list[tuple[int, int, int]], int]:
    """The sections as (virtual address, size, file offset), and the
    resource table's virtual address."""
    if data[:2] != b"MZ":
        raise NotAProgram("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotAProgram("no PE signature")
    count, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)   # PE32+ or PE32
    resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = optional + optional_size
    sections = []
    for index in range(count):
        size, rva, _, offset = struct.unpack_from("<4I", data, table + 40 * index + 8)
        sections.append((rva, size, offset))
    return sections, resource_rva


def _file_offset(sections, rva: int) -> int:
    for start, size, offset in sections:
        if start <= rva < start + size:
            return offset + rva - start
    raise NotAProgram(f"address {rva:#x} lies in no section")


def resources(data: bytes) -> dict[tuple[int, int], bytes]:
    """Every resource with a numeric type and name, in its first language."""
    sections, root_rva = _sections(data)
    if root_rva == 0:
        return {}
    root = _file_offset(sections, root_rva)

    def entries(directory: int) -> list[tuple[int, int]]:
        named, numbered = struct.unpack_from("<12xHH", data, root + directory)
        first = root + directory + 16
        return [struct.unpack_from("<II", data, first + 8 * index)
                for index in range(named + numbered)]

    found = {}
    for kind, kind_dir in entries(0):
        if kind & 0x80000000 or not kind_dir & 0x80000000:
            continue
        for name, name_dir in entries(kind_dir & 0x7FFFFFFF):
            if name & 0x80000000 or not name_dir & 0x80000000:
                continue
            languages = entries(name_dir & 0x7FFFFFFF)
            if not languages:
                continue
            leaf = languages[0][1]
            rva, size = struct.unpack_from("<II", data, root + leaf)
            start = _file_offset(sections, rva)
            found[(kind, name)] = data[start:start + size]
    return found


@dataclasses.dataclass
class VersionInfo:
    file_version: tuple[int, int, int, int]
    product_version: tuple[int, int, int, int]
    file_type: int
    strings: dict[str, str]


def _node(block: bytes, at: int) -> tuple[str, int, int, int]:
    """A node of the version resource: its key, where its value begins, the
    value's length field, and where the node ends."""
    length, value_length = struct.unpack_from("<HH2x", block, at)
    key_end = at + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[at + 6:key_end].decode("utf-16-le")
    value = (key_end + 2 + 3) & ~3
    return key, value, value_length, at + length


def _children(block: bytes, start: int, end: int):
    at = (start + 3) & ~3
    while at < end:
        key, value, value_length, node_end = _node(block, at)
        yield key, value, value_length, node_end
        at = (node_end + 3) & ~3


def version_info(data: bytes) -> VersionInfo:
    block = resources(data).get((RT_VERSION, 1))
    if block is None:
        raise NotAProgram("no version resource")
    key, value, value_length, end = _node(block, 0)
    if key != "VS_VERSION_INFO" or value_length != 52:
        raise NotAProgram(f"not a version resource: {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", block, value)
    if signature != 0xFEEF04BD:
        raise NotAProgram("the version resource's fixed part is missing")
    file_type = struct.unpack_from("<I", block, value + 36)[0]
    strings = {}
    for child, child_value, _, child_end in _children(block, value + value_length, end):
        if child != "StringFileInfo":
            continue
        for _, table_value, _, table_end in _children(block, child_value, child_end):
            for name, text_at, text_length, _ in _children(block, table_value, table_end):
                text = block[text_at:text_at + 2 * text_length].decode("utf-16-le")
                strings[name] = text.rstrip("\0")

    def split(high: int, low: int) -> tuple[int, int, int, int]:
        return high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF

    return VersionInfo(split(file_ms, file_ls), split(product_ms, product_ls), file_type, strings)


def manifest(data: bytes) -> bytes:
    found = resources(data).get((RT_MANIFEST, 1))
    if found is None:
        raise NotAProgram("no manifest (resource 1 of type 24)")
    return found
