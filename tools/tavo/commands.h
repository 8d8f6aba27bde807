// The tool's commands. Each returns the exit code, or throws Failure.
#pragma once

#include <string>

#include "session.h"

namespace tavotool {

struct CreateArgs {
  std::string file;
  std::string dataSize;
  std::string dbId = "0";
  std::string size = "0x100000";
  bool force = false;
};

int CmdCreate(Session& s, const CreateArgs& a);
int CmdPut(Session& s, const std::string& file, const std::string& id, const std::string& data,
           bool text);
int CmdGet(Session& s, const std::string& file, const std::string& id, bool json);
int CmdDel(Session& s, const std::string& file, const std::string& id);
int CmdList(Session& s, const std::string& file, bool json);
int CmdExport(Session& s, const std::string& file, const std::string& out);
int CmdImport(Session& s, const std::string& file, const std::string& in);
int CmdInfo(Session& s, const std::string& file, bool json);
int CmdVerify(Session& s, const std::string& file);
int CmdCompact(Session& s, const std::string& file, const std::string& maxAge);
int CmdClear(Session& s, const std::string& file);
int CmdShell(Session& s, const std::string& file);

// Shared by the commands and the shell.
uint64_t IdArgument(const std::string& text);
uint32_t DaysArgument(const std::string& text);
// The payload of 'hex' for a database of 'dataSize' bytes per record.
std::vector<uint8_t> DataArgument(const std::string& subject, const std::string& hex,
                                  uint32_t dataSize);
// Every record of the database, in ascending ID order, to 'out'.
void WriteRecords(Session& s, OpenDatabase& open, std::FILE* out, bool json);
// The file's header, record count, cluster fill and liveness.
void PrintInfo(std::FILE* out, const std::string& path, const FileScan& scan, bool live, bool json);

}  // namespace tavotool
