// Moved to tests/support; kept so suites written against the old place still build.
#pragma once

#include "support/ServiceProcess.h"
