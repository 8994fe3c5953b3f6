// (declared by the client library; the full contract is written where it is implemented)
#pragma once
