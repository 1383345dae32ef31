#include "Form_Main_win32.h"

// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <uxtheme.h>
#include <wincodec.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cwchar>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>

#include "GX_Error.h"
#include "platform/GX_Platform.h"

// Older headers lack the messages of per-monitor DPI awareness; the values are fixed by the system.
#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif
#ifndef WM_GETDPISCALEDSIZE
#define WM_GETDPISCALEDSIZE 0x02E4
#endif

namespace gx {

namespace {

// The wake-up that tells the window's thread a queued call is waiting.
constexpr UINT kRunQueued = WM_APP + 1;

// The window as designed, in pixels at 96 DPI (the Qt window's geometry); every place and size is scaled
// from these for the monitor's DPI.
constexpr int kDesignDpi = 96;
constexpr int kClientWidth = 625;
constexpr int kClientHeight = 442;
constexpr int kFontPixels = 12;
constexpr int kPlayFontPixels = 16;
// Inside the log's border, so that text does not touch it.
constexpr int kLogPadding = 3;

struct TDesignRect {
  int Left;
  int Top;
  int Width;
  int Height;
};

constexpr TDesignRect kImageRect{16, 16, 593, 233};
constexpr TDesignRect kVersionRect{16, 232, 593, 25};
constexpr TDesignRect kPlayRect{496, 384, 113, 41};
constexpr TDesignRect kVersionCheckRect{16, 384, 91, 41};
constexpr TDesignRect kGameFilesRect{107, 384, 22, 41};
constexpr TDesignRect kLogRect{16, 264, 593, 105};
constexpr TDesignRect kUpdateRect{136, 384, 113, 41};
constexpr TDesignRect kProgressRect{256, 384, 233, 25};
// Tool modes: the log alone, filling the window but for the margins.
constexpr TDesignRect kToolLogRect{16, 16, 593, kClientHeight - 32};

// Above IDOK and IDCANCEL, which the dialog manager sends for Enter and Escape.
enum TControlId : int {
  idVersion = 100,
  idPlay,
  idVersionCheck,
  idGameFiles,
  idLog,
  idUpdate,
  idProgress,
  idVerify,
  idRepair,
};

constexpr const wchar_t* kWindowClass = L"VeldmarkLauncherWindow";
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
// The dialog manager (IsDialogMessage) moves the keyboard through the controls of a plain window too.
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;

void RunGuarded(const TGXProc& aProc, const TGXProcString& aOnError) {
  try {
    aProc();
  } catch (const std::exception& error) {
    if (aOnError) aOnError(error.what());
  }
}

// The system's functions for per-monitor DPI, looked up at run time: the program also starts on systems
// older than the ones that have them, and then works at the system's DPI.
struct TDpiFunctions {
  using TGetDpiForWindow = UINT(WINAPI*)(HWND);
  using TAdjustWindowRectExForDpi = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);

  TGetDpiForWindow GetDpiForWindow = nullptr;
  TAdjustWindowRectExForDpi AdjustWindowRectExForDpi = nullptr;
};

const TDpiFunctions& DpiFunctions() {
  static const TDpiFunctions functions = [] {
    TDpiFunctions found;
    if (const HMODULE user = GetModuleHandleW(L"user32.dll")) {
      if (const FARPROC entry = GetProcAddress(user, "GetDpiForWindow")) {
        found.GetDpiForWindow = std::bit_cast<TDpiFunctions::TGetDpiForWindow>(entry);
      }
      if (const FARPROC entry = GetProcAddress(user, "AdjustWindowRectExForDpi")) {
        found.AdjustWindowRectExForDpi = std::bit_cast<TDpiFunctions::TAdjustWindowRectExForDpi>(entry);
      }
    }
    return found;
  }();
  return functions;
}

UINT SystemDpi() {
  const HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : kDesignDpi;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDesignDpi;
}

UINT WindowDpi(HWND aWindow) {
  if (DpiFunctions().GetDpiForWindow != nullptr) {
    if (const UINT dpi = DpiFunctions().GetDpiForWindow(aWindow); dpi != 0) return dpi;
  }
  return SystemDpi();
}

int Scale(int aValue, UINT aDpi) {
  return MulDiv(aValue, static_cast<int>(aDpi), kDesignDpi);
}

// The outer size of the window whose client area is the designed one at aDpi.
SIZE WindowSizeFor(UINT aDpi) {
  RECT rect{0, 0, Scale(kClientWidth, aDpi), Scale(kClientHeight, aDpi)};
  if (DpiFunctions().AdjustWindowRectExForDpi != nullptr) {
    DpiFunctions().AdjustWindowRectExForDpi(&rect, kWindowStyle, FALSE, kWindowExStyle, aDpi);
  } else {
    AdjustWindowRectEx(&rect, kWindowStyle, FALSE, kWindowExStyle);
  }
  return {rect.right - rect.left, rect.bottom - rect.top};
}

RECT PrimaryWorkArea() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (monitor != nullptr && GetMonitorInfoW(monitor, &info)) return info.rcWork;
  return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

int CALLBACK NoteFontFound(const LOGFONTW* /*aFont*/, const TEXTMETRICW* /*aMetrics*/, DWORD /*aType*/,
                           LPARAM aFound) {
  *reinterpret_cast<bool*>(aFound) = true;
  return 0;
}

// "Segoe UI" where it is installed, else the face the system uses for its own message boxes.
std::wstring WindowFontFace() {
  static const std::wstring face = [] {
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    std::wcsncpy(wanted.lfFaceName, L"Segoe UI", LF_FACESIZE - 1);
    bool found = false;
    if (const HDC screen = GetDC(nullptr)) {
      EnumFontFamiliesExW(screen, &wanted, NoteFontFound, reinterpret_cast<LPARAM>(&found), 0);
      ReleaseDC(nullptr, screen);
    }
    if (found) return std::wstring(L"Segoe UI");
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
      return std::wstring(metrics.lfMessageFont.lfFaceName);
    }
    return std::wstring(L"MS Shell Dlg 2");
  }();
  return face;
}

// The font at an em height in device pixels, as the Qt window sets its pixel sizes.
HFONT MakeFont(int aPixels, bool aBold) {
  LOGFONTW font{};
  font.lfHeight = -aPixels;
  font.lfWeight = aBold ? FW_BOLD : FW_NORMAL;
  font.lfCharSet = DEFAULT_CHARSET;
  font.lfQuality = DEFAULT_QUALITY;
  std::wcsncpy(font.lfFaceName, WindowFontFace().c_str(), LF_FACESIZE - 1);
  return CreateFontIndirectW(&font);
}

std::wstring WindowText(HWND aWindow) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(aWindow)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(aWindow, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Holds a COM interface and releases it.
template <typename T>
class TComPtr {
 public:
  TComPtr() = default;
  ~TComPtr() { Reset(); }
  TComPtr(const TComPtr&) = delete;
  TComPtr& operator=(const TComPtr&) = delete;

  T* operator->() const { return fPointer; }
  T* Get() const { return fPointer; }
  explicit operator bool() const { return fPointer != nullptr; }
  // For a call that hands out a new reference.
  T** Out() {
    Reset();
    return &fPointer;
  }
  void Reset() {
    if (fPointer != nullptr) fPointer->Release();
    fPointer = nullptr;
  }

 private:
  T* fPointer = nullptr;
};

// Releases a worker that waits in Synchronize when the last copy of its call goes: after the call ran, or
// when the window went first and dropped it unrun, so that no worker waits for a window that is gone.
class TCallDone {
 public:
  TCallDone() = default;
  TCallDone(const TCallDone&) = delete;
  TCallDone& operator=(const TCallDone&) = delete;

  void Set() {
    {
      std::lock_guard lock(fLock);
      fDone = true;
    }
    fChanged.notify_all();
  }
  void Wait() {
    std::unique_lock lock(fLock);
    fChanged.wait(lock, [this] { return fDone; });
  }

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  bool fDone = false;
};

class TSignalOnEnd {
 public:
  explicit TSignalOnEnd(std::shared_ptr<TCallDone> aDone) : fDone(std::move(aDone)) {}
  TSignalOnEnd(const TSignalOnEnd&) = delete;
  TSignalOnEnd& operator=(const TSignalOnEnd&) = delete;
  ~TSignalOnEnd() { fDone->Set(); }

 private:
  std::shared_ptr<TCallDone> fDone;
};

// The calls queued for the window's thread, and the window whose message loop runs them. Every queue of
// the view shares this, and so does every call still in flight.
class TWindowCalls {
 public:
  TWindowCalls() : fMainThread(GetCurrentThreadId()) {}

  bool OnMainThread() const { return GetCurrentThreadId() == fMainThread; }

  void Attach(HWND aWindow) {
    std::lock_guard lock(fLock);
    fWindow = aWindow;
  }

  // Once the window is gone nothing runs the calls: those still waiting are dropped, and so is every later
  // one.
  void Detach() {
    std::deque<TGXProc> dropped;
    {
      std::lock_guard lock(fLock);
      fWindow = nullptr;
      fWakePosted = false;
      dropped.swap(fCalls);
    }
  }

  void Push(TGXProc aProc) {
    std::lock_guard lock(fLock);
    if (fWindow == nullptr) return;
    fCalls.push_back(std::move(aProc));
    // One wake-up at a time is enough, since each one runs the next call and posts the next wake-up: the
    // window's message queue never fills with them, however fast a worker reports.
    if (!fWakePosted) fWakePosted = PostMessageW(fWindow, kRunQueued, 0, 0) != 0;
  }

  // On the window's thread, for each wake-up: the oldest call. One call per message, so that a call which
  // opens a box or a menu (whose own loop dispatches messages) does not hold back the later ones, and
  // they still run in the order they were queued.
  void RunNext() {
    TGXProc next;
    {
      std::lock_guard lock(fLock);
      fWakePosted = false;
      if (fCalls.empty()) return;
      next = std::move(fCalls.front());
      fCalls.pop_front();
      if (!fCalls.empty() && fWindow != nullptr) {
        fWakePosted = PostMessageW(fWindow, kRunQueued, 0, 0) != 0;
      }
    }
    next();
  }

 private:
  const DWORD fMainThread;
  std::mutex fLock;
  HWND fWindow = nullptr;
  std::deque<TGXProc> fCalls;
  bool fWakePosted = false;
};

// The main queue on the window's message loop. A call that raises does not reach the loop (which cannot
// carry an exception); its text goes to aOnError instead.
class TGXWindowQueue final : public TGXMainQueue {
 public:
  TGXWindowQueue(std::shared_ptr<TWindowCalls> aCalls, TGXProcString aOnError)
      : fCalls(std::move(aCalls)), fOnError(std::move(aOnError)) {}

  void Queue(TGXProc aProc) override {
    // The call carries its own copy of the error handler: it may run after this queue has gone.
    fCalls->Push([onError = fOnError, proc = std::move(aProc)] { RunGuarded(proc, onError); });
  }

  void Synchronize(TGXProc aProc) override {
    if (fCalls->OnMainThread()) {
      RunGuarded(aProc, fOnError);
      return;
    }
    auto done = std::make_shared<TCallDone>();
    {
      auto signal = std::make_shared<TSignalOnEnd>(done);
      fCalls->Push([onError = fOnError, &aProc, signal] { RunGuarded(aProc, onError); });
    }
    done->Wait();
  }

 private:
  std::shared_ptr<TWindowCalls> fCalls;
  TGXProcString fOnError;
};

// Headless: the same on a plain queue that the view's Run drains.
class TGXHeadlessQueue final : public TGXMainQueue {
 public:
  TGXHeadlessQueue(std::shared_ptr<TGXPlainQueue> aCalls, TGXProcString aOnError)
      : fCalls(std::move(aCalls)), fOnError(std::move(aOnError)) {}

  void Queue(TGXProc aProc) override {
    fCalls->Queue([onError = fOnError, proc = std::move(aProc)] { RunGuarded(proc, onError); });
  }

  void Synchronize(TGXProc aProc) override {
    fCalls->Synchronize([this, &aProc] { RunGuarded(aProc, fOnError); });
  }

 private:
  std::shared_ptr<TGXPlainQueue> fCalls;
  TGXProcString fOnError;
};

// An error box owned by aOwner (or by none); false when no box could be shown.
bool MessageBoxShown(HWND aOwner, const std::string& aText) {
  const UINT flags = MB_OK | MB_ICONERROR | (aOwner == nullptr ? MB_SETFOREGROUND : 0u);
  // A box that was shown returns the id of its button; one that could not be made returns 0 (or, under
  // wine without a display, -1).
  return MessageBoxW(aOwner, platform::WideText(aText).c_str(), L"Error", flags) > 0;
}

}  // namespace

bool IsHeadless() {
  // Asked for: build servers, scripts and tests under wine, where there may be no display at all.
  wchar_t value[8];
  const DWORD length =
      GetEnvironmentVariableW(L"VELDMARK_HEADLESS", value, static_cast<DWORD>(std::size(value)));
  if (length >= std::size(value)) return true;
  if (length > 0 && std::wstring_view(value, length) != L"0") return true;
  // A service runs on a window station that no one sees: a window there, or an error box, would wait for
  // a click that can never come.
  USEROBJECTFLAGS flags{};
  const HWINSTA station = GetProcessWindowStation();
  if (station != nullptr && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return (flags.dwFlags & WSF_VISIBLE) == 0;
  }
  return false;
}

void ShowErrorBox(const std::string& aText) {
  if (IsHeadless() || !MessageBoxShown(nullptr, aText)) PrintLines(stderr, aText);
}

// ---- the window

class TGXWin32FormView::TWindow {
 public:
  TWindow();
  ~TWindow() { Release(); }
  TWindow(const TWindow&) = delete;
  TWindow& operator=(const TWindow&) = delete;

  const std::shared_ptr<TWindowCalls>& Calls() const { return fCalls; }

  void Show();
  int Run();
  void SetCaption(const std::string& aText);
  void SetVersionText(const std::string& aText);
  void AppendLog(const std::vector<std::string>& aLines);
  void ClearLog();
  void SetEnabled(TGXFormControl aControl, bool aEnabled);
  void SetText(TGXFormControl aControl, const std::string& aText);
  void SetProgress(int aPosition);
  void SetBarColour(TGXBarColour aColour);
  void ShowToolLayout();
  void ShowError(const std::string& aText);
  void Close();

  TCommandHandler fCommandHandler;

 private:
  static LRESULT CALLBACK Procedure(HWND aWindow, UINT aMessage, WPARAM aWParam, LPARAM aLParam);
  LRESULT Handle(UINT aMessage, WPARAM aWParam, LPARAM aLParam);
  void Release();
  HWND MakeControl(const wchar_t* aClass, const wchar_t* aText, DWORD aStyle, DWORD aExStyle, int aId);
  // Fonts, places and the banner for the window's DPI.
  void ApplyDpi(UINT aDpi);
  void Layout();
  void Place(HWND aControl, const TDesignRect& aRect) const;
  int Scale(int aValue) const { return gx::Scale(aValue, fDpi); }
  void LoadBanner();
  void ScaleBanner();
  // Draws the banner into aDc, whose origin lies at aOrigin of the window's client area.
  void PaintBanner(HDC aDc, POINT aOrigin) const;
  void DrawVersion(const DRAWITEMSTRUCT& aItem) const;
  LRESULT DrawGameFilesArrow(const NMCUSTOMDRAW& aDraw) const;
  void ShowGameFilesMenu();
  void Send(TGXFormCommand aCommand) const;
  HWND Button(TGXFormControl aControl) const;
  void Forget();

  std::shared_ptr<TWindowCalls> fCalls = std::make_shared<TWindowCalls>();
  bool fComReady = false;
  HWND fHandle = nullptr;
  HWND fVersion = nullptr;
  HWND fPlay = nullptr;
  HWND fVersionCheck = nullptr;
  // Beside Version check: the menu of what else can be checked (verify and repair the game files).
  HWND fGameFiles = nullptr;
  HWND fLog = nullptr;
  HWND fUpdate = nullptr;
  HWND fProgress = nullptr;
  HWND fTooltip = nullptr;
  // The control that had the keyboard when the window was last deactivated.
  HWND fFocus = nullptr;
  UINT fDpi = kDesignDpi;
  HFONT fFont = nullptr;
  HFONT fPlayFont = nullptr;
  bool fToolLayout = false;
  bool fLogEmpty = true;
  // Closing the window ends the message loop.
  bool fEndsLoop = true;
  TComPtr<IWICImagingFactory> fImaging;
  // The banner decoded at its own size; fBanner holds it scaled for the window's DPI, at fBannerRect.
  TComPtr<IWICBitmap> fBannerSource;
  HBITMAP fBanner = nullptr;
  RECT fBannerRect{};
};

TGXWin32FormView::TWindow::TWindow() {
  // WIC decodes the banner; the window's thread is a single-threaded apartment, as user interfaces are.
  fComReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = Procedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
  windowClass.lpszClassName = kWindowClass;
  if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    RaiseError("Cannot create the window. " + platform::LastErrorText());
  }

  // Made on the primary monitor, so that it has that monitor's DPI from the start.
  const RECT work = PrimaryWorkArea();
  CreateWindowExW(kWindowExStyle, kWindowClass, L"Launcher", kWindowStyle, work.left, work.top, 0, 0, nullptr,
                  nullptr, instance, this);
  if (fHandle == nullptr) RaiseError("Cannot create the window. " + platform::LastErrorText());
  try {
    fCalls->Attach(fHandle);
    // Created in the tab order; the banner is painted by the window itself.
    fVersion = MakeControl(L"STATIC", L"Current game version: -", SS_OWNERDRAW, 0, idVersion);
    fPlay = MakeControl(L"BUTTON", L"Play!", BS_PUSHBUTTON | WS_TABSTOP, 0, idPlay);
    fVersionCheck = MakeControl(L"BUTTON", L"Version check", BS_PUSHBUTTON | WS_TABSTOP, 0, idVersionCheck);
    fGameFiles = MakeControl(L"BUTTON", L"", BS_PUSHBUTTON | WS_TABSTOP, 0, idGameFiles);
    fLog = MakeControl(L"EDIT", L"",
                       ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_NOHIDESEL | WS_VSCROLL | WS_TABSTOP,
                       WS_EX_CLIENTEDGE, idLog);
    // No limit but the system's: a long patch maker run logs more than the default 32 KB.
    SendMessageW(fLog, EM_SETLIMITTEXT, 0, 0);
    fUpdate = MakeControl(L"BUTTON", L"Update", BS_PUSHBUTTON | WS_TABSTOP, 0, idUpdate);
    fProgress = MakeControl(PROGRESS_CLASSW, L"", PBS_SMOOTH, 0, idProgress);
    // Drawn without the visual style, whose bar takes no colour but its own (green, red only on systems
    // whose style has an error state): the colours say whether a job failed, so they must be these.
    SetWindowTheme(fProgress, L" ", L" ");
    SendMessageW(fProgress, PBM_SETBKCOLOR, 0, static_cast<LPARAM>(GetSysColor(COLOR_WINDOW)));
    SendMessageW(fProgress, PBM_SETRANGE32, 0, kProgressMax);
    SendMessageW(fProgress, PBM_SETPOS, 0, 0);

    fTooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                               WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                               CW_USEDEFAULT, CW_USEDEFAULT, fHandle, nullptr, instance, nullptr);
    if (fTooltip != nullptr) {
      TTTOOLINFOW tool{};
      tool.cbSize = sizeof tool;
      tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
      tool.hwnd = fHandle;
      tool.uId = reinterpret_cast<UINT_PTR>(fGameFiles);
      tool.hinst = instance;
      std::wstring tip = L"Verify or repair the game files";
      tool.lpszText = tip.data();
      SendMessageW(fTooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }

    LoadBanner();
    ApplyDpi(WindowDpi(fHandle));
    const SIZE size = WindowSizeFor(fDpi);
    SetWindowPos(fHandle, nullptr, work.left + (work.right - work.left - size.cx) / 2,
                 work.top + (work.bottom - work.top - size.cy) / 2, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  } catch (...) {
    Release();
    throw;
  }
}

void TGXWin32FormView::TWindow::Release() {
  // No loop runs any more (or never ran): a quit message left behind would close the next error box at once.
  fEndsLoop = false;
  if (fHandle != nullptr) DestroyWindow(fHandle);
  fCalls->Detach();
  if (fBanner != nullptr) DeleteObject(fBanner);
  fBanner = nullptr;
  if (fFont != nullptr) DeleteObject(fFont);
  fFont = nullptr;
  if (fPlayFont != nullptr) DeleteObject(fPlayFont);
  fPlayFont = nullptr;
  fBannerSource.Reset();
  fImaging.Reset();
  if (fComReady) CoUninitialize();
  fComReady = false;
}

HWND TGXWin32FormView::TWindow::MakeControl(const wchar_t* aClass, const wchar_t* aText, DWORD aStyle,
                                            DWORD aExStyle, int aId) {
  const HWND control =
      CreateWindowExW(aExStyle, aClass, aText, WS_CHILD | WS_VISIBLE | aStyle, 0, 0, 0, 0, fHandle,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(aId)), GetModuleHandleW(nullptr), nullptr);
  if (control == nullptr) RaiseError("Cannot create the window. " + platform::LastErrorText());
  return control;
}

void TGXWin32FormView::TWindow::LoadBanner() {
  // The banner travels inside the program, so a game folder holds no picture file to lose. Without it (or
  // without WIC) the window simply shows no picture.
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  const HRSRC resource = FindResourceW(instance, L"BANNER", MAKEINTRESOURCEW(10));  // RT_RCDATA
  const HGLOBAL loaded = resource != nullptr ? LoadResource(instance, resource) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return;
  const DWORD size = SizeofResource(instance, resource);

  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(fImaging.Out())))) {
    return;
  }
  TComPtr<IWICStream> stream;
  TComPtr<IWICBitmapDecoder> decoder;
  TComPtr<IWICBitmapFrameDecode> frame;
  TComPtr<IWICFormatConverter> converter;
  // Premultiplied, as AlphaBlend takes it.
  if (FAILED(fImaging->CreateStream(stream.Out())) ||
      FAILED(stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), size)) ||
      FAILED(fImaging->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnLoad,
                                               decoder.Out())) ||
      FAILED(decoder->GetFrame(0, frame.Out())) || FAILED(fImaging->CreateFormatConverter(converter.Out())) ||
      FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone,
                                   nullptr, 0.0, WICBitmapPaletteTypeCustom)) ||
      FAILED(fImaging->CreateBitmapFromSource(converter.Get(), WICBitmapCacheOnLoad, fBannerSource.Out()))) {
    fBannerSource.Reset();
  }
}

void TGXWin32FormView::TWindow::ScaleBanner() {
  if (fBanner != nullptr) DeleteObject(fBanner);
  fBanner = nullptr;
  UINT sourceWidth = 0;
  UINT sourceHeight = 0;
  if (fToolLayout || !fBannerSource || FAILED(fBannerSource->GetSize(&sourceWidth, &sourceHeight)) ||
      sourceWidth == 0 || sourceHeight == 0) {
    return;
  }
  // Scaled once to the device pixels of the picture's place, keeping its proportions, and centred there:
  // a high-DPI screen gets a sharp picture.
  const int left = Scale(kImageRect.Left);
  const int top = Scale(kImageRect.Top);
  const int room = Scale(kImageRect.Left + kImageRect.Width) - left;
  const int roomHeight = Scale(kImageRect.Top + kImageRect.Height) - top;
  int width = room;
  int height = MulDiv(room, static_cast<int>(sourceHeight), static_cast<int>(sourceWidth));
  if (height > roomHeight) {
    height = roomHeight;
    width = MulDiv(roomHeight, static_cast<int>(sourceWidth), static_cast<int>(sourceHeight));
  }
  if (width <= 0 || height <= 0) return;
  fBannerRect = {left + (room - width) / 2, top + (roomHeight - height) / 2, 0, 0};
  fBannerRect.right = fBannerRect.left + width;
  fBannerRect.bottom = fBannerRect.top + height;

  TComPtr<IWICBitmapScaler> scaler;
  if (FAILED(fImaging->CreateBitmapScaler(scaler.Out())) ||
      FAILED(scaler->Initialize(fBannerSource.Get(), static_cast<UINT>(width), static_cast<UINT>(height),
                                WICBitmapInterpolationModeFant))) {
    return;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down, as WIC writes rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return;
  const UINT stride = static_cast<UINT>(width) * 4;
  if (FAILED(scaler->CopyPixels(nullptr, stride, stride * static_cast<UINT>(height),
                                static_cast<BYTE*>(bits)))) {
    DeleteObject(bitmap);
    return;
  }
  fBanner = bitmap;
}

void TGXWin32FormView::TWindow::PaintBanner(HDC aDc, POINT aOrigin) const {
  if (fBanner == nullptr) return;
  const HDC source = CreateCompatibleDC(aDc);
  if (source == nullptr) return;
  const HGDIOBJ old = SelectObject(source, fBanner);
  const int width = fBannerRect.right - fBannerRect.left;
  const int height = fBannerRect.bottom - fBannerRect.top;
  const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  AlphaBlend(aDc, fBannerRect.left - aOrigin.x, fBannerRect.top - aOrigin.y, width, height, source, 0, 0,
             width, height, blend);
  SelectObject(source, old);
  DeleteDC(source);
}

void TGXWin32FormView::TWindow::DrawVersion(const DRAWITEMSTRUCT& aItem) const {
  // The line lies over the foot of the banner's place: it draws the part of the banner behind it, and its
  // text over that, so it looks as if the window had drawn both.
  RECT rect = aItem.rcItem;
  FillRect(aItem.hDC, &rect, GetSysColorBrush(COLOR_BTNFACE));
  POINT origin{0, 0};
  MapWindowPoints(aItem.hwndItem, fHandle, &origin, 1);
  PaintBanner(aItem.hDC, origin);
  std::wstring text = WindowText(aItem.hwndItem);
  const HGDIOBJ oldFont = SelectObject(aItem.hDC, fFont);
  SetBkMode(aItem.hDC, TRANSPARENT);
  SetTextColor(aItem.hDC, GetSysColor(COLOR_BTNTEXT));
  DrawTextW(aItem.hDC, text.data(), static_cast<int>(text.size()), &rect,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
  SelectObject(aItem.hDC, oldFont);
}

LRESULT TGXWin32FormView::TWindow::DrawGameFilesArrow(const NMCUSTOMDRAW& aDraw) const {
  // The button keeps the system's look; only the arrow of its menu is drawn on top, once the button is.
  if (aDraw.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYPOSTPAINT;
  if (aDraw.dwDrawStage != CDDS_POSTPAINT) return CDRF_DODEFAULT;
  const int half = std::max(Scale(7) / 2, 2);
  const int depth = std::max(Scale(4), 2);
  const int centreX = (aDraw.rc.left + aDraw.rc.right) / 2;
  const int top = (aDraw.rc.top + aDraw.rc.bottom - depth) / 2;
  const COLORREF colour = GetSysColor(IsWindowEnabled(aDraw.hdr.hwndFrom) ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
  const HBRUSH brush = CreateSolidBrush(colour);
  const HPEN pen = CreatePen(PS_SOLID, 1, colour);
  const HGDIOBJ oldBrush = SelectObject(aDraw.hdc, brush);
  const HGDIOBJ oldPen = SelectObject(aDraw.hdc, pen);
  const POINT arrow[] = {{centreX - half, top}, {centreX + half, top}, {centreX, top + depth}};
  Polygon(aDraw.hdc, arrow, static_cast<int>(std::size(arrow)));
  SelectObject(aDraw.hdc, oldPen);
  SelectObject(aDraw.hdc, oldBrush);
  DeleteObject(pen);
  DeleteObject(brush);
  return CDRF_DODEFAULT;
}

void TGXWin32FormView::TWindow::ApplyDpi(UINT aDpi) {
  fDpi = aDpi;
  const HFONT font = MakeFont(Scale(kFontPixels), false);
  const HFONT playFont = MakeFont(Scale(kPlayFontPixels), true);
  for (const HWND control : {fVersion, fVersionCheck, fGameFiles, fLog, fUpdate}) {
    if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  if (fPlay != nullptr) SendMessageW(fPlay, WM_SETFONT, reinterpret_cast<WPARAM>(playFont), FALSE);
  if (fFont != nullptr) DeleteObject(fFont);
  if (fPlayFont != nullptr) DeleteObject(fPlayFont);
  fFont = font;
  fPlayFont = playFont;
  Layout();
  ScaleBanner();
  InvalidateRect(fHandle, nullptr, TRUE);
}

void TGXWin32FormView::TWindow::Place(HWND aControl, const TDesignRect& aRect) const {
  if (aControl == nullptr) return;
  // Edges rather than sizes are scaled, so that controls that touch at 96 DPI touch at every DPI.
  const int left = Scale(aRect.Left);
  const int top = Scale(aRect.Top);
  SetWindowPos(aControl, nullptr, left, top, Scale(aRect.Left + aRect.Width) - left,
               Scale(aRect.Top + aRect.Height) - top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TGXWin32FormView::TWindow::Layout() {
  if (fToolLayout) {
    Place(fLog, kToolLogRect);
  } else {
    Place(fVersion, kVersionRect);
    Place(fPlay, kPlayRect);
    Place(fVersionCheck, kVersionCheckRect);
    Place(fGameFiles, kGameFilesRect);
    Place(fLog, kLogRect);
    Place(fUpdate, kUpdateRect);
    Place(fProgress, kProgressRect);
  }
  if (fLog == nullptr) return;
  // The control resets its text's frame whenever its size or font changes.
  RECT frame{};
  GetClientRect(fLog, &frame);
  InflateRect(&frame, -Scale(kLogPadding), -Scale(kLogPadding));
  SendMessageW(fLog, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&frame));
}

void TGXWin32FormView::TWindow::Show() {
  if (fHandle == nullptr) return;
  ShowWindow(fHandle, SW_SHOWDEFAULT);
  UpdateWindow(fHandle);
  if (const HWND first = GetNextDlgTabItem(fHandle, nullptr, FALSE)) SetFocus(first);
}

int TGXWin32FormView::TWindow::Run() {
  MSG message;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(message.wParam);
    if (got == -1) return 1;
    if (fHandle != nullptr && IsDialogMessageW(fHandle, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

LRESULT CALLBACK TGXWin32FormView::TWindow::Procedure(HWND aWindow, UINT aMessage, WPARAM aWParam,
                                                      LPARAM aLParam) {
  if (aMessage == WM_NCCREATE) {
    auto* self = static_cast<TWindow*>(reinterpret_cast<CREATESTRUCTW*>(aLParam)->lpCreateParams);
    self->fHandle = aWindow;
    SetWindowLongPtrW(aWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TWindow*>(GetWindowLongPtrW(aWindow, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(aWindow, aMessage, aWParam, aLParam);
  // Nothing may raise through the system's code that called this.
  try {
    return self->Handle(aMessage, aWParam, aLParam);
  } catch (const std::exception& error) {
    ShowErrorBox(error.what());
    return 0;
  }
}

LRESULT TGXWin32FormView::TWindow::Handle(UINT aMessage, WPARAM aWParam, LPARAM aLParam) {
  switch (aMessage) {
    case kRunQueued:
      // The call may close the window, which frees nothing of this object: it lives as long as the view.
      fCalls->RunNext();
      return 0;
    case WM_COMMAND:
      if (HIWORD(aWParam) == BN_CLICKED) {
        switch (LOWORD(aWParam)) {
          case idPlay:
            Send(TGXFormCommand::fcPlay);
            return 0;
          case idVersionCheck:
            Send(TGXFormCommand::fcVersionCheck);
            return 0;
          case idUpdate:
            Send(TGXFormCommand::fcUpdate);
            return 0;
          case idGameFiles:
            ShowGameFilesMenu();
            return 0;
          default:
            break;
        }
      }
      // Enter and Escape arrive as IDOK and IDCANCEL: a plain window neither accepts nor cancels anything.
      return 0;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(aLParam);
      if (header->hwndFrom == fGameFiles && header->code == NM_CUSTOMDRAW) {
        return DrawGameFilesArrow(*reinterpret_cast<const NMCUSTOMDRAW*>(aLParam));
      }
      break;
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(aLParam);
      if (item->hwndItem == fVersion) {
        DrawVersion(*item);
        return TRUE;
      }
      break;
    }
    case WM_CTLCOLORSTATIC:
      // A read-only log is still a page to read, white as the Qt window has it rather than grey.
      if (reinterpret_cast<HWND>(aLParam) == fLog) {
        const HDC dc = reinterpret_cast<HDC>(aWParam);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
      }
      break;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      const HDC dc = BeginPaint(fHandle, &paint);
      PaintBanner(dc, POINT{0, 0});
      EndPaint(fHandle, &paint);
      return 0;
    }
    case WM_ACTIVATE:
      // What a dialog does: the keyboard comes back to the control that had it.
      if (LOWORD(aWParam) == WA_INACTIVE) {
        fFocus = GetFocus();
      } else {
        const HWND target = fFocus != nullptr && IsChild(fHandle, fFocus) && IsWindowEnabled(fFocus)
                                ? fFocus
                                : GetNextDlgTabItem(fHandle, nullptr, FALSE);
        if (target != nullptr) SetFocus(target);
      }
      return 0;
    case WM_GETDPISCALEDSIZE:
      if (DpiFunctions().AdjustWindowRectExForDpi == nullptr) return FALSE;
      *reinterpret_cast<SIZE*>(aLParam) = WindowSizeFor(LOWORD(aWParam));
      return TRUE;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(aLParam);
      SetWindowPos(fHandle, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      ApplyDpi(HIWORD(aWParam));
      return 0;
    }
    case WM_DESTROY:
      if (fEndsLoop) PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      const HWND window = fHandle;
      Forget();
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return DefWindowProcW(window, aMessage, aWParam, aLParam);
    }
    default:
      break;
  }
  return DefWindowProcW(fHandle, aMessage, aWParam, aLParam);
}

void TGXWin32FormView::TWindow::Forget() {
  fCalls->Detach();
  fHandle = nullptr;
  fVersion = fPlay = fVersionCheck = fGameFiles = fLog = fUpdate = fProgress = fTooltip = fFocus = nullptr;
}

void TGXWin32FormView::TWindow::ShowGameFilesMenu() {
  const HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  AppendMenuW(menu, MF_STRING, idVerify, L"Verify game files");
  AppendMenuW(menu, MF_STRING, idRepair, L"Repair game files");
  // Below the button, or above it where the screen ends; the button stays pressed while the menu is open.
  TPMPARAMS params{};
  params.cbSize = sizeof params;
  GetWindowRect(fGameFiles, &params.rcExclude);
  SendMessageW(fGameFiles, BM_SETSTATE, TRUE, 0);
  const BOOL chosen =
      TrackPopupMenuEx(menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_VERTICAL | TPM_RETURNCMD | TPM_NONOTIFY,
                       params.rcExclude.left, params.rcExclude.bottom, fHandle, &params);
  DestroyMenu(menu);
  // The menu's own loop runs queued calls too, and one of them may have closed the window.
  if (fGameFiles != nullptr) SendMessageW(fGameFiles, BM_SETSTATE, FALSE, 0);
  if (chosen == idVerify) Send(TGXFormCommand::fcVerify);
  if (chosen == idRepair) Send(TGXFormCommand::fcRepair);
}

void TGXWin32FormView::TWindow::Send(TGXFormCommand aCommand) const {
  if (fCommandHandler) fCommandHandler(aCommand);
}

HWND TGXWin32FormView::TWindow::Button(TGXFormControl aControl) const {
  switch (aControl) {
    case TGXFormControl::fcPlay:
      return fPlay;
    case TGXFormControl::fcVersionCheck:
      return fVersionCheck;
    case TGXFormControl::fcGameFiles:
      return fGameFiles;
    case TGXFormControl::fcUpdate:
      return fUpdate;
  }
  return nullptr;
}

void TGXWin32FormView::TWindow::SetCaption(const std::string& aText) {
  if (fHandle != nullptr) SetWindowTextW(fHandle, platform::WideText(aText).c_str());
}

void TGXWin32FormView::TWindow::SetVersionText(const std::string& aText) {
  if (fVersion == nullptr) return;
  SetWindowTextW(fVersion, platform::WideText(aText).c_str());
  InvalidateRect(fVersion, nullptr, FALSE);
}

void TGXWin32FormView::TWindow::AppendLog(const std::vector<std::string>& aLines) {
  if (fLog == nullptr) return;
  std::wstring text = fLogEmpty ? L"" : L"\r\n";
  for (std::size_t i = 0; i < aLines.size(); ++i) {
    if (i > 0) text += L"\r\n";
    text += platform::WideText(aLines[i]);
  }
  fLogEmpty = false;
  // The log follows its end only while the reader is there, as the Qt window's does; a reader who scrolled
  // back or selected something to copy keeps both.
  SCROLLINFO scroll{};
  scroll.cbSize = sizeof scroll;
  scroll.fMask = SIF_ALL;
  const bool atEnd = !GetScrollInfo(fLog, SB_VERT, &scroll) ||
                     scroll.nPos + static_cast<int>(scroll.nPage) > scroll.nMax || scroll.nPage == 0;
  const LRESULT firstLine = SendMessageW(fLog, EM_GETFIRSTVISIBLELINE, 0, 0);
  DWORD selectionStart = 0;
  DWORD selectionEnd = 0;
  SendMessageW(fLog, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart),
               reinterpret_cast<LPARAM>(&selectionEnd));
  const int end = GetWindowTextLengthW(fLog);
  SendMessageW(fLog, EM_SETSEL, static_cast<WPARAM>(end), end);
  SendMessageW(fLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  if (selectionStart != selectionEnd) SendMessageW(fLog, EM_SETSEL, selectionStart, selectionEnd);
  if (atEnd) {
    SendMessageW(fLog, WM_VSCROLL, SB_BOTTOM, 0);
  } else {
    const LRESULT nowFirst = SendMessageW(fLog, EM_GETFIRSTVISIBLELINE, 0, 0);
    SendMessageW(fLog, EM_LINESCROLL, 0, firstLine - nowFirst);
  }
}

void TGXWin32FormView::TWindow::ClearLog() {
  if (fLog != nullptr) SetWindowTextW(fLog, L"");
  fLogEmpty = true;
}

void TGXWin32FormView::TWindow::SetEnabled(TGXFormControl aControl, bool aEnabled) {
  const HWND button = Button(aControl);
  if (button == nullptr) return;
  // A disabled control loses the keyboard to nothing; it goes on to the next control that can take it.
  if (!aEnabled && GetFocus() == button) {
    if (const HWND next = GetNextDlgTabItem(fHandle, button, FALSE); next != nullptr && next != button) {
      SetFocus(next);
    }
  }
  EnableWindow(button, aEnabled ? TRUE : FALSE);
}

void TGXWin32FormView::TWindow::SetText(TGXFormControl aControl, const std::string& aText) {
  if (const HWND button = Button(aControl)) SetWindowTextW(button, platform::WideText(aText).c_str());
}

void TGXWin32FormView::TWindow::SetProgress(int aPosition) {
  if (fProgress == nullptr || aPosition < 0 || aPosition > kProgressMax) return;
  SendMessageW(fProgress, PBM_SETPOS, static_cast<WPARAM>(aPosition), 0);
}

void TGXWin32FormView::TWindow::SetBarColour(TGXBarColour aColour) {
  if (fProgress == nullptr) return;
  const bool red = aColour == TGXBarColour::bcRed;
  SendMessageW(fProgress, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(red ? RGB(255, 0, 0) : RGB(0, 128, 0)));
}

void TGXWin32FormView::TWindow::ShowToolLayout() {
  if (fHandle == nullptr) return;
  fToolLayout = true;
  for (HWND* control : {&fVersion, &fPlay, &fVersionCheck, &fGameFiles, &fUpdate, &fProgress, &fTooltip}) {
    if (*control != nullptr) DestroyWindow(*control);
    *control = nullptr;
  }
  ScaleBanner();
  Layout();
  InvalidateRect(fHandle, nullptr, TRUE);
  if (fLog != nullptr && GetActiveWindow() == fHandle) SetFocus(fLog);
}

void TGXWin32FormView::TWindow::ShowError(const std::string& aText) {
  if (!MessageBoxShown(fHandle, aText)) PrintLines(stderr, aText);
}

void TGXWin32FormView::TWindow::Close() {
  if (fHandle != nullptr) DestroyWindow(fHandle);
}

// ---- the view

TGXWin32FormView::TGXWin32FormView(bool aHeadless) : fHeadless(aHeadless) {
  if (fHeadless) {
    fCalls = std::make_shared<TGXPlainQueue>();
  } else {
    fWindow = std::make_unique<TWindow>();
  }
}

TGXWin32FormView::~TGXWin32FormView() = default;

std::shared_ptr<TGXMainQueue> TGXWin32FormView::NewMainQueue(TGXProcString aOnError) {
  if (fWindow) return std::make_shared<TGXWindowQueue>(fWindow->Calls(), std::move(aOnError));
  return std::make_shared<TGXHeadlessQueue>(fCalls, std::move(aOnError));
}

void TGXWin32FormView::SetCommandHandler(TCommandHandler aHandler) {
  if (fWindow) fWindow->fCommandHandler = std::move(aHandler);
}

void TGXWin32FormView::SetCaption(const std::string& aText) {
  if (fWindow) fWindow->SetCaption(aText);
}

void TGXWin32FormView::SetVersionText(const std::string& aText) {
  if (fWindow) fWindow->SetVersionText(aText);
}

void TGXWin32FormView::AppendLog(const std::vector<std::string>& aLines) {
  if (fWindow) fWindow->AppendLog(aLines);
}

void TGXWin32FormView::ClearLog() {
  if (fWindow) fWindow->ClearLog();
}

void TGXWin32FormView::SetEnabled(TGXFormControl aControl, bool aEnabled) {
  if (fWindow) fWindow->SetEnabled(aControl, aEnabled);
}

void TGXWin32FormView::SetText(TGXFormControl aControl, const std::string& aText) {
  if (fWindow) fWindow->SetText(aControl, aText);
}

void TGXWin32FormView::SetProgress(int aPosition) {
  if (fWindow) fWindow->SetProgress(aPosition);
}

void TGXWin32FormView::SetBarColour(TGXBarColour aColour) {
  if (fWindow) fWindow->SetBarColour(aColour);
}

void TGXWin32FormView::ShowToolLayout() {
  if (fWindow) fWindow->ShowToolLayout();
}

void TGXWin32FormView::ShowError(const std::string& aText) {
  if (fWindow) {
    fWindow->ShowError(aText);
  } else {
    PrintLines(stderr, aText);
  }
}

void TGXWin32FormView::Close() {
  fClosed = true;
  if (fWindow) fWindow->Close();
}

void TGXWin32FormView::Show() {
  if (fWindow) fWindow->Show();
}

int TGXWin32FormView::Run() {
  if (fWindow) return fWindow->Run();
  // Only queued calls (and Close among them) can end the wait, and they run on this thread.
  while (!fClosed) fCalls->DrainUntil([this] { return fClosed; }, std::chrono::hours(1));
  return 0;
}

}  // namespace gx
