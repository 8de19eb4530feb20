// A small Windows program that stands, under Wine, for the Windows programs
// the desktop program starts: built as the game (a window of the game's
// class and title) and as the collector's runtime (no window). Either one
// writes how it was started, its arguments as Windows split them and its
// working folder, to a JSON file in that working folder, then stays until
// it is ended (at most two minutes). The game with YONU_WINE_GAME_EXIT=N in
// its environment ends at once with exit code N after its record, as a game
// that cannot run does.
//
// Built with mingw-w64: x86_64-w64-mingw32-g++ -municode -static ...
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(wchar_t const* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string json_text(std::string const& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            wsprintfA(buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void write_record(wchar_t const* file_name) {
    std::string doc = "{\"argv\":[";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 0; i < argc; ++i) doc += (i ? "," : "") + json_text(utf8(argv[i]));
    LocalFree(argv);
    wchar_t cwd[4096] = {};
    GetCurrentDirectoryW(4096, cwd);
    doc += "],\"cwd\":" + json_text(utf8(cwd));
    doc += ",\"commandLine\":" + json_text(utf8(GetCommandLineW())) + "}";
    // Written aside and renamed, so a reader never sees half of it.
    std::wstring const part = std::wstring(file_name) + L".part";
    HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(f, doc.data(), static_cast<DWORD>(doc.size()), &written, nullptr);
    CloseHandle(f);
    MoveFileExW(part.c_str(), file_name, MOVEFILE_REPLACE_EXISTING);
}

#ifdef YONU_WINE_GAME
LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY || (msg == WM_TIMER && wp == 1)) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}
#endif

}  // namespace

#ifdef YONU_WINE_GAME
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    wchar_t code[16] = {};
    if (GetEnvironmentVariableW(L"YONU_WINE_GAME_EXIT", code, 16) > 0) {
        write_record(L"spectator-args.json");
        return _wtoi(code);
    }
    WNDCLASSW wc = {};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = L"RiotWindowClass";
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, L"RiotWindowClass", L"League of Legends (TM) Client", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                             0, 0, 640, 360, nullptr, nullptr, instance, nullptr);
    if (!w) return 1;
    SetTimer(w, 1, 120000, nullptr);
    // The record comes once the window exists, so a test that reads it may
    // look for the window at once.
    write_record(L"spectator-args.json");
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
#else
int wmain() {
    write_record(L"runtime-args.json");
    Sleep(120000);
    return 0;
}
#endif
