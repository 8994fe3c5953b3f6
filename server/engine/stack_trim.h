// Giving back the part of a thread's stack that a deep call touched once and no longer uses.
#pragma once

// Returns to the system the pages of the calling thread's stack that lie wholly below the caller's
// frame (less a margin), so that a thread which once went deep (a login that wrote a log line,
// a database being opened) and then waits keeps only the pages its waiting frames use. The pages
// come back, zero, as soon as the stack grows into them again. A no-op where the platform offers
// no way to do it.
void ReleaseStackBelowCaller();
