"""Test cases for the code-page tables, taken straight from the references.

Every expected character here comes from a reference decoder (Python's codecs or ICU)
called on the bytes of the case, not from the generated tables; where the references
disagree about a byte, the byte is left out of the cases. Where Windows' conversion
differs from the references by rule (a lead byte without its trail byte, a pair no
table maps), the case says so and applies the rule on top of the references.
"""
import os

import generate
import icu_ref


def first_agreeing(cp_refs, data):
    """The first reference's character for `data` when the majority agrees, else None."""
    first = generate.ref_decode(cp_refs[0], data)
    if first is None or generate.vote(cp_refs, data) != first:
        return None
    return first


def units(text):
    return ' '.join('%04X' % ord(c) for c in text)


def hexbytes(data):
    return ' '.join('%02X' % b for b in data)


def single_byte_rows():
    rows = []
    for cp in sorted(generate.SINGLE):
        family, refs = generate.SINGLE[cp]
        windows_only = {b for first, last, _ in generate.WINDOWS_ONLY.get(cp, [])
                        for b in range(first, last + 1)}
        values = []
        for b in range(256):
            byte = b & 0x7F if family == 'seven' else b
            u = None if b in windows_only else first_agreeing(refs, bytes([byte]))
            values.append(0xFFFF if u is None else u)
        rows.append((cp, values))
    return rows


def ref_text(ref, data):
    kind, name = ref.split(':', 1)
    if kind == 'py':
        return data.decode(name)
    return icu_ref.decode(name, data)


def sequence_cases():
    cases = []

    # A lead byte that a non-trail byte follows gives the default character and the
    # byte after it is read again; a lead byte at the end gives the default character;
    # a pair of a lead and a trail byte that no table maps gives one default character.
    for cp in sorted(generate.DOUBLE):
        default, refs = generate.DOUBLE[cp]
        _, leads, _, pairs, trails, _ = generate.double_table(cp)
        lead = 0x8E if 0x8E in leads else leads[len(leads) // 2]
        follower = next(b for b in b'A<0 ' if b not in trails)
        tail = bytes([follower]) + b'BC'
        cases.append((cp, 'lead byte without its trail byte', bytes([0x78, lead]) + tail,
                      'x' + chr(default) + ref_text(refs[0], tail)))
        cases.append((cp, 'lead byte at the end', b'AB' + bytes([lead]), 'AB' + chr(default)))
        mapped = next((l, t) for l in leads for t in trails
                      if (l, t) in pairs and first_agreeing(refs, bytes([l, t])) is not None)
        unmapped = [(l, t) for l in leads for t in trails if (l, t) not in pairs]
        if unmapped:
            l, t = (0xA2, 0xE8) if (0xA2, 0xE8) in unmapped else unmapped[len(unmapped) // 2]
            good = bytes(mapped)
            cases.append((cp, 'pair no table maps, then a mapped pair', bytes([l, t]) + good,
                          chr(default) + ref_text(refs[0], good)))
        for low, high in generate.EXTRA_TRAILS.get(cp, []):
            cases.append((cp, 'pair with a second byte %02X-%02X no table maps, then a single byte'
                          % (low, high), bytes([0x81, low, 0x7E, 0xFE, high, 0x41]),
                          chr(default) + '~' + chr(default) + 'A'))

    # The end-user-defined areas of 936, 949 and 950 in Windows' tables (ICU's copies).
    for cp, name in ((936, 'windows-936'), (949, 'windows-949'), (950, 'windows-950')):
        _, leads, _, _, trails, _ = generate.double_table(cp)
        found = []
        for l in leads:
            for t in trails:
                s = icu_ref.decode(name, bytes([l, t]))
                if s is not None and len(s) == 1 and 0xE000 <= ord(s) <= 0xF8FF:
                    found.append((bytes([l, t]), s))
        # Each area's first and last pair, and every 13th between.
        chosen = [p for i, p in enumerate(found) if i % 13 == 0 or i == len(found) - 1]
        for i in range(0, len(chosen), 24):
            part = chosen[i:i + 24]
            cases.append((cp, 'end-user-defined pairs', b''.join(b for b, _ in part),
                          ''.join(s for _, s in part)))

    # Double-byte pages: a sample of the pairs every reference agrees on.
    for cp in sorted(generate.DOUBLE):
        default, refs = generate.DOUBLE[cp]
        _, leads, _, pairs, trails, triples = generate.double_table(cp)
        agreed = []
        for i, (l, t) in enumerate(sorted(pairs)):
            if i % 29:
                continue
            u = first_agreeing(refs, bytes([l, t]))
            if u is not None:
                agreed.append((bytes([l, t]), chr(u)))
        for (s, t) in sorted(triples)[::97]:
            data = bytes([0x8F, s, t])
            u = first_agreeing(refs, data)
            if u is not None:
                agreed.append((data, chr(u)))
        for i in range(0, len(agreed), 24):
            part = agreed[i:i + 24]
            cases.append((cp, 'mapped pairs', b''.join(b for b, _ in part),
                          ''.join(s for _, s in part)))

    # HZ (52936): GB 2312 between ~{ and ~}, ~~ for a tilde, ~ and a line break removed.
    for data in (b'ab~{<Q~}c~~d', b'~{<Q<Q~}x', b'line~\nnext', b'~{VPND~}', b'a~{<Q',
                 b'~{!!~}'):
        cases.append((52936, 'HZ', data, ref_text('icu:HZ', data)))
    return cases


def write_cases(root):
    out = ['// Generated by scripts/code_pages/generate.py from Python\'s codecs, ICU\'s converter',
           '// data and glibc\'s charmaps; edit the generator, not this file.',
           '',
           '// Each single-byte code page: the character of every byte, 0xFFFF where the',
           '// references disagree or Windows departs from them.',
           'constexpr SingleByteRow kSingleByteRows[] = {']
    for cp, values in single_byte_rows():
        out.append('    {%d,' % cp)
        out.append('     {' + ', '.join('0x%04X' % v for v in values[:8]) + ',')
        for i in range(8, 256, 8):
            end = '}},' if i + 8 >= 256 else ','
            out.append('      ' + ', '.join('0x%04X' % v for v in values[i:i + 8]) + end)
    out.append('};')
    out.append('')
    out.append('// Byte sequences and the text Windows\' conversion gives for them.')
    out.append('constexpr SequenceCase kSequenceCases[] = {')
    for cp, what, data, text in sequence_cases():
        out.append('    {%d, "%s",' % (cp, what))
        out.append('     "%s",' % hexbytes(data))
        out.append('     "%s"},' % units(text))
    out.append('};')
    with open(os.path.join(root, 'tests/platform/code_page_cases.inc'), 'w') as f:
        f.write('\n'.join(out) + '\n')
