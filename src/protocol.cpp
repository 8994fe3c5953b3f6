#include "protocol.h"

namespace {

// The link's own stack, or else one per kind of exchange and thread, made on the thread's first
// use and kept (grown) for its life. Either way a client allocates no message buffer per call,
// and no two threads share one.
template <std::uint8_t kCode>
CSocketStack& StackOf(const ExchangeLink& link) {
    if (link.m_pStack) return *link.m_pStack;
    thread_local CSocketStack stack;
    return stack;
}

std::optional<std::string> CopyText(const char* str) {
    if (!str) return std::nullopt;
    return std::string(str);
}

// The procedure shared by every exchange: send one request frame, receive one reply, read the
// status, and let popResults read the rest. popResults must write the caller's places only after
// every value has been read, so that a malformed reply leaves them untouched.
template <std::uint8_t kCode, class Push, class PopResults>
std::int32_t Exchange(const ExchangeLink& link, Push&& push, PopResults&& popResults) {
    if (!link.m_bConnected || link.m_iSocket == sockio::kNoSocket) return STATUS_NOT_CONNECTED;
    CSocketStack& st = StackOf<kCode>(link);
    st.Rewind();
    st.PushByte(kCode);
    push(st);
    st.PrepareSend();
    if (!st.SendFrame(link.m_iSocket)) return STATUS_SEND_FAILED;
    if (std::int32_t r = st.Receive(link.m_iSocket); r != kRecvOk) return r;
    try {
        const std::int32_t status = st.PopInt();
        if (status != STATUS_OK) return status;
        popResults(st);
    } catch (const CFrameError&) {
        return STATUS_BAD_REQUEST;
    }
    return STATUS_OK;
}

void PushNothing(CSocketStack&) {}

// Result code and error text: the reply shape of open and exec.
std::int32_t CodeAndText(CSocketStack& st, std::int32_t* piResult, std::optional<std::string>* pErr) {
    const std::int32_t code = st.PopInt();
    const char* text = st.PopString();
    if (piResult) *piResult = code;
    if (pErr) *pErr = CopyText(text);
    return code;
}

}  // namespace

std::int32_t RequestAuth(const ExchangeLink& link, const char* strUser, const char* strDigest) {
    return Exchange<CMD_AUTH>(
        link,
        [&](CSocketStack& st) {
            st.PushString(strUser);
            st.PushString(strDigest);
        },
        [](CSocketStack&) {});
}

std::int32_t RequestOpen(const ExchangeLink& link, const char* strPath, std::int32_t* piResult,
                         std::optional<std::string>* pErrText) {
    return Exchange<CMD_OPEN>(
        link,
        [&](CSocketStack& st) {
            st.PushString(strPath);
            st.PushInt(kClientOpenFlags);
        },
        [&](CSocketStack& st) { CodeAndText(st, piResult, pErrText); });
}

std::int32_t RequestClose(const ExchangeLink& link) {
    return Exchange<CMD_CLOSE>(link, PushNothing, [](CSocketStack&) {});
}

std::int32_t RequestChanges(const ExchangeLink& link, std::int32_t* piCount) {
    return Exchange<CMD_CHANGES>(link, PushNothing, [&](CSocketStack& st) {
        const std::int32_t n = st.PopInt();
        if (piCount) *piCount = n;
    });
}

std::int32_t RequestLastInsertRowid(const ExchangeLink& link, std::int32_t* piRowid) {
    return Exchange<CMD_LAST_INSERT_ROWID>(link, PushNothing, [&](CSocketStack& st) {
        const std::int32_t id = st.PopInt();
        if (piRowid) *piRowid = id;
    });
}

std::int32_t RequestLibVersion(const ExchangeLink& link, std::optional<std::string>* pVersion) {
    return Exchange<CMD_LIBVERSION>(link, PushNothing, [&](CSocketStack& st) {
        const char* v = st.PopString();
        if (pVersion) *pVersion = CopyText(v);
    });
}

std::int32_t RequestExec(const ExchangeLink& link, const char* strSql, std::int32_t* piResult,
                         std::optional<std::string>* pErrText) {
    return Exchange<CMD_EXEC>(
        link, [&](CSocketStack& st) { st.PushString(strSql); },
        [&](CSocketStack& st) { CodeAndText(st, piResult, pErrText); });
}

std::int32_t RequestGetTable(const ExchangeLink& link, const char* strSql, std::int32_t* piResult,
                             std::optional<std::string>* pErrText, std::int32_t* piRows, std::int32_t* piCols,
                             StringArray* pArray) {
    return Exchange<CMD_GET_TABLE>(
        link, [&](CSocketStack& st) { st.PushString(strSql); },
        [&](CSocketStack& st) {
            const std::int32_t code = st.PopInt();
            const char* text = st.PopString();
            const std::int32_t rows = st.PopInt();
            const std::int32_t cols = st.PopInt();
            std::int32_t n = 0;
            auto items = st.PopStringArray(&n);
            if (piResult) *piResult = code;
            if (pErrText) *pErrText = CopyText(text);
            if (piRows) *piRows = rows;
            if (piCols) *piCols = cols;
            if (pArray) {
                pArray->count = n;
                pArray->items = std::move(items);
            }
        });
}
