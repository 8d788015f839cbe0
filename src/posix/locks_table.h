// The kernel's table of file locks (/proc/locks on Linux), one lock a line:
//   "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
// (number, kind, mode, access, holder's process, device major:minor:inode,
// range). A waiter's line has "->" where the process number would be, and
// holds nothing.
#pragma once

#include <sys/types.h>

// Looks in the table at path for a lock on the file with device dev and
// inode ino: of any kind, or only an exclusive flock where flock_write is
// set; a lock held by process skip (0: none) is passed over. True when one
// shows, with its holder's process number in *pid (0 where the table gives
// none, as for a lock on an open file description); false when none shows or
// the table cannot be read.
bool locks_table_find(const char *path, dev_t dev, ino_t ino, bool flock_write, long skip,
                      long *pid);
