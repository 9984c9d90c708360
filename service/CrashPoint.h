// The crash points moved to platform/ so the client's conversion of old data has them too; this name
// stays for the service units that include it.
#pragma once

#include "platform/CrashPoint.h"
