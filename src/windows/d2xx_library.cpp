// The vendor's library on Windows, ftd2xx.dll: found in the application's
// folder or System32, never in the current folder, and loaded once.
#include "adapter_d2xx.h"

#include "d2xx_symbol.h"
#include "dll.h"
#include "report.h"
#include "text.h"

#include <windows.h>

#include <string>

// Stays all null when a needed function is missing as well. Its module alone then tells d2xx_load
// whether an earlier call succeeded.
D2xxLibrary d2xx_lib;
LibraryLoader d2xx_loader = LoadLibraryExW;

namespace {

// The folder of this program, and System32, each with the library's name.
std::wstring in_folder_of(HMODULE module)
{
    // 32768 wide characters is the longest path Windows takes. GetModuleFileNameW returns the
    // buffer's full size when it truncates, hence the second test.
    wchar_t path[32768];
    DWORD n = GetModuleFileNameW(module, path, sizeof path / sizeof path[0]);
    if (n == 0 || n >= sizeof path / sizeof path[0])
        return std::wstring();
    std::wstring folder(path, n);
    // The separator is kept, so "C:\tools\trawler.exe" gives "C:\tools\ftd2xx.dll". A name without
    // any separator gives nothing, and that folder is skipped.
    size_t slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return std::wstring();
    return folder.substr(0, slash + 1) + L"ftd2xx.dll";
}

std::wstring in_system32(void)
{
    wchar_t path[MAX_PATH];
    // GetSystemDirectoryW returns the size it would need when the buffer is too small, so n >=
    // MAX_PATH means the path did not fit.
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::wstring();
    return std::wstring(path, n) + L"\\ftd2xx.dll";
}

HMODULE find_library(DWORD *err)
{
    HMODULE m = d2xx_loader(L"ftd2xx.dll", nullptr,
                            LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    *err = m ? 0 : GetLastError();
    // Only ERROR_INVALID_PARAMETER means the search flags themselves were refused. Any other
    // failure, such as the library being absent, is the answer as it stands.
    if (m || *err != ERROR_INVALID_PARAMETER)
        return m;
    // A Windows without the search flags: the same two folders by full path.
    for (const std::wstring &path : {in_folder_of(nullptr), in_system32()}) {
        if (path.empty())
            continue;
        m = d2xx_loader(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (m)
            return m;
        DWORD e = GetLastError();
        // The first fallback error replaces ERROR_INVALID_PARAMETER. After that, a not-found does
        // not hide a more telling error. If the program's folder gives ERROR_BAD_EXE_FORMAT and
        // System32 gives ERROR_MOD_NOT_FOUND, *err stays ERROR_BAD_EXE_FORMAT.
        if (e != ERROR_MOD_NOT_FOUND || *err == ERROR_INVALID_PARAMETER)
            *err = e;
    }
    return nullptr;
}

} // namespace

std::string d2xx_status_text(FT_STATUS status)
{
    static const char *const MEANINGS[] = {
        "no error",
        "invalid handle",
        "device not found",
        "device not opened: another program or the COM port driver holds it",
        "I/O error: the adapter did not answer, or was unplugged",
        "insufficient resources",
        "invalid parameter",
        "invalid baud rate",
        "device not opened for erase",
        "device not opened for write",
        "failed to write to the device",
        "EEPROM read failed",
        "EEPROM write failed",
        "EEPROM erase failed",
        "EEPROM not present",
        "EEPROM not programmed",
        "invalid arguments",
        "not supported by this adapter or driver",
        "other error",
        "device list not ready",
    };
    // A status is the index of its meaning in the table. Status 3 gives "device not opened:
    // another program or the COM port driver holds it (status 3)", and 25 gives "unknown status
    // (status 25)".
    const char *meaning =
        status < sizeof MEANINGS / sizeof MEANINGS[0] ? MEANINGS[status] : "unknown status";
    return std::string(meaning) + " (status " + std::to_string((unsigned long)status) + ")";
}

// The listing of the adapters and the open may both try: a missing library is
// said once.
static bool missing_said;

bool d2xx_load(void)
{
    if (d2xx_lib.module)
        return true;
    DWORD err = 0;
    HMODULE m = find_library(&err);
    if (!m) {
        // Only the note is held back: each later call searches the two folders again, since no
        // module was kept.
        if (!missing_said)
            report("ftd2xx.dll",
                   "not found: %s; it comes with the adapter's driver. Set TRAWLER_PORT=COMn to "
                   "use the adapter's COM port instead.",
                   windows_error_text(err).c_str());
        missing_said = true;
        return false;
    }
    d2xx_lib.module = m;
    d2xx_lib.open_ex = dll_function<OpenExFn>(m, "FT_OpenEx");
    d2xx_lib.reset_device = dll_function<HandleFn>(m, "FT_ResetDevice");
    d2xx_lib.set_timeouts = dll_function<TwoSizesFn>(m, "FT_SetTimeouts");
    d2xx_lib.purge = dll_function<PurgeFn>(m, "FT_Purge");
    d2xx_lib.set_usb_parameters = dll_function<TwoSizesFn>(m, "FT_SetUSBParameters");
    d2xx_lib.read = dll_function<TransferFn>(m, "FT_Read");
    d2xx_lib.write = dll_function<TransferFn>(m, "FT_Write");
    d2xx_lib.close = dll_function<HandleFn>(m, "FT_Close");
    // These two are left out of the check below: without them the library still loads.
    d2xx_lib.get_latency = dll_function<GetLatencyFn>(m, "FT_GetLatencyTimer");
    d2xx_lib.set_latency = dll_function<SetLatencyFn>(m, "FT_SetLatencyTimer");
    if (!d2xx_lib.open_ex || !d2xx_lib.reset_device || !d2xx_lib.set_timeouts || !d2xx_lib.purge ||
        !d2xx_lib.set_usb_parameters || !d2xx_lib.read || !d2xx_lib.write || !d2xx_lib.close) {
        report("ftd2xx.dll", "lacks functions trawler needs; install the adapter's current "
                             "driver, or set TRAWLER_PORT=COMn");
        // Nothing of an unloaded module is kept, so the next call loads it anew and says this
        // again.
        FreeLibrary(m);
        d2xx_lib = D2xxLibrary{};
        return false;
    }
    return true;
}

void d2xx_unload(void)
{
    if (d2xx_lib.module)
        FreeLibrary(d2xx_lib.module);
    d2xx_lib = D2xxLibrary{};
    // After an unload a missing library is reported once more.
    missing_said = false;
}

HMODULE d2xx_module(void)
{
    // The first caller, listing or opening, loads the library; later callers get the same module.
    return d2xx_load() ? d2xx_lib.module : nullptr;
}
