// The extension library. Its code comes from the subsystem archives, this
// folder's module (velqo_segment) among them, which are linked in whole;
// this file only gives the shared library a source of its own.
