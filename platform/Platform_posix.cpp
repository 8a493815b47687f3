#include "platform/Platform.h"
namespace platform {
int QuitSignalNumber() { return 15; }
QuitResult RequestQuit(long) { return QuitResult::Error; }
std::string UpdateScriptPath() { return "update/up.bat"; }
bool StartUpdateScript() { return false; }
}
