// The names of a database's objects and files, and their parsers, in one
// place: the file signature, the mapping name traces show, the name of the
// region's shared object, the attach lock's object, and the temporary
// files the module leaves in the temporary directory. Whatever spells or
// reads one of these names calls these.
#pragma once

#include <tavo/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavo::format {

// Every name below begins with the file signature's text.
inline constexpr char kNamePrefix[] = TAVO_FILE_SIGNATURE;
// The end of a temporary file's name.
inline constexpr char kTempSuffix[] = ".tmp";
// The host's attach lock object that serialises attaches and loads.
inline constexpr char kAttachLockName[] = TAVO_FILE_SIGNATURE "v2";
// A name's buffer, its NUL included: every name here fits.
inline constexpr size_t kNameChars = 64;
// Upper-case hex digits of a mapping name and of a temporary file's
// unique part.
inline constexpr size_t kFoldDigits = 8;

// "TAVO" and the eight upper-case hex digits of 'fold' (the XOR of the four
// words of the file name's MD5): the mapping name traces show.
void MappingName(uint32_t fold, char out[kNameChars]);
// "TAVO" and the 32 upper-case hex digits of the file name's whole MD5: the
// name of the region's shared object, so two names whose folds meet still
// have regions of their own.
void RegionName(const uint8_t digest[16], char out[kNameChars]);
// "<prefix>" and the eight upper-case hex digits of 'unique' and ".tmp":
// the leaf of a temporary file (the attach's of a mapping name, or a
// unique one). False when it does not fit 'cap' bytes with its NUL.
bool TempLeafName(std::string_view prefix, uint32_t unique, char* out, size_t cap);

// A save's replacement is written beside the file it replaces under
// ".tavo-save-", the 16 upper-case hex digits of the target's own name
// hashed (FNV-1a), "-" and this many random upper-case hex digits: a long
// target name still saves, and a leftover names the file it belongs to.
inline constexpr size_t kReplacementRandomDigits = 12;
// The part of a replacement's name before its random digits.
std::string ReplacementPrefix(std::string_view targetName);
// What 'entry' of the target's directory is to a save of 'targetName': a
// replacement of this form, one of the form earlier builds left
// ("<target name>.saving-" and six characters), or neither.
enum class ReplacementForm { kNone, kCurrent, kOld };
ReplacementForm ParseReplacementName(std::string_view entry, std::string_view targetName);

// The parsers, each the exact inverse of its writer above: false for any
// other text (lower-case digits, another length, another prefix).
bool ParseMappingName(std::string_view name, uint32_t* fold);
bool ParseRegionName(std::string_view name, uint8_t digest[16]);
bool ParseTempLeafName(std::string_view name, std::string_view prefix, uint32_t* unique);

}  // namespace tavo::format
