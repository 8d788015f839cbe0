// The Windows platform's own pieces under Wine: finding the adapter library
// on an old Windows, and the end of the process when the console window is
// closed.
#include "adapter_d2xx.h"
#include "cleanup.h"
#include "console_text.h"
#include "files.h"
#include "platform.h"
#include "stop.h"
#include "text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// --- The loader -----------------------------------------------------------

struct LoadCall {
    std::wstring name;
    DWORD flags;
};
std::vector<LoadCall> load_calls;
std::vector<DWORD> load_results; // per call: 0 loads the stand-in, else that error

// The stand-in library's path as Windows has it (drive Z: is the Linux root).
std::wstring standin_path(void)
{
    std::wstring path = L"Z:";
    for (const char *p = STANDIN_DLL; *p; p++)
        path += *p == '/' ? L'\\' : (wchar_t)*p;
    return path;
}

// Has LoadLibraryExW's signature so it can be put in d2xx_loader. The k-th call (counting from 1)
// takes load_results[k-1]; any call beyond the script fails with ERROR_MOD_NOT_FOUND.
HMODULE WINAPI scripted_loader(LPCWSTR name, HANDLE, DWORD flags)
{
    load_calls.push_back({name, flags});
    DWORD result = load_calls.size() <= load_results.size() ? load_results[load_calls.size() - 1]
                                                            : ERROR_MOD_NOT_FOUND;
    if (result == 0)
        return LoadLibraryExW(standin_path().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // Sets the last error as a real failed load would, so the error number that d2xx_load reports
    // is the scripted one.
    SetLastError(result);
    return nullptr;
}

std::wstring exe_folder(void)
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    // Keeps the trailing separator, so the folder and a file name join directly. If there is no
    // separator, npos + 1 wraps to 0 and the result is empty.
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::wstring system32(void)
{
    wchar_t path[MAX_PATH];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    // GetSystemDirectoryW gives no trailing backslash, so one is added before the file name.
    return std::wstring(path, n) + L"\\";
}

TEST(Loader, FallsBackToFullPathsOnlyWhereTheSearchFlagsAreRefused)
{
    // Only the first call, by bare name, should carry these flags; every later call by full path
    // should carry LOAD_WITH_ALTERED_SEARCH_PATH (checked below).
    const DWORD SEARCH = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
    const std::wstring BESIDE = exe_folder() + L"ftd2xx.dll";
    const std::wstring SYSTEM = system32() + L"ftd2xx.dll";
    struct {
        const char *what;
        std::vector<DWORD> results;
        std::vector<std::wstring> names; // the calls expected, in order
        int loaded;
    } cases[] = {
        {"a current Windows finds it", {0}, {L"ftd2xx.dll"}, 1},
        {"a current Windows lacks it", {ERROR_MOD_NOT_FOUND}, {L"ftd2xx.dll"}, 0},
        {"an old Windows, beside the program",
         {ERROR_INVALID_PARAMETER, 0},
         {L"ftd2xx.dll", BESIDE},
         1},
        {"an old Windows, in System32",
         {ERROR_INVALID_PARAMETER, ERROR_MOD_NOT_FOUND, 0},
         {L"ftd2xx.dll", BESIDE, SYSTEM},
         1},
        {"an old Windows without it",
         {ERROR_INVALID_PARAMETER, ERROR_MOD_NOT_FOUND, ERROR_MOD_NOT_FOUND},
         {L"ftd2xx.dll", BESIDE, SYSTEM},
         0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Unloads first so each case starts with no library loaded, rather than one kept from the
        // case before.
        d2xx_unload();
        load_calls.clear();
        load_results = c.results;
        d2xx_loader = scripted_loader;
        testing::internal::CaptureStderr();
        int loaded = d2xx_load();
        std::string err = testing::internal::GetCapturedStderr();
        // Puts the real loader back before any expectation, so a failing ASSERT that returns early
        // cannot leave the scripted loader in place.
        d2xx_loader = LoadLibraryExW;
        EXPECT_EQ(loaded, c.loaded);
        // An ASSERT, so a short call list stops the case before the loop below reads past its end.
        ASSERT_EQ(load_calls.size(), c.names.size());
        for (size_t i = 0; i < c.names.size(); i++) {
            EXPECT_EQ(load_calls[i].name, c.names[i]) << "call " << i;
            EXPECT_EQ(load_calls[i].flags, i == 0 ? SEARCH : (DWORD)LOAD_WITH_ALTERED_SEARCH_PATH);
        }
        // Only failed loads print a message. In both failing cases the last refusal is
        // ERROR_MOD_NOT_FOUND, whose number is 126.
        if (!c.loaded) {
            EXPECT_NE(err.find("trawler: ftd2xx.dll: not found: "), std::string::npos) << err;
            EXPECT_NE(err.find("(error 126)"), std::string::npos) << err;
        }
    }
    d2xx_unload();
}

TEST(Messages, StatusesAndErrorsSayWhatTheyMeanWithTheirNumber)
{
    // Each status is described and then given its number, and a number with no description still
    // shows that number.
    EXPECT_EQ(d2xx_status_text(2), "device not found (status 2)");
    EXPECT_EQ(d2xx_status_text(3),
              "device not opened: another program or the COM port driver holds it (status 3)");
    EXPECT_EQ(d2xx_status_text(4), "I/O error: the adapter did not answer, or was unplugged "
                                   "(status 4)");
    EXPECT_EQ(d2xx_status_text(17), "not supported by this adapter or driver (status 17)");
    EXPECT_EQ(d2xx_status_text(999), "unknown status (status 999)");
}

// --- Long paths -----------------------------------------------------------

TEST(LongPath, PathsPastWindowsLimitGetTheLongForm)
{
    // With these lengths "C:\" + 100 + "\" + 100 + "\" + 60 + ".bin" comes to 269 characters, past
    // MAX_PATH's 260, so only these cases expect the "\\?\" form. The short cases only change
    // encoding, and a path already in long form is not prefixed twice.
    const std::string a(100, 'a'), b(100, 'b'), c(60, 'c');
    const std::wstring wa(100, L'a'), wb(100, L'b'), wc(60, L'c');
    struct {
        std::string path;
        std::wstring expected;
    } cases[] = {
        {"image.bin", L"image.bin"},
        {"C:\\discs\\łódź.bin", L"C:\\discs\\\u0142\u00f3d\u017a.bin"},
        {"C:\\" + a + "\\" + b + "\\" + c + ".bin",
         L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc + L".bin"},
        {"C:/" + a + "/" + b + "/./" + c + ".bin",
         L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc + L".bin"},
        {"\\\\server\\share\\" + a + "\\" + b + "\\" + c + ".bin",
         L"\\\\?\\UNC\\server\\share\\" + wa + L"\\" + wb + L"\\" + wc + L".bin"},
        {"\\\\?\\C:\\" + a + "\\" + b + "\\" + c + ".bin",
         L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc + L".bin"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.path);
        EXPECT_TRUE(long_path(k.path.c_str()) == k.expected);
    }
}

// --- Text for the console -------------------------------------------------

TEST(ConsoleText, SequencesCutByAReadComeWhole)
{
    // "łódź ディスク" cut at every byte: the pieces together are the whole
    // text, and no piece holds half a character.
    const std::string text = "\xc5\x82\xc3\xb3"
                             "d\xc5\xba \xe3\x83\x87\xe3\x82\xa3"
                             "\xe3\x82\xb9\xe3\x82\xaf \xf0\x9f\x92\xbf";
    // The reference text comes from the one-shot conversion, which sees the whole input at once.
    const std::wstring whole = utf8_to_wide(text.c_str());
    ASSERT_EQ(whole.size(), 12u); // 4 + 1 + 4 + 1 + a surrogate pair
    // The cut runs up to and including the full length, so an empty first piece and an empty
    // second piece are both tried.
    for (size_t cut = 0; cut <= text.size(); cut++) {
        SCOPED_TRACE(cut);
        // A fresh carry for each cut, so no bytes from the cut before can leak into this one.
        Utf8Carry carry = {};
        std::wstring first = console_text(&carry, text.data(), cut);
        std::wstring second = console_text(&carry, text.data() + cut, text.size() - cut);
        EXPECT_EQ(first + second, whole);
        // Bytes cut off at the end of the first piece must be kept in the carry, not replaced with
        // U+FFFD.
        EXPECT_EQ(first.find(L'\ufffd'), std::wstring::npos);
        EXPECT_EQ(carry.n, 0u);
    }
    // Bytes that start no character are replaced, not kept back.
    Utf8Carry carry = {};
    // 0xFF can never begin a UTF-8 sequence, so it is replaced at once and the carry stays empty.
    EXPECT_EQ(console_text(&carry, "a\xff", 2), L"a\ufffd");
    EXPECT_EQ(carry.n, 0u);
}

TEST(ConsoleText, RedirectedStreamGetsTheBytesAsTheyAre)
{
    // A stream that is no console (a pipe, a file) gets UTF-8, a sequence
    // cut in two included, with the C runtime's CR LF; nothing of it waits
    // in a buffer once the call has returned.
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameW(dir, L"txt", 0, path), 0u);
    // Text mode "w" is what makes the C runtime write each "\n" as "\r\n".
    FILE *f = _wfopen(path, L"w");
    ASSERT_NE(f, nullptr);
    const char text[] = "\xc5\x82\xc3\xb3"
                        "d\xc5\xba\n\xe3\x83\x87!\n";
    stream_write_text(f, text, 5); // ends inside "d\xc5\xba"
    // The "- 1" leaves out the string's terminating NUL.
    stream_write_text(f, text + 5, sizeof text - 1 - 5);
    // A second handle reads the file while f is still open, hence FILE_SHARE_WRITE. The bytes
    // found must have reached the file without any fclose or flush.
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char got[64];
    DWORD n = 0;
    ReadFile(h, got, sizeof got, &n, nullptr);
    CloseHandle(h);
    // Closed only after the read, so the check does not depend on fclose's flush.
    fclose(f);
    DeleteFileW(path);
    EXPECT_EQ(std::string(got, n), "\xc5\x82\xc3\xb3"
                                   "d\xc5\xba\r\n\xe3\x83\x87!\r\n");
}

// --- The console's events -------------------------------------------------

// The child: the platform prepared as trawler has it, a clean-up that says
// when and on which thread it ran, the console handler called as the
// console calls it on a closed window, and a main thread that answers
// ("answers"), is stuck in a call that cannot be cut into slices ("stuck"),
// or is stuck inside a held step ("held").
ULONGLONG event_at;
DWORD main_thread_id;

// Writes with WriteFile straight to the stdout handle rather than through stdio, so no part of the
// line is left in a C runtime buffer when the process ends.
void say_when_cleaned_up(void)
{
    char line[96];
    // The test parses this exact format back with sscanf; the two must change together.
    snprintf(line, sizeof line, "cleanup after %llu ms on the %s thread, stop %d\n",
             (unsigned long long)(GetTickCount64() - event_at),
             GetCurrentThreadId() == main_thread_id ? "main" : "other", plat_stop_requested());
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, (DWORD)strlen(line), &n, nullptr);
}

DWORD WINAPI send_the_event(LPVOID event)
{
    // Runs on a thread of its own, so the main thread can be in the state under test when the
    // event arrives.
    stop_console_event((DWORD)(uintptr_t)event);
    return 0; // not reached: the handler ends the process
}

int console_event_child(const char *how, DWORD event)
{
    plat_init();
    // The main thread's id is recorded before the clean-up is registered or the event sent, so the
    // clean-up can tell which thread ran it.
    main_thread_id = GetCurrentThreadId();
    cleanup_register(say_when_cleaned_up);
    // The clock starts before the sending thread exists, so the measured time covers the whole
    // handling of the event.
    event_at = GetTickCount64();
    CreateThread(nullptr, 0, send_the_event, (LPVOID)(uintptr_t)event, 0, nullptr);
    if (strcmp(how, "answers") == 0) {
        // Polls the stop flag in 250 ms waits, then answers; the clean-up is expected on the main
        // thread.
        while (!plat_stop_requested())
            stop_wait_ms(250);
        stop_answer();
    }
    if (strcmp(how, "held") == 0)
        plat_hold_signals(1);
    // Every way ends here; only the console handler ends the process, so the return is never
    // reached.
    Sleep(INFINITE);
    return 0;
}

struct ChildEnd {
    DWORD status;
    std::string out;
    ULONGLONG ms;
};

// Starts this same executable again in child mode (see main), passing the way and the event
// number, and collects its exit status, its stdout and its run time.
ChildEnd run_child(const char *how, DWORD event)
{
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" --console-event-child ";
    for (const char *p = how; *p; p++)
        command += (wchar_t)*p;
    command += L" " + std::to_wstring(event);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end, write_end;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
    // The child must not inherit the read end. Only then does closing every write end let the read
    // loop below see the end of the data.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    ULONGLONG started = GetTickCount64();
    EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi));
    // The parent's copy of the write end is closed for the same reason: otherwise ReadFile would
    // never report the end.
    CloseHandle(write_end);
    ChildEnd end = {};
    // A child that hangs is killed after 20 s so the remaining cases still run.
    if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "still running after 20 s";
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, INFINITE);
    }
    end.ms = GetTickCount64() - started;
    GetExitCodeProcess(pi.hProcess, &end.status);
    char buf[512];
    DWORD n;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0)
        end.out.append(buf, n);
    CloseHandle(read_end);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return end;
}

TEST(ConsoleEvents, EndWithinWindowsFiveSecondsWithTheInterruptedStatus)
{
    struct {
        const char *how;
        DWORD event;
        const char *thread; // which thread ran the clean-up
        ULONGLONG at_least_ms, below_ms;
        int stop; // what plat_stop_requested said
    } cases[] = {
        {"answers", CTRL_CLOSE_EVENT, "main", 0, 1000, SIGTERM},
        {"answers", CTRL_C_EVENT, "main", 0, 1000, SIGINT},
        {"answers", CTRL_BREAK_EVENT, "main", 0, 1000, SIGBREAK},
        {"stuck", CTRL_CLOSE_EVENT, "other", STOP_ANSWER_MS, 5000, SIGTERM},
        {"held", CTRL_CLOSE_EVENT, "other", STOP_ANSWER_MS, 5000, SIGTERM},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.event));
        ChildEnd end = run_child(c.how, c.event);
        // Whatever the way or the event, the process must end with the interrupted status.
        EXPECT_EQ(end.status, (DWORD)STATUS_CONTROL_C_EXIT);
        unsigned long long ms = 0;
        // 16 bytes hold the at most 15 characters that %15s reads, plus the NUL.
        char thread[16] = "";
        int stop = 0;
        ASSERT_EQ(sscanf(end.out.c_str(), "cleanup after %llu ms on the %15s thread, stop %d", &ms,
                         thread, &stop),
                  3)
            << end.out;
        EXPECT_STREQ(thread, c.thread);
        EXPECT_EQ(stop, c.stop);
        EXPECT_GE(ms, c.at_least_ms);
        EXPECT_LT(ms, c.below_ms);
        printf("%s %lu: cleaned up after %llu ms on the %s thread; ended %llu ms after the start\n",
               c.how, (unsigned long)c.event, ms, thread, (unsigned long long)end.ms);
    }
}

} // namespace

int main(int argc, char **argv)
{
    // Child mode is chosen before gtest starts, so a child runs none of the tests.
    if (argc == 4 && strcmp(argv[1], "--console-event-child") == 0)
        return console_event_child(argv[2], (DWORD)atoi(argv[3]));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
