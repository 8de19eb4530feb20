# What the main window shows on the screen, read from the X server the way a
# person would see it: the root window's pixels inside the window's
# rectangle. Used by startup_time.sh; libX11 through ctypes, so that the
# benchmark needs nothing beyond the run's own packages.
#
# A look reads a few whole rows spread over the window (one small request
# each) instead of the whole window, so that looking every few milliseconds
# leaves the program being measured its share of a two-core machine.
import ctypes
import ctypes.util


class _XImage(ctypes.Structure):
    # The leading members of Xlib's XImage, as far as they are read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormaps", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]


_IS_VIEWABLE = 2
_ZPIXMAP = 2
_ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Screen:
    """The X display named by $DISPLAY; windows of one class, their pixels."""

    def __init__(self):
        x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XClassHint)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._x = x
        self._dpy = x.XOpenDisplay(None)
        if not self._dpy:
            raise RuntimeError("no X display")
        # A window that goes away between two requests is no reason to end.
        self._on_error = _ERROR_HANDLER(lambda dpy, ev: 0)
        x.XSetErrorHandler(self._on_error)
        self._root = x.XDefaultRootWindow(self._dpy)
        self._size = (x.XDisplayWidth(self._dpy, 0), x.XDisplayHeight(self._dpy, 0))

    def find_window(self, wm_class):
        """The largest viewable top-level window of that class: (x, y, w, h) on the screen, or None."""
        x = self._x
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not x.XQueryTree(self._dpy, self._root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                            ctypes.byref(count)):
            return None
        best = None
        try:
            for i in range(count.value):
                w = children[i]
                hint = _XClassHint()
                if not x.XGetClassHint(self._dpy, w, ctypes.byref(hint)):
                    continue
                names = (hint.res_name, hint.res_class)
                # The strings are Xlib's: copied above, then freed.
                for p in (_XClassHint.res_name, _XClassHint.res_class):
                    ptr = ctypes.c_void_p.from_buffer(hint, p.offset).value
                    if ptr:
                        x.XFree(ptr)
                if wm_class.encode() not in names:
                    continue
                a = _XWindowAttributes()
                if not x.XGetWindowAttributes(self._dpy, w, ctypes.byref(a)) or a.map_state != _IS_VIEWABLE:
                    continue
                if best is None or a.width * a.height > best[2] * best[3]:
                    best = (a.x, a.y, a.width, a.height)
        finally:
            if children:
                x.XFree(children)
        return best

    def share_of(self, rect, colours, rows=8):
        """For each colour (r, g, b): the share of the rectangle's pixels on the screen that have it exactly,
        read along `rows` rows spread over the rectangle."""
        x0, y0, w, h = rect
        # Only what is on the screen is read (a request past its edge fails).
        x1, y1 = min(x0 + w, self._size[0]), min(y0 + h, self._size[1])
        x0, y0 = max(x0, 0), max(y0, 0)
        if x1 <= x0 or y1 <= y0:
            return [0.0 for _ in colours]
        hits, total = [0] * len(colours), 0
        for k in range(rows):
            y = y0 + (y1 - y0) * (2 * k + 1) // (2 * rows)
            img = self._x.XGetImage(self._dpy, self._root, x0, y, x1 - x0, 1, _ALL_PLANES, _ZPIXMAP)
            if not img:
                continue
            try:
                im = img.contents
                if im.bits_per_pixel != 32:
                    raise RuntimeError(f"a screen of {im.bits_per_pixel} bits per pixel is not read here")
                line = ctypes.string_at(im.data, im.width * 4)
            finally:
                self._x.XFree(img.contents.data)
                self._x.XFree(img)
            total += len(line) // 4
            for i, (r, g, b) in enumerate(colours):
                # Pixels are blue, green, red and a pad byte in memory.
                hits[i] += line.count(bytes((b, g, r)))
        return [n / total if total else 0.0 for n in hits]
