// Windows: a host's copy of a system routine that a loaded driver imports.
// After LoadLibrary, every import of the module by that name (such as
// OutputDebugStringA) is pointed at the replacement, so that the host sees
// what the driver hands the system.  Imports by ordinal are left alone.
// This header needs no <windows.h>, so files that see the host's DCB can
// include it.
#pragma once

namespace zarpelt {

void redirect_import(void* module, const char* name, void* replacement);

}  // namespace zarpelt
