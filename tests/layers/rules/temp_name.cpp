// A temporary file name of its own, in the platform.
// planted as: src/platform/planted.cpp
// expect: a copy of a temporary file's name
#include <string>
std::string Temp(const std::string& dir, const std::string& name) { return dir + name + ".tmp"; }
