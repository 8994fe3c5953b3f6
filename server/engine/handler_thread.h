// The thread that serves one connection, from its accept to its end.
#pragma once

#include "connection_record.h"
#include "thread_base.h"

class ServerContext;

// Serves one connection: ServeRequest until the connection ends, then ends the record. Always
// auto-delete.
class CHandlerThread : public CThreadBase {
public:
    CHandlerThread(ConnectionRecordPtr pRecord, ServerContext* pServer);
    ~CHandlerThread() override;  // ends a record it still holds (a handler that never started)

    void Run() override;  // the request loop

    ConnectionRecordPtr m_pRecord;
    ServerContext* const m_pServer;  // not owned
};

// Hands memory freed by the threads back to the system, at most once a second; one asked for
// sooner is put off until TrimHeapIfPutOff (the listener's sweep, once a second).
void TrimHeap();
void TrimHeapIfPutOff();
