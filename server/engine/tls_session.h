// The TLS side of a connection's handler.
#pragma once

struct ConnectionRecord;

// The handler's first step on a connection from a TLS port: the handshake, bounded in time and
// ended at once by a kill's wake. True when the socket now carries TLS, or the connection is
// plain; false when it failed (logged), and the connection is to end unserved.
bool StartTlsSession(ConnectionRecord& rec);
