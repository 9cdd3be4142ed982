#!/usr/bin/python3
"""A file system (FUSE) whose one file never answers: a process that looks up "sing-box.log" in it
waits until it is killed, as under a user's own FUSE mount that stalls on purpose.

    hanging_fs.py MOUNTPOINT   (root; mounted for every account, until the process ends)
"""
import errno
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

HANGING = "/sing-box.log"


class Hanging(Operations):
    def getattr(self, path, fh=None):
        if path == "/":
            now = time.time()
            return {"st_mode": stat.S_IFDIR | 0o777, "st_nlink": 2, "st_atime": now, "st_mtime": now, "st_ctime": now}
        if path == HANGING:
            threading.Event().wait()  # never: only a signal to the caller ends its wait
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", ".."]


if __name__ == "__main__":
    FUSE(Hanging(), sys.argv[1], foreground=True, allow_other=True, nothreads=False)
