#!/usr/bin/python3
# A file system that mirrors a folder, read-only, where a file whose name contains "stall" answers its
# stat at once and then never answers an open or a read (as a network share that went away), and one
# whose name contains "midway" answers its open and its first MIDWAY_BYTES and never a read past them (a
# share that went away mid-song), until the file system is unmounted. For the fault tests only.
#   stallfs.py SOURCE MOUNTPOINT
import errno
import os
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations

MIDWAY_BYTES = 65536


class StallFS(Operations):
    def __init__(self, root):
        self.root = root
        self.gone = threading.Event()

    def _path(self, path):
        return os.path.join(self.root, path.lstrip('/'))

    def _stall(self, path):
        if 'stall' in os.path.basename(path):
            self.gone.wait()
            raise FuseOSError(errno.EIO)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._path(path))
        except FileNotFoundError:
            raise FuseOSError(errno.ENOENT)
        return {key: getattr(st, key) for key in (
            'st_mode', 'st_nlink', 'st_size', 'st_uid', 'st_gid', 'st_atime', 'st_mtime', 'st_ctime')}

    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._path(path))

    def open(self, path, flags):
        self._stall(path)
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return os.open(self._path(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        self._stall(path)
        if 'midway' in os.path.basename(path) and offset + size > MIDWAY_BYTES:
            self.gone.wait()
            raise FuseOSError(errno.EIO)
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0

    def destroy(self, path):
        self.gone.set()


if __name__ == '__main__':
    fs = StallFS(sys.argv[1])
    FUSE(fs, sys.argv[2], foreground=True, nothreads=False, ro=True)
