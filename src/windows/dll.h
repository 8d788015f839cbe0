// Functions of a library loaded at run time, taken as the function types our
// code declares.
#pragma once

#include <windows.h>

// The function name of module as the function type Fn; null when the module
// is null or lacks it.
template <typename Fn> Fn dll_function(HMODULE module, const char *name)
{
    // Through a function type without arguments, as compilers expect of a
    // cast between unrelated function types.
    return module ? reinterpret_cast<Fn>(
                        reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)))
                  : nullptr;
}
