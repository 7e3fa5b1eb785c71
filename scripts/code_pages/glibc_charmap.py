"""Reads the byte-to-character mappings of glibc's charmaps (/usr/share/i18n/charmaps)."""
import gzip, re
def load(name):
    m={}
    path='/usr/share/i18n/charmaps/%s.gz'%name
    inmap=False
    with gzip.open(path,'rt',encoding='latin-1') as f:
        for line in f:
            if line.startswith('CHARMAP'): inmap=True; continue
            if line.startswith('END CHARMAP'): break
            if not inmap: continue
            mm=re.match(r'<U([0-9A-Fa-f]+)>(?:\.\.<U([0-9A-Fa-f]+)>)?\s+((?:/x[0-9a-fA-F]{2})+)',line)
            if not mm: continue
            u=int(mm.group(1),16)
            b=bytes(int(x,16) for x in re.findall(r'/x([0-9a-fA-F]{2})',mm.group(3)))
            if mm.group(2):
                u2=int(mm.group(2),16)
                for k in range(u2-u+1):
                    bb=b[:-1]+bytes([b[-1]+k])
                    m.setdefault(bb,u+k)
            else:
                m.setdefault(b,u)
    return m
