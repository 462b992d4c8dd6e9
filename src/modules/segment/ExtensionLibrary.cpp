// The extension library. Its code comes from the subsystem archives, which
// are linked in whole; this file only gives the shared library a source of
// its own until the host-facing module lives in this folder.
