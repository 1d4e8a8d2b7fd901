"""The X server under the real-window tests, for what WebDriver cannot
reach: the native dialogs (found among the top-level windows, given the
keyboard, answered with key presses through the XTEST extension) and
pictures of the whole screen. Only the standard library and libX11/libXtst
through ctypes."""
import ctypes
import os
import re
import struct
import subprocess
import zlib

from e2e_window_test import check, wait_until

DIALOG_TIMEOUT = 30.0

def png_bytes(width, height, rows=None):
    """A valid RGB PNG of these filtered rows, or of a colour ramp."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    if rows is None:
        rows = b"".join(b"\x00" + b"".join(bytes((x * 10 % 256, y * 15 % 256, 128)) for x in range(width))
                        for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class XDisplay:
    """Key presses through the X server's XTEST extension, for the native
    file dialog (no window manager runs, so the dialog is given the focus),
    and pictures of the whole screen."""

    SHIFT_L, CONTROL_L, RETURN, ESCAPE = 0xFFE1, 0xFFE3, 0xFF0D, 0xFF1B

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XKeysymToKeycode.restype = ctypes.c_ubyte
        x.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int]
        x.XKeycodeToKeysym.restype = ctypes.c_ulong
        x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.x = x
        self.display = x.XOpenDisplay(None)
        check(self.display, "cannot open the X display")
        # Xlib's own handler ends the process on an error (a window that
        # went away under XSetInputFocus); this one only notes it.
        self.errors = []
        handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._on_error = handler_type(lambda display, event: self.errors.append("X error") or 0)
        x.XSetErrorHandler.argtypes = [handler_type]
        x.XSetErrorHandler.restype = ctypes.c_void_p
        x.XSetErrorHandler(self._on_error)

    def close(self):
        self.x.XCloseDisplay(self.display)

    def screenshot(self, path):
        """The whole X screen as a PNG (the native dialog is no page)."""
        class XImage(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]
        x = self.x
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        width, height = x.XDisplayWidth(self.display, 0), x.XDisplayHeight(self.display, 0)
        image = x.XGetImage(self.display, x.XDefaultRootWindow(self.display), 0, 0, width, height,
                            0xFFFFFFFF, 2).contents  # AllPlanes, ZPixmap
        check(image.bits_per_pixel == 32, f"X image of {image.bits_per_pixel} bits per pixel")
        raw = ctypes.string_at(image.data, image.bytes_per_line * height)
        rows = bytearray()
        for y in range(height):
            pixels = raw[y * image.bytes_per_line:y * image.bytes_per_line + 4 * width]  # B G R X
            rgb = bytearray(3 * width)
            rgb[0::3], rgb[1::3], rgb[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]
            rows += b"\x00" + rgb
        with open(path, "wb") as f:
            f.write(png_bytes(width, height, rows))

    def focus(self, window):
        self.x.XSetInputFocus(self.display, window, 2, 0)  # RevertToParent, CurrentTime
        self.x.XSync(self.display, 0)
        check(not self.errors, f"giving the dialog the keyboard: {self.errors}")

    def close_window(self, window):
        """Asks `window` to close as a window manager's close button does
        (WM_DELETE_WINDOW); the program then ends as it would for a user."""
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        x = self.x
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        x.XSync(self.display, 0)

    def _code(self, keysym):
        code = self.x.XKeysymToKeycode(self.display, keysym)
        check(code != 0, f"no key for keysym {keysym:#x}")
        return code

    def _press(self, code, down):
        self.xtst.XTestFakeKeyEvent(self.display, code, 1 if down else 0, 0)

    def chord(self, *keysyms):
        codes = [self._code(k) for k in keysyms]
        for c in codes:
            self._press(c, True)
        for c in reversed(codes):
            self._press(c, False)
        self.x.XSync(self.display, 0)

    def type(self, text):
        """Types printable ASCII (keysyms equal the characters there)."""
        check(all(32 <= ord(c) < 127 for c in text), f"cannot type {text!r} through the X keyboard")
        for c in text:
            code = self._code(ord(c))
            if self.x.XKeycodeToKeysym(self.display, code, 0) == ord(c):
                self.chord(ord(c))
            else:
                self.chord(self.SHIFT_L, ord(c))


def top_windows():
    """The X server's viewable top-level windows by id."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=10).stdout
    found = {}
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", out, re.M):
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
        if "Map State: IsViewable" in info:
            width = int(re.search(r"Width: (\d+)", info).group(1))
            height = int(re.search(r"Height: (\d+)", info).group(1))
            found[int(wid, 16)] = (width, height)
    return found


def write_gtk_settings(home, double_click_ms=None):
    """GTK's settings for a program started with this HOME: the file dialogs
    open on a folder, not on "Recent" (the recent view's type-ahead search
    swallows keys typed into a dialog that no window manager has activated);
    and, when given, the longest time between the two clicks of a double
    click."""
    os.makedirs(os.path.join(home, ".config", "gtk-3.0"), exist_ok=True)
    with open(os.path.join(home, ".config", "gtk-3.0", "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-recent-files-enabled=false\n")
        if double_click_ms is not None:
            f.write(f"gtk-double-click-time={double_click_ms}\n")


def new_dialog(xdisplay, before, what="the dialog"):
    """The one dialog-sized window that opened after `before` was taken,
    given the keyboard."""
    def dialog():
        new = {w: size for w, size in top_windows().items() if w not in before and size[0] > 200 and size[1] > 80}
        return new or None
    new = wait_until(dialog, what, timeout=DIALOG_TIMEOUT, interval=0.2)
    check(len(new) == 1, f"new windows: {new}")
    window = next(iter(new))
    xdisplay.focus(window)
    return window


def wait_closed(window, what="the dialog"):
    wait_until(lambda: window not in top_windows(), what + " to close", timeout=DIALOG_TIMEOUT, interval=0.2)


def choose_path_in_dialog(xdisplay, before, path):
    """Answers the native file dialog that opened after `before` was taken:
    Ctrl+L opens its location field, the path is typed, Enter."""
    window = new_dialog(xdisplay, before, "the file dialog")
    xdisplay.chord(XDisplay.CONTROL_L, ord("l"))
    xdisplay.chord(XDisplay.CONTROL_L, ord("a"))
    xdisplay.type(path)
    xdisplay.chord(XDisplay.RETURN)
    wait_closed(window, "the file dialog")
