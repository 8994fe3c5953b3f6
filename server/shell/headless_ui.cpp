#include "headless_ui.h"

#include <utf8.h>

#include <cstdio>
#include <iterator>

void CHeadlessUi::RunLoop() {
    std::unique_lock lock(m_mxQuit);
    for (;;) {
        m_cvQuit.wait(lock, [this] { return m_bQuit || !m_tasks.empty(); });
        if (m_bQuit) break;
        std::function<void()> task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task reports its own failures; one that throws must not end the server's loop.
        }
        task = nullptr;  // what it holds goes before the lock is taken again
        lock.lock();
    }
    m_bEnded = true;
    std::deque<std::function<void()>> dropped;
    dropped.swap(m_tasks);
    lock.unlock();  // the dropped tasks are destroyed outside the lock
}

bool CHeadlessUi::Post(std::function<void()> task) {
    {
        std::lock_guard lock(m_mxQuit);
        if (m_bEnded) return false;
        m_tasks.push_back(std::move(task));
    }
    m_cvQuit.notify_all();
    return true;
}

void CHeadlessUi::RequestQuit() {
    {
        std::lock_guard lock(m_mxQuit);
        m_bQuit = true;
    }
    m_cvQuit.notify_all();
}

std::u16string BoxText(std::string_view strBytes) {
    std::string strValid;
    utf8::replace_invalid(strBytes.begin(), strBytes.end(), std::back_inserter(strValid));
    return utf8::utf8to16(strValid);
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
