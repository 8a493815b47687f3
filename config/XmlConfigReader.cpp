// Placeholder until the reader is built.
#include "config/XmlConfigReader.h"
bool XmlConfigReader::Init() { return true; }
std::string XmlConfigReader::Lookup(const std::string&, const std::string&) { return std::string(); }
void XmlConfigReader::ParseFile(const std::string&) {}
