#include "headless_ui.h"

#include <utf8.h>

#include <cstdio>

void CHeadlessUi::RunLoop() {
    std::unique_lock lock(m_mxQuit);
    m_cvQuit.wait(lock, [this] { return m_bQuit; });
}

void CHeadlessUi::RequestQuit() {
    {
        std::lock_guard lock(m_mxQuit);
        m_bQuit = true;
    }
    m_cvQuit.notify_all();
}

void PrintBox(std::u16string_view strCaption, std::u16string_view strText, bool bFailure) {
    std::string strOut = utf8::utf16to8(strCaption);
    strOut += '\n';
    strOut += utf8::utf16to8(strText);
    strOut += '\n';
    std::FILE* pOut = bFailure ? stderr : stdout;
    std::fwrite(strOut.data(), 1, strOut.size(), pOut);
    std::fflush(pOut);
}
