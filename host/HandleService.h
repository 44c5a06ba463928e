// Handles that outlive a call: the host's handle suite when it is usable,
// otherwise local handles made of global memory. Both kinds lead to their
// data block through a master pointer.
#pragma once

#include <cstdint>

#include "host/PIExport.h"

// A local handle's master record: the block's address, then the tag "OTOF".
struct LocalHandleRecord {
  Ptr dataBlock;
  char tag[4];
};

// True when `procs` is a version-1 suite of at least 8 callbacks whose new,
// dispose, get-size and set-size callbacks are present. Tested at every call.
bool HandleSuiteUsable(const HandleProcs* procs);

// A new handle of `size` zero-or-host-filled bytes, or null.
Handle HostNewHandle(const HandleProcs* procs, int32_t size);
// Disposes of a handle made by the same kind of implementation; null is ignored.
void HostDisposeHandle(const HandleProcs* procs, Handle handle);
// The size of the handle's block in bytes (0 for a null or unknown local handle).
int32_t HostGetHandleSize(const HandleProcs* procs, Handle handle);
// The block's address, or null when the host's lock fails.
Ptr HostLockHandle(const HandleProcs* procs, Handle handle, Boolean moveHigh);
void HostUnlockHandle(const HandleProcs* procs, Handle handle);
