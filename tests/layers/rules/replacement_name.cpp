// A save's replacement named by hand, in the platform.
// planted as: src/platform/planted.cpp
// expect: a copy of a replacement's name
#include <string>
std::string Replacement(const std::string& dir, const std::string& hash) { return dir + "/.tavo-save-" + hash + "-"; }
