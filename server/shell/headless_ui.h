// The server's face when there are no windows: headless hosts and service mode.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell_ui.h"

// No tray, no dialog, no connection list: RunLoop carries out posted tasks until RequestQuit.
// With no port edit, the shutdown writes back the current port.
class CHeadlessUi : public CShellUi {
public:
    void CreateTray() override {}
    void CreateMainDialog() override {}
    CConnsInterface* ConnectionMonitor() override { return nullptr; }
    void ShowMainDialog() override {}
    void RunLoop() override;
    void RequestQuit() override;
    bool Post(std::function<void()> task) override;
    std::optional<std::u16string> PortEditText() override { return std::nullopt; }
    void DestroyMainDialog() override {}
    void RemoveTray() override {}

private:
    std::mutex m_mxQuit;
    std::condition_variable m_cvQuit;
    bool m_bQuit = false;                       // guarded by m_mxQuit; stays set, so a request before RunLoop counts
    bool m_bEnded = false;                      // RunLoop has returned; guarded by m_mxQuit
    std::deque<std::function<void()>> m_tasks;  // guarded by m_mxQuit
};

// Bytes from the file system or a library, which need not be UTF-8, as text for a box (of
// either face): what is not UTF-8 becomes U+FFFD, so the box never fails on it.
std::u16string BoxText(std::string_view strBytes);

// A box's caption line and text on the console: information to stdout, failures to stderr.
void PrintBox(std::u16string_view strCaption, std::u16string_view strText, bool bFailure);
