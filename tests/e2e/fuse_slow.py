"""A file system whose first look-ups answer late: a PATH directory on a slow mount. Speaks the
kernel's FUSE protocol itself over /dev/fuse (root only); every name is missing."""
import ctypes
import errno
import os
import struct
import threading
import time

IN_HEADER = struct.Struct("<IIQQIIII")
OUT_HEADER = struct.Struct("<IiQ")
LOOKUP, FORGET, GETATTR, INIT, INTERRUPT, BATCH_FORGET = 1, 2, 3, 26, 36, 42
NO_REPLY = {FORGET, INTERRUPT, BATCH_FORGET}
MS_NOSUID, MS_NODEV, MNT_DETACH = 2, 4, 2


class SlowMount:
    """Mounted at `path`; the first `slow_lookups` look-ups each answer after `delay` seconds,
    the later ones at once. `lookups_started` counts the look-ups asked for."""

    def __init__(self, path, delay, slow_lookups=1):
        self.path = str(path)
        self.delay = delay
        self.slow_left = slow_lookups
        self.lookups_started = 0
        self.first_lookup = threading.Event()
        self._lock = threading.Lock()
        self._timers = []
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        libc = ctypes.CDLL(None, use_errno=True)
        self._libc = libc
        options = f"fd={self.fd},rootmode=40000,user_id=0,group_id=0".encode()
        if libc.mount(b"twslow", self.path.encode(), b"fuse", MS_NOSUID | MS_NODEV, options) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, os.strerror(err))
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _reply(self, unique, error=0, body=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), error, unique) + body)
        except OSError:
            pass  # unmounted meanwhile, or the request was interrupted

    def _serve(self):
        while True:
            try:
                request = os.read(self.fd, 1 << 20)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV: unmounted
            _, opcode, unique, _, _, _, _, _ = IN_HEADER.unpack_from(request)
            if opcode in NO_REPLY:
                continue
            if opcode == INIT:
                # major, minor, max_readahead, flags, max_background, congestion, max_write,
                # time_gran, max_pages, map_alignment, flags2, unused[7]
                self._reply(unique, 0, struct.pack("<IIIIHHIIHHI7I", 7, 26, 0, 0, 16, 12, 1 << 16, 1, 0, 0, 0,
                                                   *[0] * 7))
            elif opcode == GETATTR:
                attr = struct.pack("<QQQQQQIIIIIIIIII", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
                self._reply(unique, 0, struct.pack("<QII", 0, 0, 0) + attr)
            elif opcode == LOOKUP:
                with self._lock:
                    self.lookups_started += 1
                    slow = self.slow_left > 0
                    self.slow_left -= 1
                self.first_lookup.set()
                if slow:
                    timer = threading.Timer(self.delay, self._reply, (unique, -errno.ENOENT))
                    timer.daemon = True
                    self._timers.append(timer)
                    timer.start()
                else:
                    self._reply(unique, -errno.ENOENT)
            else:
                self._reply(unique, -errno.ENOSYS)

    def close(self):
        for timer in self._timers:
            timer.cancel()
        self._libc.umount2(self.path.encode(), MNT_DETACH)
        os.close(self.fd)
        self._thread.join(timeout=5)
