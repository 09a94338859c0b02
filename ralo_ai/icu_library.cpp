/*
 * Opens ICU's common library with dlopen on first use and resolves the needed functions into one
 * table that the whole process shares. Callers enter through icu_library(): once the table is
 * published they take it without a lock, and until then they queue on a mutex while one of them
 * loads it. A failed load throws before publishing, so the next call starts over.
 */
#include "ralo_ai/icu_library.hpp"

#include "ralo_runtime/error.hpp"

#include <unicode/uvernum.h>

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

namespace ralo_ai::unicode {
namespace {

// ICU's exported names carry the version ("u_strToLower_72"); the headers
// rename every call accordingly, and stringizing the renamed identifier gives
// the name to look up.
#define RALO_ICU_NAME_TEXT(name) #name
// The extra step lets the argument expand to its versioned name first; # alone would stringize the
// unversioned one.
#define RALO_ICU_NAME(name) RALO_ICU_NAME_TEXT(name)

// Built from the same headers as the symbol names, so both carry one version: libicuuc.so.72 goes
// with u_strToLower_72.
constexpr const char* kIcuSoname = "libicuuc.so." U_ICU_VERSION_SHORT;

struct IcuLoader {
    std::mutex mu;
    std::atomic<const IcuLibrary*> ready{nullptr};
    IcuLibrary library{};
};

IcuLoader& icu_loader() {
    // Never destroyed: engine threads may still map case during exit.
    static IcuLoader& loader = *new IcuLoader();
    return loader;
}

template <class Fn>
void bind_icu(void* handle, const char* name, Fn& slot) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) throw ralo_runtime::Error("cannot load ICU: missing " + std::string(name));
    slot = reinterpret_cast<Fn>(symbol);
}

IcuLibrary load_icu() {
    // The handle is never closed, as the table's pointers lead into the library.
    void* handle = dlopen(kIcuSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        throw ralo_runtime::Error("cannot load ICU: " + std::string(text != nullptr ? text : "unknown error"));
    }
    IcuLibrary lib{};
    bind_icu(handle, RALO_ICU_NAME(u_strFromUTF8WithSub), lib.str_from_utf8);
    bind_icu(handle, RALO_ICU_NAME(u_strToUTF8WithSub), lib.str_to_utf8);
    bind_icu(handle, RALO_ICU_NAME(u_strToLower), lib.str_to_lower);
    bind_icu(handle, RALO_ICU_NAME(u_strToUpper), lib.str_to_upper);
    bind_icu(handle, RALO_ICU_NAME(ucnv_open), lib.cnv_open);
    bind_icu(handle, RALO_ICU_NAME(ucnv_close), lib.cnv_close);
    bind_icu(handle, RALO_ICU_NAME(ucnv_convert), lib.cnv_convert);
    bind_icu(handle, RALO_ICU_NAME(u_isalpha), lib.is_alpha);
    bind_icu(handle, RALO_ICU_NAME(u_isdigit), lib.is_digit);
    return lib;
}

#undef RALO_ICU_NAME
#undef RALO_ICU_NAME_TEXT

}  // namespace

const IcuLibrary& icu_library() {
    IcuLoader& loader = icu_loader();
    if (const IcuLibrary* ready = loader.ready.load(std::memory_order_acquire)) return *ready;
    std::lock_guard lock(loader.mu);
    // Checked again because another thread may have finished loading while this one waited; the
    // mutex already orders the read, so relaxed is enough.
    if (loader.ready.load(std::memory_order_relaxed) == nullptr) {
        loader.library = load_icu();
        // Stored only after the table is filled; the release pairs with the acquire load above, so
        // a lock-free reader sees complete pointers.
        loader.ready.store(&loader.library, std::memory_order_release);
    }
    return loader.library;
}

}  // namespace ralo_ai::unicode
