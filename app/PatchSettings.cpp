#include "app/PatchSettings.h"
void PatchSettings::MapToClientProperties(const Ice::PropertiesPtr&, bool) {}
PatchSettings PatchSettings::Read(const Ice::PropertiesPtr&) { return PatchSettings(); }
