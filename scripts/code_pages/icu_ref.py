"""Reads ICU's converter data (Debian's libicu) through its C interface."""
import ctypes
import glob
import re

_paths = sorted(glob.glob('/usr/lib/*/libicuuc.so.*[0-9]') + glob.glob('/usr/lib/libicuuc.so.*[0-9]'))
if not _paths:
    raise SystemExit('libicu is missing: apt-get install libicu-dev')
_lib = ctypes.CDLL(_paths[-1])
_suffix = '_' + re.search(r'\.so\.(\d+)', _paths[-1]).group(1)


def _fn(name, restype, argtypes):
    f = getattr(_lib, name + _suffix)
    f.restype = restype
    f.argtypes = argtypes
    return f


_Err = ctypes.POINTER(ctypes.c_int)
_open = _fn('ucnv_open', ctypes.c_void_p, [ctypes.c_char_p, _Err])
_close = _fn('ucnv_close', None, [ctypes.c_void_p])
_to_uchars = _fn('ucnv_toUChars', ctypes.c_int32,
                 [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32, _Err])
_get_name = _fn('ucnv_getName', ctypes.c_char_p, [ctypes.c_void_p, _Err])

_cache = {}


def _converter(name):
    if name not in _cache:
        err = ctypes.c_int(0)
        c = _open(name.encode(), ctypes.byref(err))
        _cache[name] = c if c and err.value <= 0 else None
    return _cache[name]


def canonical(name):
    c = _converter(name)
    if not c:
        return None
    err = ctypes.c_int(0)
    return _get_name(c, ctypes.byref(err)).decode()


def decode(name, data):
    """The UTF-16 text ICU gives for `data` (a fresh conversion each call), or None."""
    c = _converter(name)
    if not c:
        return None
    buf = (ctypes.c_uint16 * (4 * len(data) + 16))()
    err = ctypes.c_int(0)
    n = _to_uchars(c, buf, len(buf), data, len(data), ctypes.byref(err))
    if err.value > 0:
        return None
    return ctypes.string_at(buf, 2 * n).decode('utf-16le', 'surrogatepass')
