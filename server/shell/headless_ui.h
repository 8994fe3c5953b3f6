// The server's face when there are no windows: headless hosts and service mode.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "shell_ui.h"

// No tray, no dialog, no connection list: RunLoop only waits for RequestQuit. With no port edit,
// the shutdown writes back the current port.
class CHeadlessUi : public CShellUi {
public:
    void CreateTray() override {}
    void CreateMainDialog() override {}
    CConnsInterface* ConnectionMonitor() override { return nullptr; }
    void ShowMainDialog() override {}
    void RunLoop() override;
    void RequestQuit() override;
    std::optional<std::u16string> PortEditText() override { return std::nullopt; }
    void DestroyMainDialog() override {}
    void RemoveTray() override {}

private:
    std::mutex m_mxQuit;
    std::condition_variable m_cvQuit;
    bool m_bQuit = false;  // guarded by m_mxQuit; stays set, so a request before RunLoop counts
};

// A box's caption line and text on the console: information to stdout, failures to stderr.
void PrintBox(std::u16string_view strCaption, std::u16string_view strText, bool bFailure);
