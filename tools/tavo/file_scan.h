// What the tool reads of a database file by itself: its header, the count
// word of every cluster image (through the scrambler's state when the body
// is scrambled), and whether a live database exists for the file's name.
#pragma once

#include <dovral/dovral.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavo/storage/layout.h"

namespace tavotool {

using tavo::DatabaseHeader;

// The first 80 bytes of the file, whatever they hold; nullopt when the file
// cannot be read or is shorter.
std::optional<DatabaseHeader> ReadHeader(const std::string& path);

struct FileScan {
  DatabaseHeader header{};
  uint64_t records = 0;
  std::vector<uint32_t> counts;  // RecordsInCluster of each cluster image
};

struct ScanError {
  tERROR code;
  std::string what;
};

// Reads the header and walks the cluster images; on failure says why.
std::optional<FileScan> ScanFile(const std::string& path, ScanError* err);

// True while some process has the database of this (canonical) file name
// attached: the module's mapping name for it names a live region.
bool IsLive(const std::string& canonicalPath);
// How many objects, in all processes, hold that live database; 0 when none.
uint32_t LiveHolders(const std::string& canonicalPath);

// Why the file cannot be read ("No such file or directory", "is a
// directory"); empty when it can.
std::string Unreadable(const std::string& path);

}  // namespace tavotool
