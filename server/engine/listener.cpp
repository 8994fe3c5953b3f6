// Listener and connection threads: to be filled in.
#include "server_context.h"

class CServerMainThread {};

ServerContext::ServerContext() = default;
ServerContext::~ServerContext() = default;
