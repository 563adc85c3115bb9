// The stand-in colour engine behind a test program that defines the engine's functions
// itself, to count or fail them: its own definitions, found past the program's.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace SctTest {

// The stand-in engine's definition of a (mangled) symbol; the library is loaded here if
// nothing else needed it.
template <typename Function>
Function RealEngine(const char* symbol) {
    void* address = dlsym(RTLD_NEXT, symbol);
    if (address == nullptr) {
        static void* const library =
            dlopen("libTessarine.ColorConversion.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library != nullptr) address = dlsym(library, symbol);
    }
    if (address == nullptr) std::abort();
    Function function;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

}  // namespace SctTest
