#pragma once

// Windows only: the test program's own import of one system function pointed at a stand-in for
// the life of the object, so a call answers as Windows does where Wine answers otherwise. The
// program's code calls through its import table; the system's libraries keep the real function.

#include <windows.h>

#include <cstring>
#include <vector>

namespace qv::testing {

class ImportPatch {
  public:
    // `function` is the imported name, `replacement` a function of the same signature.
    ImportPatch(const char* function, const void* replacement) {
        auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const auto& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        if (imports.VirtualAddress == 0) return;
        for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             dll->Name != 0; ++dll) {
            if (dll->OriginalFirstThunk == 0) continue;
            auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
            auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
            for (; name->u1.AddressOfData != 0; ++name, ++slot) {
                if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
                const auto* by_name =
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0)
                    continue;
                original_ = reinterpret_cast<const void*>(slot->u1.Function);
                slots_.push_back(&slot->u1.Function);
                write(slots_.back(), reinterpret_cast<ULONG_PTR>(replacement));
            }
        }
    }
    ~ImportPatch() {
        for (auto* slot : slots_) write(slot, reinterpret_cast<ULONG_PTR>(original_));
    }
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    // False when the program does not import the function: the patch would change nothing.
    bool ok() const { return !slots_.empty(); }
    // The real function, for the stand-in to answer through.
    template <class F>
    F original() const {
        return reinterpret_cast<F>(original_);
    }

  private:
    using Slot = decltype(IMAGE_THUNK_DATA::u1.Function);
    static void write(Slot* slot, ULONG_PTR value) {
        DWORD was = 0;
        VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was);
        *slot = static_cast<Slot>(value);
        VirtualProtect(slot, sizeof *slot, was, &was);
    }

    std::vector<Slot*> slots_;
    const void* original_ = nullptr;
};

}  // namespace qv::testing
