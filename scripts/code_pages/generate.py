#!/usr/bin/env python3
"""Generates the code-page tables and their test data from reference mappings.

    scripts/code_pages/generate.py          # rewrites both files below

Outputs (checked in, so that the build needs none of the sources):
    src/platform/code_page_tables.cpp       the tables MultiByteToWideChar decodes with
    tests/platform/code_page_cases.inc      cases taken straight from the references

References, all on a Debian machine:
    py      Python's codecs: Microsoft's published tables (WINDOWS, PC, EBCDIC), Apple's
            tables (mac_*), the East Asian codecs
    icu     ICU's converter data (libicu): IBM's CDRA tables (ibm-*), Microsoft's East
            Asian tables with their end-user-defined areas (windows-936/949/950-2000)
    glibc   glibc's charmaps (/usr/share/i18n/charmaps, package locales)

Each byte (or pair) takes the character most references give; on a tie the first
reference listed for the code page wins. A byte no reference maps takes the character
of the same value (the C1 controls of the Windows and ISO pages) or, in EBCDIC pages,
U+001A as Microsoft's own EBCDIC tables do. A few bytes that Windows maps to
private-use characters where every reference leaves them undefined are listed in
WINDOWS_ONLY.
"""
import functools
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import glibc_charmap  # noqa: E402
import icu_ref  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))

# code page: (family, [references in order of preference])
SINGLE = {
    # Windows ANSI pages: Microsoft's tables first.
    874: ('ansi', ['py:cp874', 'icu:windows-874', 'glibc:TIS-620']),
    1250: ('ansi', ['py:cp1250', 'icu:windows-1250', 'glibc:CP1250']),
    1251: ('ansi', ['py:cp1251', 'icu:windows-1251', 'glibc:CP1251']),
    1252: ('ansi', ['py:cp1252', 'icu:windows-1252', 'glibc:CP1252']),
    1253: ('ansi', ['py:cp1253', 'icu:windows-1253', 'glibc:CP1253']),
    1254: ('ansi', ['py:cp1254', 'icu:windows-1254', 'glibc:CP1254']),
    1255: ('ansi', ['py:cp1255', 'icu:windows-1255', 'glibc:CP1255']),
    1256: ('ansi', ['py:cp1256', 'icu:windows-1256', 'glibc:CP1256']),
    1257: ('ansi', ['py:cp1257', 'icu:windows-1257', 'glibc:CP1257']),
    1258: ('ansi', ['py:cp1258', 'icu:windows-1258', 'glibc:CP1258']),
    # DOS (OEM) pages: Microsoft's PC tables first; ICU's IBM tables rotate 1A/1C/7F.
    437: ('ansi', ['py:cp437', 'glibc:IBM437', 'icu:ibm-437']),
    720: ('ansi', ['py:cp720', 'icu:windows-720']),
    737: ('ansi', ['py:cp737', 'glibc:CP737', 'icu:ibm-737']),
    775: ('ansi', ['py:cp775', 'glibc:CP775', 'icu:ibm-775']),
    850: ('ansi', ['py:cp850', 'glibc:IBM850', 'icu:ibm-850']),
    852: ('ansi', ['py:cp852', 'glibc:IBM852', 'icu:ibm-852']),
    857: ('ansi', ['py:cp857', 'glibc:IBM857', 'icu:ibm-857']),
    861: ('ansi', ['py:cp861', 'glibc:IBM861', 'icu:ibm-861']),
    862: ('ansi', ['py:cp862', 'glibc:IBM862', 'icu:ibm-862']),
    866: ('ansi', ['py:cp866', 'glibc:IBM866', 'icu:ibm-866']),
    869: ('ansi', ['py:cp869', 'glibc:IBM869', 'icu:ibm-869']),
    # ISO 8859, KOI8, Arabic ASMO 708 (the ISO 8859-6 repertoire)
    708: ('ansi', ['icu:ASMO-708', 'py:iso8859_6', 'glibc:ISO-8859-6']),
    20866: ('ansi', ['py:koi8_r', 'icu:windows-20866', 'glibc:KOI8-R']),
    21866: ('ansi', ['py:koi8_u', 'icu:windows-21866', 'glibc:KOI8-U']),
    28591: ('ansi', ['py:latin_1', 'icu:ISO-8859-1', 'glibc:ISO-8859-1']),
    28592: ('ansi', ['py:iso8859_2', 'icu:windows-28592', 'glibc:ISO-8859-2']),
    28593: ('ansi', ['py:iso8859_3', 'icu:windows-28593', 'glibc:ISO-8859-3']),
    28594: ('ansi', ['py:iso8859_4', 'icu:windows-28594', 'glibc:ISO-8859-4']),
    28595: ('ansi', ['py:iso8859_5', 'icu:windows-28595', 'glibc:ISO-8859-5']),
    28596: ('ansi', ['py:iso8859_6', 'icu:windows-28596', 'glibc:ISO-8859-6']),
    28597: ('ansi', ['py:iso8859_7', 'icu:windows-28597', 'glibc:ISO-8859-7']),
    28598: ('ansi', ['py:iso8859_8', 'icu:windows-28598', 'glibc:ISO-8859-8']),
    28599: ('ansi', ['py:iso8859_9', 'icu:windows-28599', 'glibc:ISO-8859-9']),
    28605: ('ansi', ['py:iso8859_15', 'icu:windows-28605', 'glibc:ISO-8859-15']),
    38598: ('ansi', ['py:iso8859_8', 'icu:windows-28598', 'glibc:ISO-8859-8']),
    # Macintosh: Apple's tables first.
    10000: ('ansi', ['py:mac_roman', 'icu:windows-10000', 'glibc:MACINTOSH']),
    10004: ('ansi', ['py:mac_arabic']),
    10006: ('ansi', ['py:mac_greek', 'icu:windows-10006']),
    10007: ('ansi', ['py:mac_cyrillic', 'icu:windows-10007', 'glibc:CP10007']),
    10029: ('ansi', ['py:mac_latin2', 'icu:windows-10029', 'glibc:MAC-CENTRALEUROPE']),
    10079: ('ansi', ['py:mac_iceland', 'glibc:MAC-IS']),
    10081: ('ansi', ['py:mac_turkish', 'icu:windows-10081']),
    # EBCDIC: Microsoft's EBCDIC tables where they exist, else IBM's (ICU, then glibc).
    37: ('ebcdic', ['py:cp037', 'icu:ibm-37', 'glibc:IBM037']),
    420: ('ebcdic', ['icu:ibm-420_X120-1999', 'glibc:IBM420']),
    870: ('ebcdic', ['icu:ibm-870', 'glibc:IBM870']),
    875: ('ebcdic', ['py:cp875', 'icu:ibm-875', 'glibc:IBM875']),
    1026: ('ebcdic', ['py:cp1026', 'icu:ibm-1026', 'glibc:IBM1026']),
    1140: ('ebcdic', ['py:cp1140', 'icu:ibm-1140']),
    1142: ('ebcdic', ['icu:ibm-1142']),
    1143: ('ebcdic', ['icu:ibm-1143']),
    1144: ('ebcdic', ['icu:ibm-1144']),
    1145: ('ebcdic', ['icu:ibm-1145']),
    1146: ('ebcdic', ['icu:ibm-1146']),
    1147: ('ebcdic', ['icu:ibm-1147']),
    1148: ('ebcdic', ['icu:ibm-1148']),
    1149: ('ebcdic', ['icu:ibm-1149']),
    20273: ('ebcdic', ['icu:ibm-273', 'glibc:IBM273', 'py:cp273']),
    20277: ('ebcdic', ['icu:ibm-277', 'glibc:IBM277']),
    20278: ('ebcdic', ['icu:ibm-278', 'glibc:IBM278']),
    20280: ('ebcdic', ['icu:ibm-280', 'glibc:IBM280']),
    20284: ('ebcdic', ['icu:ibm-284', 'glibc:IBM284']),
    20285: ('ebcdic', ['icu:ibm-285', 'glibc:IBM285']),
    20290: ('ebcdic', ['icu:ibm-290', 'glibc:IBM290']),
    20423: ('ebcdic', ['glibc:IBM423']),
    20424: ('ebcdic', ['icu:ibm-424', 'py:cp424', 'glibc:IBM424']),
    20838: ('ebcdic', ['icu:ibm-838']),
    20873: ('ebcdic', ['icu:ibm-871', 'glibc:IBM871']),
    20880: ('ebcdic', ['glibc:IBM880']),
    20905: ('ebcdic', ['glibc:IBM905']),
    21025: ('ebcdic', ['icu:ibm-1025']),
    # 7-bit pages: the top bit of a byte is dropped.
    20105: ('seven', ['glibc:ISO_646.IRV']),
    20106: ('seven', ['glibc:DIN_66003']),
    20107: ('seven', ['glibc:SEN_850200_B']),
    20108: ('seven', ['glibc:NS_4551-1']),
    20127: ('seven', ['py:ascii', 'icu:US-ASCII', 'glibc:ANSI_X3.4-1968']),
}

# Bytes every reference leaves undefined that Windows maps to private-use characters
# (Microsoft's best-fit tables): code page -> [(first byte, last byte, first char)].
WINDOWS_ONLY = {
    874: [(0xDB, 0xDE, 0xF8C1), (0xFC, 0xFF, 0xF8C5)],
    1253: [(0xAA, 0xAA, 0xF8F9), (0xD2, 0xD2, 0xF8FA), (0xFF, 0xFF, 0xF8FB)],
    1255: [(0xD9, 0xDF, 0xF88D), (0xFB, 0xFC, 0xF894), (0xFF, 0xFF, 0xF896)],
    1257: [(0xA1, 0xA1, 0xF8FC), (0xA5, 0xA5, 0xF8FD)],
    28593: [(0xA5, 0xA5, 0xF7F5), (0xAE, 0xAE, 0xF7F6), (0xBE, 0xBE, 0xF7F7), (0xC3, 0xC3, 0xF7F8),
            (0xD0, 0xD0, 0xF7F9), (0xE3, 0xE3, 0xF7FA), (0xF0, 0xF0, 0xF7FB)],
    28596: [(0xA1, 0xA3, 0xF7C8), (0xA5, 0xAB, 0xF7CB), (0xAE, 0xBA, 0xF7D2), (0xBC, 0xBE, 0xF7DF),
            (0xC0, 0xC0, 0xF7E2), (0xDB, 0xDF, 0xF7E3), (0xF3, 0xFF, 0xF7E8)],
    28598: [(0xA1, 0xA1, 0xF79C), (0xAF, 0xAF, 0x203E), (0xBF, 0xDE, 0xF79D), (0xFB, 0xFF, 0xF7BD)],
}
WINDOWS_ONLY[38598] = WINDOWS_ONLY[28598]
# 1255 0xCA is the Hebrew point holam haser for vav in Windows' table (U+05BA).
WINDOWS_ONLY[1255].append((0xCA, 0xCA, 0x05BA))

# Double-byte pages: (default char, [references], extra single bytes Windows maps).
DOUBLE = {
    932: (0x30FB, ['py:cp932', 'icu:windows-932', 'glibc:WINDOWS-31J']),
    936: (0x003F, ['icu:windows-936', 'py:gbk', 'glibc:GBK']),
    949: (0x003F, ['icu:windows-949', 'py:cp949', 'glibc:CP949']),
    950: (0x003F, ['icu:windows-950', 'py:cp950', 'glibc:BIG5']),
    1361: (0x003F, ['py:johab', 'glibc:JOHAB']),
    51932: (0x003F, ['py:euc_jp', 'glibc:EUC-JP', 'icu:EUC-JP']),
}
# Lead bytes of each double-byte page, as Windows' tables declare them.
LEADS = {
    932: [(0x81, 0x9F), (0xE0, 0xFC)],
    936: [(0x81, 0xFE)],
    949: [(0x81, 0xFE)],
    950: [(0x81, 0xFE)],
    1361: [(0x84, 0xD3), (0xD8, 0xDE), (0xE0, 0xF9)],
    51932: [(0x8E, 0x8E), (0xA1, 0xFE)],
}
# Second bytes that no pair maps but that Windows still takes with the lead byte before
# them, as a pair without a character: the byte after such a pair is read on its own.
EXTRA_TRAILS = {
    950: [(0x81, 0xA0)],
}
# Single bytes Windows maps in double-byte pages where the references leave them out.
DOUBLE_SINGLES = {
    936: {0x80: 0x20AC, 0xFF: 0xF8F5},
    949: {0x80: 0x0080, 0xFF: 0xF8F7},
    950: {0x80: 0x0080, 0xFF: 0xF8F8},
}

_glibc_cache = {}


def glibc(name):
    if name not in _glibc_cache:
        _glibc_cache[name] = glibc_charmap.load(name)
    return _glibc_cache[name]


def ref_decode(ref, data):
    """One character the reference gives for the whole of `data`, else None."""
    kind, name = ref.split(':', 1)
    if kind == 'py':
        try:
            s = data.decode(name)
        except UnicodeDecodeError:
            return None
    elif kind == 'icu':
        s = icu_ref.decode(name, data)
        if s is None or s in ('\ufffd', '\x1a') and data not in (b'\x1a', b'\x3f'):
            return None
    else:
        u = glibc(name).get(data)
        return u
    if s is None or len(s) != 1:
        return None
    return ord(s)


def vote(refs, data):
    counts = {}
    order = []
    for ref in refs:
        u = ref_decode(ref, data)
        if u is None:
            continue
        if u not in counts:
            order.append(u)
        counts[u] = counts.get(u, 0) + 1
    if not counts:
        return None
    best = max(counts.values())
    return next(u for u in order if counts[u] == best)


def single_table(cp):
    family, refs = SINGLE[cp]
    table = []
    for b in range(256):
        byte = b & 0x7F if family == 'seven' else b
        u = vote(refs, bytes([byte]))
        if u is None:
            u = 0x1A if family == 'ebcdic' else byte
        table.append(u)
    for first, last, ch in WINDOWS_ONLY.get(cp, []):
        for b in range(first, last + 1):
            table[b] = ch + b - first
    return table


def in_ranges(b, ranges):
    return any(lo <= b <= hi for lo, hi in ranges)


@functools.lru_cache(maxsize=None)
def double_table(cp):
    default, refs = DOUBLE[cp]
    leads = [b for b in range(256) if in_ranges(b, LEADS[cp])]
    singles = []
    for b in range(256):
        if b in leads:
            singles.append(0)
            continue
        u = DOUBLE_SINGLES.get(cp, {}).get(b)
        if u is None:
            u = vote(refs, bytes([b]))
        singles.append(default if u is None else u)
    pairs = {}
    for lead in leads:
        for trail in range(0x21, 0x100):
            if cp == 51932 and (trail < 0xA1 or trail > 0xFE):
                continue
            u = vote(refs, bytes([lead, trail]))
            if u is not None:
                pairs[(lead, trail)] = u
    trails = sorted({t for _, t in pairs})
    triples = {}
    if cp == 51932:  # JIS X 0212 after 0x8F
        for second in range(0xA1, 0xFF):
            for third in range(0xA1, 0xFF):
                u = vote(refs, bytes([0x8F, second, third]))
                if u is not None:
                    triples[(second, third)] = u
    return default, leads, singles, pairs, trails, triples


def hex_rows(values, per_line=12, indent='    '):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ', '.join('0x%04X' % v for v in values[i:i + per_line]) + ',')
    return '\n'.join(lines)


def write_tables():
    out = []
    out.append('// Generated by scripts/code_pages/generate.py from Python\'s codecs, ICU\'s converter')
    out.append('// data and glibc\'s charmaps; edit the generator, not this file.')
    out.append('#include "platform/code_page_tables.h"')
    out.append('')
    out.append('// clang-format off')
    out.append('')
    out.append('namespace q63::platform::tables {')
    out.append('namespace {')
    out.append('')
    singles_index = []
    for cp in sorted(SINGLE):
        table = single_table(cp)
        out.append('constexpr char16_t kSingle%d[256] = {' % cp)
        out.append(hex_rows(table))
        out.append('};')
        singles_index.append((cp, SINGLE[cp][0] == 'seven'))
    doubles_index = []
    for cp in sorted(DOUBLE):
        default, leads, singles, pairs, trails, triples = double_table(cp)
        trail_first, trail_last = trails[0], trails[-1]
        width = trail_last - trail_first + 1
        rows = []
        lead_row = [0xFF] * 256
        for lead in leads:
            lead_row[lead] = len(rows)
            rows.append([pairs.get((lead, t), 0) for t in range(trail_first, trail_last + 1)])
        extra = {t for low, high in EXTRA_TRAILS.get(cp, []) for t in range(low, high + 1)}
        valid = [1 if t in trails or t in extra else 0 for t in range(256)]
        out.append('constexpr char16_t kSingles%d[256] = {' % cp)
        out.append(hex_rows(singles))
        out.append('};')
        out.append('constexpr uint8_t kLeadRow%d[256] = {' % cp)
        out.append('\n'.join('    ' + ', '.join('%d' % v for v in lead_row[i:i + 16]) + ','
                             for i in range(0, 256, 16)))
        out.append('};')
        out.append('constexpr uint8_t kTrail%d[256] = {' % cp)
        out.append('\n'.join('    ' + ', '.join('%d' % v for v in valid[i:i + 32]) + ','
                             for i in range(0, 256, 32)))
        out.append('};')
        out.append('constexpr char16_t kPairs%d[%d] = {' % (cp, len(rows) * width))
        out.append(hex_rows([v for row in rows for v in row]))
        out.append('};')
        triple_name = 'nullptr'
        if triples:
            values = [triples.get((s, t), 0) for s in range(0xA1, 0xFF) for t in range(0xA1, 0xFF)]
            out.append('constexpr char16_t kTriples%d[94 * 94] = {' % cp)
            out.append(hex_rows(values))
            out.append('};')
            triple_name = 'kTriples%d' % cp
        doubles_index.append('    {%d, 0x%04X, kSingles%d, kLeadRow%d, kTrail%d, 0x%02X, %d, kPairs%d, %s},'
                             % (cp, default, cp, cp, cp, trail_first, width, cp, triple_name))
        print('%d: %d pairs, trails %02X-%02X, %d triples' % (cp, len(pairs), trail_first, trail_last,
                                                              len(triples)), file=sys.stderr)
    out.append('')
    out.append('}  // namespace')
    out.append('')
    out.append('const SingleByteTable kSingleByteTables[] = {')
    for cp, seven in singles_index:
        out.append('    {%d, kSingle%d},' % (cp, cp))
    out.append('};')
    out.append('const size_t kSingleByteTableCount = std::size(kSingleByteTables);')
    out.append('')
    out.append('const DoubleByteTable kDoubleByteTables[] = {')
    out.extend(doubles_index)
    out.append('};')
    out.append('const size_t kDoubleByteTableCount = std::size(kDoubleByteTables);')
    out.append('')
    out.append('}  // namespace q63::platform::tables')
    out.append('// clang-format on')
    with open(os.path.join(ROOT, 'src/platform/code_page_tables.cpp'), 'w') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    write_tables()
    import cases
    cases.write_cases(ROOT)
