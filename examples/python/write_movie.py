#!/usr/bin/env python3
"""Writes a short movie from numpy arrays through reelwick's C API (ctypes).

    write_movie.py OUT.avi [LIBRARY]

LIBRARY is the path of libreelwick.so; without it, the environment variable
REELWICK_LIBRARY; without either, wherever the system finds libreelwick.
The movie is the colour sweep of examples/consumer: 10 frames of 64x48 at
25 frames a second.
"""
import ctypes
import ctypes.util
import os
import sys

import numpy as np

TRACE = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class Options(ctypes.Structure):
    """reelwick_options, field for field."""
    _fields_ = [
        ("codec", ctypes.c_char_p),
        ("rate_num", ctypes.c_int64),
        ("rate_den", ctypes.c_int64),
        ("index", ctypes.c_int),
        ("keyint", ctypes.c_int),
        ("quality", ctypes.c_int),
        ("bitrate", ctypes.c_double),
        ("frames_hint", ctypes.c_int),
        ("trace", TRACE),
        ("trace_user", ctypes.c_void_p),
    ]


# The pixel layouts of reelwick.h, by the channels of an array's last axis.
LAYOUTS = {3: 0, 4: 2}  # REELWICK_RGB24, REELWICK_RGBA32 (alpha dropped)
GREY8 = 4


class Error(Exception):
    def __init__(self, status, line):
        super().__init__(f"{line} (status {status})")
        self.status = status


def load(path=None):
    path = path or os.environ.get("REELWICK_LIBRARY") or ctypes.util.find_library("reelwick")
    if not path:
        sys.exit("write_movie.py: libreelwick not found; name it, or set REELWICK_LIBRARY")
    lib = ctypes.CDLL(path)
    lib.reelwick_options_init.argtypes = [ctypes.POINTER(Options)]
    lib.reelwick_options_init.restype = None
    lib.reelwick_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(Options),
                                  ctypes.POINTER(ctypes.c_void_p)]
    lib.reelwick_add_frame.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_ssize_t, ctypes.c_int]
    lib.reelwick_close.argtypes = [ctypes.c_void_p]
    lib.reelwick_drop.argtypes = [ctypes.c_void_p]
    lib.reelwick_drop.restype = None
    lib.reelwick_last_error.restype = ctypes.c_char_p
    lib.reelwick_version.restype = ctypes.c_char_p
    for f in (lib.reelwick_open, lib.reelwick_add_frame, lib.reelwick_close):
        f.restype = ctypes.c_int
    return lib


class Movie:
    """A movie open for frames; closed at the end of a with block, or, after
    an exception, dropped with the frames added so far."""

    def __init__(self, lib, path, rate=(15, 1), **options):
        self.lib = lib
        o = Options()
        lib.reelwick_options_init(ctypes.byref(o))
        o.rate_num, o.rate_den = rate
        for name, value in options.items():
            setattr(o, name, value.encode() if isinstance(value, str) else value)
        self._options = o  # a trace function must live as long as the movie
        self.handle = ctypes.c_void_p()
        self._check(lib.reelwick_open(os.fsencode(path), ctypes.byref(o),
                                      ctypes.byref(self.handle)))

    def _check(self, status):
        if status != 0:
            raise Error(status, self.lib.reelwick_last_error().decode(errors="replace"))

    def add_frame(self, frame):
        """frame: uint8 array of height x width (grey) or height x width x 3
        (RGB) or 4 (RGBA); rows may lie anywhere, even bottom-up (frame[::-1]),
        but each row's pixels must follow one another."""
        if frame.dtype != np.uint8:
            raise TypeError("frames are arrays of uint8")
        if frame.ndim == 2:
            layout = GREY8
        elif frame.ndim == 3 and frame.shape[2] in LAYOUTS:
            layout = LAYOUTS[frame.shape[2]]
        else:
            raise ValueError(f"a frame of shape {frame.shape} is no picture")
        channels = 1 if frame.ndim == 2 else frame.shape[2]
        if frame.strides[-1] != 1 or (frame.ndim == 3 and frame.strides[1] != channels):
            frame = np.ascontiguousarray(frame)
        height, width = frame.shape[:2]
        self._check(self.lib.reelwick_add_frame(self.handle, frame.ctypes.data, width, height,
                                                frame.strides[0], layout))

    def close(self):
        handle, self.handle = self.handle, None
        self._check(self.lib.reelwick_close(handle))

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if self.handle is None:
            return
        if kind is None:
            self.close()
        else:
            handle, self.handle = self.handle, None
            self.lib.reelwick_drop(handle)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    lib = load(sys.argv[2] if len(sys.argv) == 3 else None)
    w, h = 64, 48
    x = np.arange(w)[np.newaxis, :]
    y = np.arange(h)[:, np.newaxis]
    try:
        with Movie(lib, sys.argv[1], rate=(25, 1)) as movie:
            for k in range(10):
                frame = np.empty((h, w, 3), np.uint8)
                frame[..., 0] = (x * 4 + k * 8) % 256
                frame[..., 1] = (y * 5) % 256
                frame[..., 2] = 128
                movie.add_frame(frame)
    except Error as e:
        print(f"write_movie.py: {e}", file=sys.stderr)
        return e.status
    print(f"wrote {sys.argv[1]} with reelwick {lib.reelwick_version().decode()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
