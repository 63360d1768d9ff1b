/*
 * Walks the import table of a module already mapped into this process and overwrites the address
 * slot of each function imported under the given name, so that the module's later calls through
 * that slot reach the replacement.
 */
#include <windows.h>

#include <cstring>

#include "zarpelt_host/import_redirect.h"

namespace zarpelt {

void redirect_import(void* module, const char* name, void* replacement)
{
    auto base = static_cast<BYTE*>(module);
    auto dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return;
    for (auto imports = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         imports->Name; ++imports) {
        // The names are read from this lookup table, because the loader has put addresses over the
        // one behind FirstThunk; a descriptor without it is skipped.
        if (!imports->OriginalFirstThunk) continue;
        auto lookup = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imports->OriginalFirstThunk);
        auto bound = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imports->FirstThunk);
        for (; lookup->u1.AddressOfData; ++lookup, ++bound) {
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) continue;
            auto by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), name) != 0) continue;
            DWORD old;
            // The slot may lie in a read-only page, so it is opened for the write; if that fails,
            // the slot keeps its address.
            if (!VirtualProtect(&bound->u1.Function, sizeof bound->u1.Function, PAGE_READWRITE, &old)) continue;
            bound->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&bound->u1.Function, sizeof bound->u1.Function, old, &old);
        }
    }
}

}  // namespace zarpelt
