// Placeholder until the Windows layer is written.
#include "platform/Platform.h"
